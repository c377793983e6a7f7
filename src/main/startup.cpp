#include "main/startup.hpp"

#include <chrono>
#include <cstdio>
#include <future>

#include <boost/asio/post.hpp>

#include "auth/receiver_key.hpp"
#include "cert/certificates.hpp"
#include "config/settings_store.hpp"
#include "http/listener.hpp"
#include "log/log.hpp"
#include "main/startup_banner.hpp"
#include "main/routes.hpp"
#include "network/local_network.hpp"
#include "profile/profile_store.hpp"
#include "records/admin_forms.hpp"

namespace velto::main {
namespace {

// How long start-up waits for the mDNS name's probing before the banner.
constexpr std::chrono::milliseconds mdns_probe_limit{3000};

// Runs blocking file work on the runtime's blocking pool and waits for it.
template <class Fn>
auto on_blocking_pool(http::Runtime& runtime, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  boost::asio::post(runtime.blocking(), [&task] { task(); });
  return result.get();
}

}  // namespace

Result<ServerHandles> start_server(http::Runtime& runtime, const StartupOptions& options) {
  check_firewall_block(options.firewall_query);

  auto settings = config::load_settings(options.args);
  if (!settings) return std::unexpected(std::move(settings.error()).context("failed to load application settings"));

  auto network = network::detect_network();
  if (!network) return std::unexpected(std::move(network.error()).context("failed to detect local network info"));

  auto http_listeners = http::bind_listener_with_search(
      runtime.io(), {"HTTP", records::default_http_port, settings->effective.http_port});
  if (!http_listeners) return std::unexpected(std::move(http_listeners.error()));
  auto https_listeners = http::bind_listener_with_search(
      runtime.io(), {"HTTPS", records::default_https_port, settings->effective.https_port});
  if (!https_listeners) return std::unexpected(std::move(https_listeners.error()));

  std::uint16_t https_port = https_listeners->port;
  auto certificates =
      on_blocking_pool(runtime, [&] { return cert::prepare_certificates(*network, https_port); });
  if (!certificates) {
    return std::unexpected(std::move(certificates.error()).context("failed to prepare local certificates"));
  }

  auto receiver_key = on_blocking_pool(runtime, []() -> Result<std::string> {
    auto path = auth::receiver_key_path();
    if (!path) return std::unexpected(Error("no data folder").context("failed to prepare the receiver key"));
    return auth::load_or_create_receiver_key(*path);
  });
  if (!receiver_key) return std::unexpected(std::move(receiver_key.error()));

  auto profiles = profile::load_profile_store(settings->effective.profile_file);
  if (!profiles) return std::unexpected(std::move(profiles.error()).context("failed to load profiles"));

  auto state = state::build_app_state(std::move(*network), std::move(*certificates), std::move(*profiles),
                                      settings->store, http_listeners->port, https_port,
                                      std::move(*receiver_key));
  if (auto started = state::restart_mdns_publisher(*state); !started) {
    log::error(log::mdns, "failed to start mDNS advertisement", {{"error", started.error().message()}});
  }

  // The banner says whether the .local name is ours yet: avahi's own host
  // name is, a name of Velto's own is once the daemon has probed it on the
  // link (about a second after registration).
  std::optional<BannerMdns> mdns;
  if (auto phase = state->mdns_settled_phase(mdns_probe_limit); phase && mdns::Advertisement::advertised(*phase))
    mdns = BannerMdns{state->mdns_host().value_or(""), *phase == mdns::Advertisement::Phase::probing};
  std::string banner = startup_banner(state->network, mdns, state->http_port, state->https_port, state->receiver_key());
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);

  auto router = std::make_shared<const http::Router>(build_router(state));
  ServerHandles handles;
  for (auto& listener : http_listeners->listeners) {
    handles.http_tasks.push_back(http::serve_http(runtime, std::move(listener), router));
  }
  for (auto& listener : https_listeners->listeners) {
    handles.https_tasks.push_back(http::serve_https(runtime, std::move(listener), state->certificates.server_cert_pem,
                                                    state->certificates.server_key_pem, router));
  }
  RenewalPlan renewal{state->certificates.dir, cert::server_cert_meta(state->network, https_port),
                      state->certificates.server_cert_pem};
  renewal.ca = state->ca;
  handles.certificate_renewal = start_certificate_renewal(runtime, std::move(renewal), handles.https_tasks);
  handles.state = std::move(state);
  return handles;
}

void shutdown(ServerHandles handles, http::Runtime& runtime) {
  log::info(log::app, "shutdown requested");
  for (auto& task : handles.http_tasks) task.abort();
  for (auto& task : handles.https_tasks) task.abort();
  handles.certificate_renewal.stop();
  // Phones stop finding a server that is leaving.
  if (auto slot = handles.state->mdns_publisher.lock()) (*slot)->reset();
  // A request still in a handler finishes its change; after this none can
  // come, so the writes below are the last.
  runtime.finish();
  // Counts that were waiting for their write (the connection history).
  if (auto flushed = config::flush_settings(handles.state->config); !flushed) {
    log::warn(log::web, "failed to record successful network connection",
              {log::error_field(flushed.error()), log::cause_field(flushed.error())});
  }
  // Device settings that were waiting for their write to profiles.json.
  if (auto flushed = profile::flush_profiles(handles.state->profiles); !flushed) {
    log::warn(log::web, "failed to persist profile filters", {{"error", flushed.error().message()}});
  }
  handles.state.reset();
  // The counts of suppressed records whose minute is not over yet.
  log::flush();
}

}  // namespace velto::main
