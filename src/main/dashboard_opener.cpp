#include "main/dashboard_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "log/log.hpp"

extern char** environ;

namespace velto::main {

Result<> launch_with_xdg_open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's chatter does not belong on our standard output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Nor do our sockets and files: a browser that xdg-open starts would
  // otherwise hold the server's ports after Velto has quit.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

std::string dashboard_url(std::uint16_t http_port, bool settings_tab) {
  return "http://localhost:" + std::to_string(http_port) + (settings_tab ? "/?tab=settings" : "/");
}

void open_dashboard(std::uint16_t http_port, bool settings_tab, const BrowserLauncher& launch) {
  std::string url = dashboard_url(http_port, settings_tab);
  if (auto launched = launch(url); !launched) {
    log::warn(log::app, "failed to open dashboard", {{"url", url}, log::shown("error", launched.error().to_string())});
  }
}

}  // namespace velto::main
