#include "platform/host_names.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace velto::platform {

Result<std::string> physical_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return fail(std::strerror(errno));
  std::string name(buffer);
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

namespace {

// Shared by the waiting caller and the lookup thread, so that either may
// finish last.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> answer;
};

std::optional<std::string> lookup_canonical_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::optional<std::string> name;
  if (list && list->ai_canonname) name = list->ai_canonname;
  freeaddrinfo(list);
  return name;
}

}  // namespace

std::optional<std::string> canonical_host_name(const std::string& host,
                                               std::chrono::milliseconds wait) {
  if (host.empty()) return std::nullopt;
  auto lookup = std::make_shared<Lookup>();
  try {
    // getaddrinfo has no timeout of its own; a slow resolver must not hold
    // up start-up, so the lookup runs apart and is abandoned after `wait`.
    std::thread([lookup, host] {
      auto answer = lookup_canonical_name(host);
      std::lock_guard lock(lookup->mutex);
      lookup->answer = std::move(answer);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_for(lock, wait, [&] { return lookup->done; })) return std::nullopt;
  return lookup->answer;
}

}  // namespace velto::platform
