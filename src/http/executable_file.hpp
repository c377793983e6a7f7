// Where bytes built into the executable sit in its file. The read-only
// segments of the program are mapped from that file, so an answer made of
// embedded bytes can be sent with sendfile from the page cache, as a file
// server does, instead of being copied into the socket.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace velto::http {

struct FileRange {
  int fd;        // the executable, opened once; never closed
  off_t offset;  // of the first byte
};

// The range of the executable's file that holds exactly `bytes`, when they
// lie in one of its read-only mapped segments and the file was found to be
// the one mapped; none otherwise (heap bytes, another library's, a file
// that could not be opened or did not match).
std::optional<FileRange> executable_file_range(std::string_view bytes);

}  // namespace velto::http
