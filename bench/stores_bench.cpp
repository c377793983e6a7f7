// The hot paths of the stores under contention: one offer/answer/candidate
// round of the relay, and settings_snapshot, each from 1 and 8 threads.
//
//   build/bench/stores_bench --benchmark_min_time=0.5
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/settings_store.hpp"
#include "signaling/hub.hpp"

namespace velto {
namespace {

signaling::SignalingHub& shared_hub() {
  static signaling::SignalingHub hub;
  return hub;
}

// One negotiation as phone and receiver poll it: the phone posts an offer
// and two candidates, the receiver reads the offer, answers and posts a
// candidate, the phone reads the answer and the receiver's candidates, the
// receiver reads the phone's candidates and the phone lists the receivers.
void relay_round(signaling::SignalingHub& hub, const std::string& device,
                 const std::string& receiver) {
  using records::IceCandidate;
  const json::Value candidate = json::Value::object(
      {{"candidate", "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host"},
       {"sdpMid", "0"},
       {"sdpMLineIndex", 0}});
  (void)hub.set_phone_offer(device, receiver, {"offer", std::string(2000, 'o')});
  (void)hub.add_phone_ice(device, receiver, IceCandidate{candidate});
  (void)hub.add_phone_ice(device, receiver, IceCandidate{candidate});
  benchmark::DoNotOptimize(hub.phone_offer(device, receiver));
  (void)hub.set_receiver_answer(device, receiver, {"answer", std::string(1500, 'a')});
  (void)hub.add_receiver_ice(device, receiver, IceCandidate{candidate});
  benchmark::DoNotOptimize(hub.receiver_answer(device, receiver));
  benchmark::DoNotOptimize(hub.receiver_ice(device, receiver));
  benchmark::DoNotOptimize(hub.phone_ice(device, receiver));
  benchmark::DoNotOptimize(hub.list_receivers(device));
}

// Each thread negotiates for a device of its own; all share the one hub lock.
void BM_RelayRound(benchmark::State& state) {
  auto& hub = shared_hub();
  const std::string device = "bench-" + std::to_string(state.thread_index());
  const std::string receiver = "viewer-" + std::to_string(state.thread_index());
  for (auto _ : state) relay_round(hub, device, receiver);
  state.SetItemsProcessed(state.iterations() * 10);  // relay operations
}
BENCHMARK(BM_RelayRound)->Threads(1)->Threads(8)->UseRealTime();

// All threads on one device, each as one viewer of it.
void BM_RelayRoundOneDevice(benchmark::State& state) {
  auto& hub = shared_hub();
  const std::string receiver = "viewer-same-" + std::to_string(state.thread_index());
  for (auto _ : state) relay_round(hub, "bench-shared", receiver);
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_RelayRoundOneDevice)->Threads(1)->Threads(8)->UseRealTime();

// A store with the content of a household in use: password, owners, history.
config::ConfigStore& shared_settings() {
  static config::ConfigStore store = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "velto-bench-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    auto store = config::load_settings_from(std::filesystem::path(folder) / "settings.json", {})
                     .value()
                     .store;
    records::AppConfig config;
    config.http_port = 46392;
    config.language = "en";
    config.admin_password = records::PasswordHash{
        std::string(22, 's'), "$argon2id$v=19$m=19456,t=2,p=1$" + std::string(22, 's') + "$" +
                                  std::string(43, 'h')};
    for (int i = 0; i < 8; ++i) config.device_owners["phone-" + std::to_string(i)] = std::string(64, 'f');
    for (int i = 0; i < 4; ++i) {
      config.network.connection_history.push_back({"{network-" + std::to_string(i) + "}", 10u, 1700000000u});
    }
    config.network.adapter_ids = {"{adapter-1}", "{adapter-2}"};
    auto saved = config::update_settings(store, [&](records::AppConfig& current) {
      current = config;
      return config::Change::save;
    });
    if (!saved) std::abort();
    std::filesystem::remove_all(folder);  // the record lives on in memory
    return store;
  }();
  return store;
}

void BM_SettingsSnapshot(benchmark::State& state) {
  auto& store = shared_settings();
  for (auto _ : state) benchmark::DoNotOptimize(config::settings_snapshot(store));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsSnapshot)->Threads(1)->Threads(8)->UseRealTime();

// The part of a snapshot spent under the lock: taking the shared record.
void BM_SettingsView(benchmark::State& state) {
  auto& store = shared_settings();
  for (auto _ : state) benchmark::DoNotOptimize(config::settings_view(store));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsView)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
