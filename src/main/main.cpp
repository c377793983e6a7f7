/*
 * Passes the arguments after the program's name to app_main and turns an error into a report on
 * standard error and status 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "main/app.hpp"
#include "main/failure_report.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = velto::main::app_main(args);
  if (!status) {
    std::string report = velto::main::failure_report(status.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  return *status;
}
