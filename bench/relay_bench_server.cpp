// The relay under load: the real application state (in a throw-away data
// folder) and the real endpoint handlers on one loopback port, with
// `devices` phone sources "dev-0" ... already paired and negotiated with
// their receivers "obs" and "viewer-1" ... so that the load generator sees
// what running pages poll. Prints the receiver key, the memory of an idle
// and of a negotiated session, then "ready".
//
//   velto_relay_bench_server <port> <workers> <devices> <receivers-per-device>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "api/routes.hpp"
#include "auth/device_owners.hpp"
#include "auth/receiver_key.hpp"
#include "bench_server_support.hpp"
#include "config/settings_store.hpp"
#include "http/route_table.hpp"
#include "json/parse.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "profile/profile_store.hpp"
#include "state/app_state.hpp"

namespace {

using namespace velto;

std::string credential(int device) { return "bench-owner-credential-" + std::to_string(device) + "-0123456789abcdef"; }
std::string receiver_id(int r) { return r == 0 ? "obs" : "viewer-" + std::to_string(r); }

std::string sdp(std::size_t bytes) {
  std::string text = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  while (text.size() < bytes) text += "a=candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host\r\n";
  text.resize(bytes);
  return text;
}

records::IceCandidate candidate(int n) {
  auto value = json::parse_json_text(R"({"candidate":"candidate:)" + std::to_string(n) +
                                     R"( 1 udp 2122260223 192.168.1.20 5000)" + std::to_string(n) +
                                     R"( typ host","sdpMid":"0","sdpMLineIndex":0})");
  return {std::move(*value)};
}

// One negotiated receiver: offer 2 KiB, answer 1.5 KiB, four candidates each way.
void negotiate(signaling::SignalingHub& hub, const std::string& device, const std::string& receiver) {
  (void)hub.set_phone_offer(device, receiver, {"offer", sdp(2048)});
  (void)hub.set_receiver_answer(device, receiver, {"answer", sdp(1536)});
  for (int i = 0; i < 4; ++i) {
    (void)hub.add_phone_ice(device, receiver, candidate(i));
    (void)hub.add_receiver_ice(device, receiver, candidate(10 + i));
  }
}

// Heap bytes per session of a hub filled with `count` sessions.
template <class Fill>
double bytes_per_session(int count, Fill fill) {
  auto hub = std::make_unique<signaling::SignalingHub>();
  std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < count; ++i) fill(*hub, "device-" + std::to_string(i));
  std::size_t after = mallinfo2().uordblks;
  return static_cast<double>(after - before) / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: velto_relay_bench_server <port> <workers> <devices> <receivers-per-device>\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const unsigned workers = static_cast<unsigned>(std::stoi(argv[2]));
  const int devices = std::stoi(argv[3]);
  const int receivers = std::stoi(argv[4]);

  char folder[] = "/tmp/velto-relay-bench-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  ::setenv("XDG_CONFIG_HOME", (std::string(folder) + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (std::string(folder) + "/data").c_str(), 1);

  std::cout << "idle_session_bytes "
            << bytes_per_session(1000, [](auto& hub, const std::string& id) {
                 (void)hub.record_client_event(id, "camera-ready", "");
               })
            << "\n";
  std::cout << "negotiated_session_bytes "
            << bytes_per_session(1000, [](auto& hub, const std::string& id) {
                 negotiate(hub, id, "obs");
                 negotiate(hub, id, "viewer-1");
               })
            << " (obs and one viewer)\n";

  auto settings = config::load_settings({});
  auto profiles = profile::load_profile_store(std::nullopt);
  if (!settings || !profiles) return 1;
  // All owners in one save: pairing a thousand phones one by one is not what is measured.
  (void)config::update_settings(settings->store, [&](records::AppConfig& c) {
    for (int d = 0; d < devices; ++d) c.device_owners["dev-" + std::to_string(d)] = auth::owner_token_digest(credential(d));
    return config::Change::save;
  });
  std::string key = *auth::new_receiver_key();
  auto state = state::build_app_state({}, {}, *profiles, settings->store, port, 0, key);
  // The runs follow each other with pauses; viewers stay negotiated between them.
  state->signaling = std::make_shared<signaling::SignalingHub>(
      signaling::HubOptions{.viewer_idle_limit = std::chrono::hours(24)});
  for (int d = 0; d < devices; ++d) {
    for (int r = 0; r < receivers; ++r) negotiate(*state->signaling, "dev-" + std::to_string(d), receiver_id(r));
  }

  http::RouteHandlers handlers;
  api::bind_api_routes(handlers, state);
  auto router = std::make_shared<const http::Router>(http::build_router(handlers));

  const sigset_t stop = bench::block_stop_signals();
  http::Runtime runtime(workers);
  auto task = http::serve_http(runtime, bench::loopback_listener(runtime, port, 4096), router);
  std::cout << "key " << key << "\nready" << std::endl;

  bench::wait_for_stop(stop);
  task.abort();
  std::filesystem::remove_all(folder);
  return 0;
}
