// Errors as values: a chain of context messages, outermost first.
//
//   Result<Config> load(const path& p) {
//     auto text = read_file(p);
//     if (!text) return std::unexpected(std::move(text.error()).context("failed to read " + p.string()));
//     ...
//   }
//
// or, with std::expected's monadic operations:
//
//   return read_file(p).transform_error(add_context("failed to read " + p.string()));
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velto {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in an outer message that names the failed step.
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The outermost message: the step that failed.
  const std::string& message() const { return chain_.back(); }
  // The innermost message: the original cause.
  const std::string& root_cause() const { return chain_.front(); }

  // Every message, outermost first.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }

  // "outer: ...: cause" on one line.
  std::string to_string() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += *it;
    }
    return out;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;  // innermost first, so wrapping is a push_back
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

// For std::expected::transform_error: wraps the error in `outer`.
inline auto add_context(std::string outer) {
  return [outer = std::move(outer)](Error e) { return std::move(e).context(outer); };
}

}  // namespace velto
