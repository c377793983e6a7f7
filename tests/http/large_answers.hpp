// Answers large enough to take many writes, for the tests of the sessions'
// write paths: embedded (read-only) bytes, the same bytes on the heap, a
// larger body, and a small answer to follow them.
#pragma once

#include <string>
#include <string_view>

#include "embedded_pattern.hpp"
#include "http/router.hpp"

namespace velto::http::test {

// The embedded pattern copied to the heap.
const std::string& heap_copy();

// 1.25 MiB and a bit, not a multiple of any frame or record size, no
// repeating run: a lost, doubled or swapped piece shows.
const std::string& big_body();

// GET /embedded, /heap and /big borrow those bytes; /small is "small answer".
Router large_answers_router();

}  // namespace velto::http::test
