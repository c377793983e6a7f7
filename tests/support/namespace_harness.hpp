// Runs a test binary inside network, mount, UTS and PID namespaces of its
// own, so that tests can make interfaces, mount over /run and /etc/hosts and
// start daemons without touching the machine: nothing they send leaves the
// namespace, and everything they start dies with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace velto::testing {

// main() of a namespaced test binary. Re-executes the binary under
// `unshare`, checks that it really is in a new network namespace holding
// only "lo", mounts a private tmpfs on /run (with /run/dbus and
// /run/avahi-daemon) and a sysfs of the namespace on /sys, then runs the
// tests. Without permission for namespaces the tests run unsandboxed and
// `namespaces_ready()` is false, so that they skip.
int namespace_main(int argc, char** argv);

bool namespaces_ready();

// Runs a program (found on PATH) to its end; returns its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A program started in the background and stopped (SIGTERM, then SIGKILL)
// when the handle goes.
class Process {
 public:
  explicit Process(const std::vector<std::string>& argv);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool running() const { return pid_ > 0; }
  void stop();

 private:
  pid_t pid_ = -1;
};

// Polls `ready` until it holds or `limit` has passed.
template <class F>
bool wait_until(F&& ready, std::chrono::milliseconds limit);

// dbus-daemon --system on /run/dbus, and avahi-daemon on that bus.
class SystemBus {
 public:
  SystemBus();
  bool ready() const { return ready_; }

 private:
  Process daemon_;
  bool ready_ = false;
};

class AvahiDaemon {
 public:
  AvahiDaemon();
  bool ready() const { return ready_; }

 private:
  Process daemon_;
  bool ready_ = false;
};

// Bind-mounts a file with `content` over `target` inside the namespace.
bool mount_file_over(const std::string& target, const std::string& content);

}  // namespace velto::testing

#include <thread>

template <class F>
bool velto::testing::wait_until(F&& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
