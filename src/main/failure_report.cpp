/*
 * Formats an error's chain as text, the outermost message first and its causes below.
 */
#include "main/failure_report.hpp"

namespace velto::main {

std::string failure_report(const Error& error) {
  auto chain = error.chain();
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    // A single cause stands without a number; two are numbered 0 and 1.
    bool numbered = chain.size() > 2;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      out += "    ";
      if (numbered) out += std::to_string(i - 1) + ": ";
      out += chain[i] + "\n";
    }
  }
  return out;
}

}  // namespace velto::main
