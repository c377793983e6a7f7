#include "main/firewall_check.hpp"

#include <cctype>
#include <string_view>

#include "common/utf8.hpp"
#include "log/log.hpp"

namespace velto::main {

std::optional<std::string> system_firewall_query() {
  // No rule of Windows Firewall can block a Linux program; the distribution
  // firewalls (nftables, firewalld, ufw) have no per-program rules to ask about.
  return std::string();
}

void check_firewall_block(const FirewallQuery& query) {
  std::optional<std::string> output = query();
  if (!output) return;
  std::string text = utf8_lossy(*output);
  std::string_view trimmed = text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed.empty()) return;
  static constexpr std::string_view lines[] = {
      "============================================================",
      " [FIREWALL WARNING] Velto is blocked by Windows Firewall!",
      " Mobile devices will NOT be able to connect.",
      " Please run 'fix_firewall.bat' as Administrator to clear blocks.",
      "============================================================",
  };
  for (auto line : lines) log::error(log::app, line);
}

}  // namespace velto::main
