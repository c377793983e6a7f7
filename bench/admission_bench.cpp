// The accept path at the strangers' bound: every newcomer makes room by
// ending a stranger connection, so its cost is what finding that one costs
// with the strangers' share full. And bytes given back while strangers at
// their shares have parked waiters on most of their connections.
//
//   taskset -c 6 build/bench/admission_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "admission/buffer_budget.hpp"
#include "admission/connection_slots.hpp"

namespace velto::admission {
namespace {

using boost::asio::ip::make_address;

// A /64 with four addresses at their share and IPv4 addresses at theirs,
// together the strangers' whole share.
struct Flood {
  std::shared_ptr<ConnectionSlots> slots = std::make_shared<ConnectionSlots>(ConnectionLimits{});
  std::vector<std::shared_ptr<Connection>> held;
  std::size_t ended = 0;  // the one ended last

  void keep(std::size_t i, const Address& address) {
    held[i] = slots->admit(address, std::nullopt);
    held[i]->on_evict([this, i] { ended = i; });
  }

  Flood() {
    const auto& limits = slots->limits();
    std::vector<Address> addresses;
    for (int i = 1; i <= 4; ++i) addresses.push_back(make_address("fd00:78::" + std::to_string(i)));
    for (int i = 1; addresses.size() * limits.per_address < limits.strangers; ++i) {
      addresses.push_back(make_address("192.168.60." + std::to_string(i)));
    }
    for (const auto& address : addresses) {
      for (std::size_t n = 0; n < limits.per_address && slots->strangers() < limits.strangers; ++n) {
        held.emplace_back();
        keep(held.size() - 1, address);
      }
    }
  }
};

void BM_StrangerNewcomerAtTheBound(benchmark::State& state) {
  Flood flood;
  const Address newcomer = make_address("192.168.61.1");
  for (auto _ : state) {
    // Ends one of the flood's, then gives its place back to the address
    // that lost it, so every round starts from a full share.
    auto in = flood.slots->admit(newcomer, std::nullopt);
    benchmark::DoNotOptimize(in);
    in.reset();
    flood.keep(flood.ended, flood.held[flood.ended]->address());
  }
  state.counters["strangers"] = static_cast<double>(flood.slots->strangers());
  state.counters["evictions"] = static_cast<double>(flood.slots->evictions());
}
BENCHMARK(BM_StrangerNewcomerAtTheBound);

// A /64 at its share and two IPv4 addresses at theirs, each of their
// connections waiting for more; another address's bytes come and go.
void BM_GiveBackBesideParkedStrangers(benchmark::State& state) {
  BufferBudget budget(BufferLimits{});
  constexpr std::size_t piece = 16 * 1024;
  std::vector<Holder> full;
  for (int i = 1; i <= 4; ++i) full.push_back({make_address("fd00:78::" + std::to_string(i))});
  for (int i = 1; i <= 2; ++i) full.push_back({make_address("192.168.60." + std::to_string(i))});
  for (const auto& h : full) {
    while (budget.try_take(h, piece)) {
    }
  }
  const auto waiters = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < waiters; ++i) budget.when_free(full[i % full.size()], piece, [] {});
  const Holder other{make_address("192.168.61.1")};
  for (auto _ : state) {
    if (budget.try_take(other, piece)) budget.give_back(other, piece);
  }
  state.counters["waiting"] = static_cast<double>(budget.waiting());
  state.counters["strangers_held_MiB"] = static_cast<double>(budget.held_by_strangers()) / (1 << 20);
}
BENCHMARK(BM_GiveBackBesideParkedStrangers)->Arg(0)->Arg(1784);

}  // namespace
}  // namespace velto::admission

BENCHMARK_MAIN();
