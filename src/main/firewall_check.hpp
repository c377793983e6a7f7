// Warns in the log when the firewall blocks Velto. It only informs: it never
// changes the firewall and never stops start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace velto::main {

// Runs the firewall query and returns its standard output, or none when it
// could not run. Linux has no Windows Firewall: the system query finds nothing.
using FirewallQuery = std::function<std::optional<std::string>()>;

std::optional<std::string> system_firewall_query();

void check_firewall_block(const FirewallQuery& query = system_firewall_query);

}  // namespace velto::main
