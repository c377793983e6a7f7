// Sizing the runtime to the processors the process may use.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "http/runtime.hpp"

namespace velto::http {
namespace {

namespace fs = std::filesystem;

// A fake /proc/self and file system: the files named, under a fresh folder.
class FakeSystem {
 public:
  // Writes each map entry under root_, so a test names files by their absolute system paths and
  // the real /proc and /sys are never touched. Throws if the folder cannot be made.
  explicit FakeSystem(const std::map<std::string, std::string>& files) {
    std::string pattern = (fs::temp_directory_path() / "velto-cpus-XXXXXX").string();
    // mkdtemp replaces the six X's inside the string's own buffer, so the final name can be taken
    // from pattern only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const auto& [path, text] : files) {
      // relative_path() drops the leading slash. Joining an absolute path would discard root_ and
      // aim at the real file.
      fs::path p = root_ / fs::path(path).relative_path();
      fs::create_directories(p.parent_path());
      std::ofstream(p) << text;
    }
  }
  ~FakeSystem() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Passes the root as well, because the mount points inside mountinfo are absolute and must be
  // looked up below it.
  std::optional<unsigned> limit() const { return cgroup_cpu_limit(root_ / "proc/self", root_); }

 private:
  fs::path root_;
};

const std::string v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Only the first of these hierarchies lists cpu among its options. The memory line is there to be
// passed over.
const std::string v1_mount =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n";

TEST(CgroupCpuLimit, TakesTheTightestQuotaOfTheCgroupAndItsAncestors) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<unsigned> expected;
  };
  // Quota divided by period, rounded up, gives the expectation: 150000/100000 is 1.5 and gives 2,
  // 250000/100000 gives 3. With 100000 on the parent and 400000 on the root, the smaller result,
  // 1, wins. In the container case the mount's root /kubepods/pod1 is cut from the cgroup path,
  // leaving /app below the mount point. In the blank case \040 is the octal escape mountinfo uses
  // for a space.
  const Case cases[] = {
      {"v2 without a quota",
       {{"/proc/self/mountinfo", v2_mount},
        {"/proc/self/cgroup", "0::/app.slice/velto\n"},
        {"/sys/fs/cgroup/app.slice/velto/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota of one and a half processors rounds up",
       {{"/proc/self/mountinfo", v2_mount},
        {"/proc/self/cgroup", "0::/app.slice/velto\n"},
        {"/sys/fs/cgroup/app.slice/velto/cpu.max", "150000 100000\n"}},
       2u},
      {"v2 quota on an ancestor caps an unlimited child",
       {{"/proc/self/mountinfo", v2_mount},
        {"/proc/self/cgroup", "0::/app.slice/velto\n"},
        {"/sys/fs/cgroup/app.slice/velto/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/app.slice/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "400000 100000\n"}},
       1u},
      {"v1 quota in the cpu hierarchy",
       {{"/proc/self/mountinfo", v1_mount},
        {"/proc/self/cgroup", "5:memory:/other\n4:cpu,cpuacct:/box\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"v1 without a quota",
       {{"/proc/self/mountinfo", v1_mount},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/box\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: v1 cpu quota beside a v2 hierarchy without one",
       {{"/proc/self/mountinfo", v2_mount + v1_mount},
        {"/proc/self/cgroup", "4:cpu,cpuacct:/box\n0::/box\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n"}},
       2u},
      {"container: the mount shows only the container's part of the hierarchy",
       {{"/proc/self/mountinfo", "40 30 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/kubepods/pod1/app\n"},
        {"/sys/fs/cgroup/app/cpu.max", "250000 100000\n"}},
       3u},
      {"a mount point with a blank in its name",
       {{"/proc/self/mountinfo", "30 23 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n"},
        {"/proc/self/cgroup", "0::/\n"},
        {"/run/my cgroups/cpu.max", "100000 50000\n"}},
       2u},
      {"no cgroup mounted", {{"/proc/self/mountinfo", ""}, {"/proc/self/cgroup", "0::/\n"}}, std::nullopt},
      {"garbage in cpu.max",
       {{"/proc/self/mountinfo", v2_mount}, {"/proc/self/cgroup", "0::/\n"}, {"/sys/fs/cgroup/cpu.max", "x y\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary FakeSystem lives to the end of the full expression, so its files exist while
    // limit() reads them and are gone before the next case.
    EXPECT_EQ(FakeSystem(c.files).limit(), c.expected);
  }
  // Unreadable files count as no limit instead of raising an error.
  EXPECT_EQ(cgroup_cpu_limit("/nonexistent/proc", "/nonexistent"), std::nullopt);
}

TEST(Runtime, RunsOneWorkerPerProcessorOfItsAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two processors the thread may already use. On a machine that allows just one,
  // the mask holds one and the test still applies.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  const unsigned mask_size = static_cast<unsigned>(CPU_COUNT(&two));
  // Pid 0 means the calling thread. The mask has to be narrowed before the Runtime is built, since
  // that is when it is expected to count processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
  unsigned workers = 0;
  {
    Runtime runtime;
    workers = runtime.workers();
  }
  // Restored before the remaining checks, so that a failure there does not leave later tests on
  // two processors.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  auto quota = cgroup_cpu_limit();
  // A quota on the machine running the test may be tighter than the mask: with two processors and
  // a quota of 1, one worker is right.
  EXPECT_EQ(workers, quota ? std::min(mask_size, *quota) : mask_size);
  EXPECT_LE(usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));
}

}  // namespace
}  // namespace velto::http
