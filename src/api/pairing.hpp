// Pairing of phone sources with the credential of the phone that claimed
// them: status and reset for the administrator, access and claim for phones.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <mutex>
#include <string>
#include <vector>

#include "admission/lane.hpp"
#include "admission/rate_limit.hpp"
#include "auth/device_owners.hpp"
#include "http/message.hpp"
#include "http/route_table.hpp"
#include "state/app_state.hpp"

namespace velto::api {

// Owned ids that no profile names, at most: a claim of another such id
// replaces the oldest of them no receiver has answered, else it is refused
// with 409. The ids of configured sources always find a place.
inline constexpr std::size_t max_owned_devices = 1024;

// Claims that store an owner for a made-up id (one no profile names), per
// exact peer address: a burst far beyond a household's phones, then one a
// second; beyond that 429 with Retry-After, on the worker and without a
// write. An exact address, not its /64: on a LAN every IPv6 host shares
// one, and a neighbour's flood must not pace a new phone. Claims of
// configured ids are not paced at all: each stores an owner once.
inline constexpr std::size_t claim_burst = 64;
inline constexpr std::chrono::seconds claim_interval{1};
// The same for every stranger address together, since a host may take a fresh
// address whenever one is paced: far beyond what a household pairs at once,
// then 16 a second; each of those rewrites settings.json (shared by the
// claims that wait together), so the writes stay a small share of the
// blocking lane whatever the number of addresses.
inline constexpr std::size_t claim_burst_together = 256;
inline constexpr std::chrono::steady_clock::duration claim_interval_together = std::chrono::milliseconds(62);
// Made-up claims waiting for their shared write, at most: what the pace
// above lets through in a few seconds; past it 503 with Retry-After.
inline constexpr std::size_t made_up_claims_waiting = 512;

struct ClaimPacing {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ClaimPacing(Clock clock = std::chrono::steady_clock::now)
      : per_address({.burst = claim_burst, .interval = claim_interval, .clock = clock}),
        together({.burst = claim_burst_together, .interval = claim_interval_together, .clock = std::move(clock)}) {}
  admission::RateLimiter per_address;
  admission::RateLimiter together;  // one key: every address
};

// The claims of made-up ids that wait for a write: one job in the blocking
// lane at a time takes every claim waiting and stores them with one write;
// a claim that arrives meanwhile waits for the next, holding no thread.
// That job is the made-up claims' own, one stranger group in the lane's
// turns, whoever sent them: a flood of them is one job a round, and no
// address's share decides for another's claim. Claims of configured ids,
// and any claim of the PC or a known client, never come here: each is a job
// of its own at its holder's turn, so it never waits for these.
class ClaimWriter : public std::enable_shared_from_this<ClaimWriter> {
 public:
  explicit ClaimWriter(std::shared_ptr<state::AppState> state) : state_(std::move(state)) {}

  // Answers `reply` once the claim is stored (204) or refused; `lane` runs the write.
  void submit(admission::Lane& lane, std::string device_id, std::string credential, http::Reply reply);

 private:
  struct Waiting {
    auth::Claim claim;
    http::Reply reply;
  };
  // Posts the write, or answers every waiting claim with the lane's refusal.
  void post_write(admission::Lane& lane);
  void write(admission::Lane& lane);

  std::shared_ptr<state::AppState> state_;
  std::mutex mutex_;
  std::vector<Waiting> waiting_;
  bool posted_ = false;  // a write job is in the lane
};

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
// The answer a claim gets on the worker, before it goes to the blocking
// lane: whatever needs no write (the owner's repeated claim, a refusal, a
// paced made-up id), or none when the claim goes on to store its owner.
// The pace of every address together counts strangers only: a stranger's
// flood never paces the PC or a known client.
std::optional<http::Response> pairing_claim_gate(const state::AppState& state, ClaimPacing& pacing,
                                                 const http::Headers& headers, const http::PeerAddress& peer,
                                                 std::string_view device_id,
                                                 admission::Standing standing = admission::Standing::stranger);
http::Response post_pairing_claim(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);
http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id);

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state);

}  // namespace velto::api
