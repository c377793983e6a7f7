// This machine's host names, from the C library.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace velto::platform {

// gethostname() up to its first "." (the host label without any domain), as
// the kernel holds it. Fails with the system's error text.
Result<std::string> physical_host_name();

// The canonical name that getaddrinfo(AI_CANONNAME) gives for `host` (what
// /etc/hosts or the DNS search domain make of it: the fully qualified name),
// or none when the lookup fails or outlasts `wait`. A lookup that outlasts
// the wait finishes on its own thread and its answer is dropped.
std::optional<std::string> canonical_host_name(const std::string& host,
                                               std::chrono::milliseconds wait);

}  // namespace velto::platform
