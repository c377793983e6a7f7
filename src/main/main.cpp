#include <cstdio>

// The application shell is not there yet; this keeps the build target real.
int main() {
  std::puts("velto: nothing to serve yet");
  return 0;
}
