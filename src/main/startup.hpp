// The start-up sequence and its counterpart: from a configured machine to
// running HTTP and HTTPS servers, and back.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "http/runtime.hpp"
#include "http/server.hpp"
#include "main/certificate_renewal.hpp"
#include "main/firewall_check.hpp"
#include "state/app_state.hpp"

namespace velto::main {

struct ServerHandles {
  std::vector<http::ServerTask> http_tasks;   // IPv6 first, then IPv4
  std::vector<http::ServerTask> https_tasks;
  CertificateRenewal certificate_renewal;  // hands a renewed certificate to https_tasks
  std::shared_ptr<state::AppState> state;
};

struct StartupOptions {
  std::vector<std::string> args;  // the command line after the program's name
  FirewallQuery firewall_query = system_firewall_query;
};

// Firewall check, settings, network, listeners, certificates, profiles,
// state, mDNS, banner (on standard output), servers, the daily certificate
// renewal. A failure names its step
// and leaves nothing running or bound, and prints nothing.
Result<ServerHandles> start_server(http::Runtime& runtime, const StartupOptions& options);

// Logs "shutdown requested", stops every server task and the certificate
// renewal, withdraws the mDNS advertisement, ends every connection (the
// runtime's workers stop and are waited for), and only then makes the
// stores' last writes and lets the state go: a change answered before the
// end is in the files. Call it on a thread that is not the runtime's.
void shutdown(ServerHandles handles, http::Runtime& runtime);

}  // namespace velto::main
