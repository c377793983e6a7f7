#include "http/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velto::http {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Mount points in mountinfo escape blanks and backslashes as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    auto next = s.find(by, at);
    out.emplace_back(s.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

struct CgroupMount {
  bool v2 = false;
  std::string root;         // the part of the hierarchy the mount shows
  std::string mount_point;  // where it shows it
};

std::vector<CgroupMount> cgroup_mounts(const std::string& mountinfo) {
  std::vector<CgroupMount> out;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    auto fields = split(line, ' ');
    if (fields.size() < 7) continue;
    std::size_t dash = 6;  // optional fields end with "-"
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    const std::string& type = fields[dash + 1];
    bool cpu_v1 = false;
    if (type == "cgroup" && dash + 3 < fields.size()) {
      for (const auto& option : split(fields[dash + 3], ',')) cpu_v1 = cpu_v1 || option == "cpu";
    }
    if (type != "cgroup2" && !cpu_v1) continue;
    out.push_back({type == "cgroup2", unescape(fields[3]), unescape(fields[4])});
  }
  return out;
}

// The process's cgroup path in the v2 hierarchy or the v1 one with "cpu".
std::optional<std::string> cgroup_path(const std::string& cgroups, bool v2) {
  std::istringstream lines(cgroups);
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find(':');
    auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string_view controllers = std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (v2 && line.substr(0, first) == "0" && controllers.empty()) return path;
    if (!v2) {
      for (const auto& c : split(controllers, ',')) {
        if (c == "cpu") return path;
      }
    }
  }
  return std::nullopt;
}

// Processors a quota of `quota` per `period` allows, rounded up.
std::optional<unsigned> processors_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<unsigned>((quota + period - 1) / period);
}

std::optional<unsigned> quota_in(const fs::path& dir, bool v2) {
  if (v2) {
    auto text = read_text(dir / "cpu.max");
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return std::nullopt;
    try {
      return processors_of(std::stoll(quota), period);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  auto quota = read_text(dir / "cpu.cfs_quota_us");
  auto period = read_text(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  try {
    return processors_of(std::stoll(*quota), std::stoll(*period));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(const fs::path& proc_self, const fs::path& root) {
  auto mountinfo = read_text(proc_self / "mountinfo");
  auto cgroups = read_text(proc_self / "cgroup");
  if (!mountinfo || !cgroups) return std::nullopt;
  std::optional<unsigned> limit;
  for (const auto& mount : cgroup_mounts(*mountinfo)) {
    auto path = cgroup_path(*cgroups, mount.v2);
    if (!path) continue;
    // Below a mount of part of the hierarchy (a container's), the path is
    // relative to that part; a path outside it is the mount's own root.
    std::string relative;
    if (mount.root == "/") {
      relative = *path;
    } else if (path->starts_with(mount.root) &&
               (path->size() == mount.root.size() || (*path)[mount.root.size()] == '/')) {
      relative = path->substr(mount.root.size());
    }
    fs::path top = root / fs::path(mount.mount_point).relative_path();
    fs::path dir = top / fs::path(relative).relative_path();
    // A quota anywhere above the process's cgroup caps it too.
    for (;;) {
      if (auto q = quota_in(dir, mount.v2); q && (!limit || *q < *limit)) limit = q;
      if (dir == top || !dir.has_relative_path()) break;
      auto parent = dir.parent_path();
      if (parent == dir) break;
      dir = parent;
    }
  }
  return limit;
}

unsigned usable_processors() {
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  // The mask may be wider than CPU_SETSIZE on very large machines.
  for (int size = 1024; size <= 1 << 16; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    std::size_t bytes = CPU_ALLOC_SIZE(size);
    if (sched_getaffinity(0, bytes, set) == 0) {
      count = static_cast<unsigned>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      break;
    }
    CPU_FREE(set);
    if (errno != EINVAL) break;
  }
  if (auto limit = cgroup_cpu_limit(); limit && *limit < count) count = *limit;
  return std::max(1u, count);
}

void raise_open_file_limit() {
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur >= nofile.rlim_max) return;
  nofile.rlim_cur = nofile.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &nofile);  // the old limit stays, and the cap is sized to it
}

namespace {

// Pages of 40-150 KB are made and freed once per request. With glibc's
// sliding thresholds such a free can leave the arena's top just above the
// trim threshold, so the top goes back to the kernel and is faulted in
// again by the next request, on every request: throughput fell eightfold,
// depending only on where the heap happened to stand. Fixed thresholds end
// that; memory still goes back after a burst of connections (the trim in
// connection_count.cpp).
void settle_allocator() {
  static const bool settled = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    return true;
  }();
  (void)settled;
}

}  // namespace

Runtime::Runtime(unsigned workers, admission::LaneLimits blocking, admission::LaneLimits hashing)
    : blocking_(blocking), hashing_(hashing) {
  // A peer that closes early must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  settle_allocator();
  if (workers == 0) workers = usable_processors();
  contexts_.reserve(workers);
  guards_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  threads_.reserve(workers);
  for (auto& context : contexts_) threads_.emplace_back([io = context.get()] { io->run(); });
}

Runtime::~Runtime() { finish(); }

void Runtime::finish() {
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
  hashing_.join();
}

boost::asio::io_context& Runtime::next_io() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
  guards_.clear();
  for (auto& context : contexts_) context->stop();
}

}  // namespace velto::http
