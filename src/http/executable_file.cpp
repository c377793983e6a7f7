/*
 * Checks once that /proc/self/exe is the file behind the program's read-only segments, then turns
 * an address inside one into a file offset by subtraction. The first lookup collects the segments
 * and tests each for alignment, size, mapping and sample bytes; a single failure closes the file
 * and leaves the descriptor at -1, so later lookups return none. The result is a function-local
 * static, initialized once even with concurrent callers and only read afterwards.
 */
#include "http/executable_file.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace velto::http {
namespace {

struct Segment {
  std::uintptr_t start;  // address of the segment's first file byte
  std::uintptr_t size;   // bytes backed by the file (the rest is zero fill)
  off_t offset;          // in the file
};

struct Executable {
  int fd = -1;
  std::vector<Segment> segments;  // read-only ones, checked against the mapping
};

int collect_segments(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::vector<Segment>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // Writable segments are left out because their memory can change after loading and then differ
    // from the file.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || !(ph.p_flags & PF_R) || ph.p_filesz == 0) continue;
    out->push_back({info->dlpi_addr + ph.p_vaddr, ph.p_filesz, static_cast<off_t>(ph.p_offset)});
  }
  // A nonzero return ends dl_iterate_phdr's walk, so no library's segments are added.
  return 1;  // the first object is the program itself
}

// The mapping that holds `address` must be a read-only view of the file
// `st` at the offset the program headers give.
bool mapped_from(const struct stat& st, std::uintptr_t address, off_t offset) {
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return false;
  bool ok = false;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t begin = 0, end = 0;
    unsigned long long map_offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &begin, &end, perms, &map_offset,
                    &dev_major, &dev_minor, &inode) != 7) {
      continue;
    }
    if (address < begin || address >= end) continue;
    // perms[1] is the write flag. A mapping that begins at 0x5000 with file offset 0x2000 puts
    // address 0x5800 at 0x2800, which must equal the expected offset.
    ok = perms[1] == '-' && inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
         static_cast<off_t>(map_offset + (address - begin)) == offset;
    break;
  }
  std::fclose(maps);
  return ok;
}

bool same_bytes(int fd, const Segment& s) {
  char sample[4096];
  const std::size_t n = std::min<std::uintptr_t>(sizeof sample, s.size);
  // Samples both ends: a 10000-byte segment is compared at its bytes 0 and 5904, 4096 each. One
  // shorter than the sample is compared whole, twice.
  for (off_t at : {s.offset, static_cast<off_t>(s.offset + s.size - n)}) {
    if (pread(fd, sample, n, at) != static_cast<ssize_t>(n)) return false;
    if (std::memcmp(sample, reinterpret_cast<const void*>(s.start + (at - s.offset)), n) != 0) return false;
  }
  return true;
}

Executable open_executable() {
  Executable exe;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return exe;
  struct stat st{};
  std::vector<Segment> segments;
  dl_iterate_phdr(collect_segments, &segments);
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !segments.empty();
  for (const auto& s : segments) {
    if (!ok) break;
    // Mappings start on page boundaries but a segment need not: with 4096-byte pages, a start of
    // 0x401234 gives a skip of 0x234, and the file offset must have the same remainder.
    const std::uintptr_t skip = s.start % page;
    ok = s.offset % static_cast<off_t>(page) == static_cast<off_t>(skip) &&
         s.offset + static_cast<off_t>(s.size) <= st.st_size && mapped_from(st, s.start - skip, s.offset - skip) &&
         same_bytes(fd, s);
  }
  if (!ok) {
    close(fd);
    return exe;
  }
  exe.fd = fd;
  exe.segments = std::move(segments);
  return exe;
}

}  // namespace

std::optional<FileRange> executable_file_range(std::string_view bytes) {
  static const Executable exe = open_executable();
  if (exe.fd < 0 || bytes.empty()) return std::nullopt;
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  for (const auto& s : exe.segments) {
    // Subtracting instead of adding keeps the bounds from overflowing. In a 100-byte segment, a
    // range starting at 90 fits with 10 bytes and not with 11.
    if (begin >= s.start && begin - s.start <= s.size && bytes.size() <= s.size - (begin - s.start)) {
      return FileRange{exe.fd, s.offset + static_cast<off_t>(begin - s.start)};
    }
  }
  return std::nullopt;
}

}  // namespace velto::http
