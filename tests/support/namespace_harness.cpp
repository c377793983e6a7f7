/*
 * Re-executes the test binary inside fresh namespaces and gives the tests tools to run programs
 * and daemons there. The binary passes through namespace_main twice: the first pass tries out
 * unshare and execs through it, the second verifies the isolation, prepares the mounts and runs
 * the tests. An environment variable carries the state from one pass to the other. Programs are
 * started through one spawn helper, either waited for by run() or held by a Process; the two
 * daemon classes add a readiness check over D-Bus.
 */
#include "support/namespace_harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace velto::testing {
namespace {

// Unset on the first pass; afterwards either "unavailable" or the parent's network namespace link,
// which the second pass compares with its own.
constexpr const char* state_variable = "VELTO_TEST_NAMESPACES";
bool ready_flag = false;

// For a namespace the link text contains its inode number, so equal texts mean the same namespace.
// A failed read gives an empty string, which isolated() rejects as a parent.
std::string link_of(const char* path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// The pointers borrow from `argv`, which must outlive the result and stay unchanged.
std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program with stdin and stderr on /dev/null, and stdout there too unless a descriptor is
// given. The actions run in order in the child: the pipe must be duplicated onto 1 before
// everything from 3 up is closed. Returns -1 when the program cannot be started.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing of ours (or of the test runner's) outlives us in a daemon.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  auto args = c_args(argv);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Everything here must hold before any test may send a packet.
bool isolated(const std::string& parent_net) {
  if (parent_net.empty() || link_of("/proc/self/ns/net") == parent_net) return false;
  if (getpid() != 1) return false;  // the PID namespace takes every child with us
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  bool only_lo = true;
  for (auto* n = names; n->if_index != 0; ++n) only_lo = only_lo && std::strcmp(n->if_name, "lo") == 0;
  if_freenameindex(names);
  return only_lo;
}

// The order matters: mount_file_over creates its backing file in /run, so the private tmpfs has to
// be there first. A sysfs mounted now shows the interfaces of the new network namespace.
bool prepare_namespace() {
  if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return false;
  mkdir("/run/dbus", 0755);
  mkdir("/run/avahi-daemon", 0755);
  if (mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return false;
  if (sethostname("velto-test", 10) != 0) return false;
  // Name lookups are answered (refused) at once instead of waiting for the
  // machine's name server, which a test's own routes could reach for.
  if (!mount_file_over("/etc/resolv.conf", "nameserver 127.0.0.1\n")) return false;
  return run({"ip", "link", "set", "lo", "up"}) == 0;
}

}  // namespace

int namespace_main(int argc, char** argv) {
  // Copied first because InitGoogleTest removes the flags it recognises from argv, and the second
  // pass needs them, for example --gtest_filter.
  std::vector<std::string> original(argv, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  const char* state = std::getenv(state_variable);

  if (!state && !GTEST_FLAG_GET(list_tests)) {
    std::string parent = link_of("/proc/self/ns/net");
    // A trial run with `true`, since after a successful exec of unshare there is no way back to
    // the unsandboxed path.
    if (run({"unshare", "--net", "--mount", "--uts", "--pid", "--fork", "true"}) == 0) {
      // Held open across the exec: while it lives, so does the parent's network
      // namespace, whose inode number a new namespace could otherwise reuse
      // once nothing else holds it (a test binary that entered a namespace of
      // its own before main leaves nothing else).
      if (open("/proc/self/ns/net", O_RDONLY) < 0) {
        std::perror("open /proc/self/ns/net");
        return 1;
      }
      setenv(state_variable, parent.c_str(), 1);
      // --kill-child also makes unshare fork, so the binary becomes PID 1 of the new PID
      // namespace, as isolated() demands. Private propagation keeps later mounts from reaching the
      // machine. The path of the binary is resolved here because after the exec /proc/self/exe
      // would name unshare.
      std::vector<std::string> command = {"unshare", "--net", "--mount", "--uts", "--pid",
                                          "--kill-child", "--mount-proc", "--propagation",
                                          "private", "--", link_of("/proc/self/exe")};
      command.insert(command.end(), original.begin() + 1, original.end());
      auto args = c_args(command);
      execvp(args[0], args.data());
      std::perror("exec unshare");
      return 1;
    }
    setenv(state_variable, "unavailable", 1);
  } else if (state && std::strcmp(state, "unavailable") != 0) {
    // Must come before prepare_namespace, which mounts over /run and /sys and changes the host
    // name.
    if (!isolated(state)) {
      std::fprintf(stderr, "refusing to run: not inside a private network namespace\n");
      return 1;
    }
    if (!prepare_namespace()) {
      std::fprintf(stderr, "failed to prepare the test namespace: %s\n", std::strerror(errno));
      return 1;
    }
    ready_flag = true;
  }
  return RUN_ALL_TESTS();
}

bool namespaces_ready() { return ready_flag; }

// Without `output` the program's stdout is discarded. A program ended by a signal gives -1, as
// does one that could not be started.
int run(const std::vector<std::string>& argv, std::string* output) {
  int pipe_fds[2] = {-1, -1};
  if (output && pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(argv, output ? pipe_fds[1] : -1);
  if (output) {
    // Our copy of the write end has to go first, or read would never see the end of the output.
    // Reading comes before waitpid because a child blocked on a full pipe would never exit.
    close(pipe_fds[1]);
    output->clear();
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output->append(buffer, got);
    close(pipe_fds[0]);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Process::Process(const std::vector<std::string>& argv) : pid_(spawn(argv, -1)) {}

Process::~Process() { stop(); }

// Can be called again, since pid_ becomes -1 once the child is reaped. SIGTERM gets three seconds,
// polled without blocking; after SIGKILL the wait blocks.
void Process::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                          std::chrono::milliseconds(3000));
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

namespace {

// A failed dbus-send leaves no "boolean true" in the reply and counts as no, so this can be polled
// while the bus is still starting.
bool name_has_owner(const char* name) {
  std::string reply;
  run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
       "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", std::string("string:") + name},
      &reply);
  return reply.find("boolean true") != std::string::npos;
}

// What an earlier daemon of this namespace may have left behind.
Process start_fresh(const std::vector<std::string>& argv, const char* leftover) {
  unlink(leftover);
  return Process(argv);
}

}  // namespace

// running() only says that the spawn worked; the daemon counts as ready once the bus answers a
// query about its own name.
SystemBus::SystemBus()
    : daemon_(start_fresh({"dbus-daemon", "--system", "--nofork", "--nopidfile"},
                          "/run/dbus/system_bus_socket")) {
  ready_ = daemon_.running() && wait_until([] { return name_has_owner("org.freedesktop.DBus"); },
                                           std::chrono::milliseconds(5000));
}

// Readiness is asked over the system bus, so a SystemBus has to be up first and stay up.
AvahiDaemon::AvahiDaemon()
    : daemon_(start_fresh({"avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits"},
                          "/run/avahi-daemon/pid")) {
  ready_ = daemon_.running() && wait_until([] { return name_has_owner("org.freedesktop.Avahi"); },
                                           std::chrono::milliseconds(10000));
}

// mkstemp creates the file with mode 0600; chmod opens it to readers under other users. The target
// must already exist, as a bind mount needs something to cover.
bool mount_file_over(const std::string& target, const std::string& content) {
  char path[] = "/run/velto-mount-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  chmod(path, 0644);
  return written && mount(path, target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace velto::testing
