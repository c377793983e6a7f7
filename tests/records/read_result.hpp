// "ok" or the whole error text of a read, so that tables of cases compare one string.
#pragma once

#include <expected>
#include <string>

#include "json/read_error.hpp"

namespace velto::records::test {

template <class T>
std::string read_result(const std::expected<T, json::ReadError>& r) {
  return r ? "ok" : r.error().to_string();
}

struct ReadCase {
  std::string input;
  std::string result;  // "ok" or the error text
};

}  // namespace velto::records::test

#include <ostream>

#include "http/refusal.hpp"

namespace velto::http {
inline void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.status << " \"" << r.body << "\" (" << r.rejection_type << ")";
}
}  // namespace velto::http
