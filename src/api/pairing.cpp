/*
 * Ties device ids to the credential that claimed them. Status and reset need an admin session,
 * while access only tests the caller's own credential. A claim passes two stages: the gate answers
 * what needs no write and applies the pace, then the bound handler has the owner stored by a job
 * in the blocking lane. Strangers' claims of made-up ids gather in ClaimWriter, whose job stores a
 * batch and answers each reply; other claims get separate jobs.
 */
#include "api/pairing.hpp"

#include "api/access.hpp"
#include "api/answers.hpp"
#include "api/standing.hpp"
#include "auth/device_owners.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "http/extract.hpp"
#include "http/service.hpp"
#include "ids/ids.hpp"
#include "log/log.hpp"
#include "records/admin_forms.hpp"

namespace velto::api {
namespace {

// The three refusals share 403, so the status alone does not tell a phone whether the id is taken
// or its credential or id has the wrong length.
http::Response claim_answer(auth::ClaimOutcome outcome) {
  switch (outcome) {
    case auth::ClaimOutcome::owned:
      return status(204);
    case auth::ClaimOutcome::too_short:
    case auth::ClaimOutcome::id_too_long:
    case auth::ClaimOutcome::taken:
      return status(403);
    case auth::ClaimOutcome::full:
      return status(409);
  }
  return status(500);
}

// The device id of "/api/pairing/{id}/claim", decoded as the route's
// extraction does; none for any other path (the gate passes it on).
std::optional<std::string> claim_path_device(std::string_view path) {
  constexpr std::string_view prefix = "/api/pairing/";
  constexpr std::string_view suffix = "/claim";
  // The size check keeps prefix and suffix from sharing a slash: "/api/pairing/claim" has 18
  // characters and passes both other tests, but 13 + 6 is 19, and the length computed below would
  // wrap around. At exactly 19 the id is empty, which is refused too.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view raw = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Looked for before decoding, so only a real separator counts; an encoded slash stays part of
  // the id.
  if (raw.find('/') != std::string_view::npos) return std::nullopt;
  std::string decoded = percent_decode(raw);
  // Not text: the route's extraction refuses it before any credential counts.
  if (!is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

http::Response claim_wait_first(std::chrono::steady_clock::duration wait) {
  auto refused = status(429);
  refused.headers.add("retry-after", admission::retry_after_seconds(wait));
  return refused;
}

}  // namespace

http::Response get_pairing_status(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  if (!has_admin_session(state, headers)) return status(401);
  // Looked up by the base id, so a phone's other sources share the pairing of its camera. The
  // answer says only whether an owner exists, not the digest.
  auto digest = or_fault(auth::device_owner_hash(state.owners, ids::base_device_id(device_id)));
  return json_answer(records::write_pairing_status({.paired = digest.has_value()}));
}

http::Response get_pairing_access(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  return status(check_owner(state, headers, device_id) ? 204 : 403);
}

std::optional<http::Response> pairing_claim_gate(const state::AppState& state, ClaimPacing& pacing,
                                                 const http::Headers& headers, const http::PeerAddress& peer,
                                                 std::string_view device_id, admission::Standing standing) {
  std::string device = ids::base_device_id(device_id);
  // Two layers again: the outer one fails when the owners cannot be read, the inner one is empty
  // when the claim would need a write.
  auto known = auth::claim_outcome_without_write(state.owners, device, presented_owner_credential(headers));
  if (!known) return std::nullopt;  // the handler reports the broken lock
  if (*known) return claim_answer(**known);
  if (state::is_configured_device(state, device)) return std::nullopt;
  // Repeated claims and refusals were answered above, so they use up none of the address's pace.
  const std::string address = peer.address().to_string();
  // The address's own pace is asked first, so one flooding address cannot drain the shared one: of
  // 65 claims at once from a new stranger address, 64 pass and take 64 of the shared 256, and the
  // last stops here without touching it.
  if (auto wait = pacing.per_address.take(address)) return claim_wait_first(*wait);
  if (standing != admission::Standing::stranger) return std::nullopt;
  if (auto wait = pacing.together.take({})) {
    pacing.per_address.give_back(address);  // this address did not get its claim
    return claim_wait_first(*wait);
  }
  return std::nullopt;
}

http::Response post_pairing_claim(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  std::string device = ids::base_device_id(device_id);
  // Stores on the calling thread and applies no pace. A refused claim is still a successful call,
  // with its reason in the outcome; only a failed save takes the error branch.
  auto outcome = auth::claim_device(state.owners, device, presented_owner_credential(headers), max_owned_devices,
                                    [&state](std::string_view id) { return state::is_configured_device(state, id); });
  if (!outcome) {
    // A claim needs no credential of its own.
    log::emit_limited(log::Level::error, log::web, "failed to save device owner",
                      {log::error_field(outcome.error()), log::cause_field(outcome.error())});
    return status(500);
  }
  return claim_answer(*outcome);
}

http::Response post_pairing_reset(const state::AppState& state, const http::Headers& headers,
                                  std::string_view device_id) {
  if (!has_admin_session(state, headers)) return status(401);
  const std::string device = ids::base_device_id(device_id);
  if (auto reset = auth::reset_device_owner(state.owners, device); !reset) {
    log::error(log::web, "failed to reset device owner", {log::error_field(reset.error()), log::cause_field(reset.error())});
    return status(500);
  }
  // Comes after the stored owner is gone; a failed reset returns earlier and leaves the live state
  // alone.
  pairing_ended(state, device);
  return status(204);
}

void ClaimWriter::submit(admission::Lane& lane, std::string device_id, std::string credential, http::Reply reply) {
  bool queued = false;
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.size() < made_up_claims_waiting) {
      waiting_.push_back({{std::move(device_id), std::move(credential)}, std::move(reply)});
      queued = true;
      // Only the claim that finds `posted_` false posts a job. With three claims in a row, the
      // first posts and the other two just wait for its write.
      post = !std::exchange(posted_, true);
    }
  }
  // `reply` was moved only if the claim was queued, so it can still be used here. It is called
  // after the lock is released.
  if (!queued) return reply(http::lane_refusal(admission::Lane::Admission::full));
  if (post) post_write(lane);
}

void ClaimWriter::post_write(admission::Lane& lane) {
  // The made-up claims' own holder: no peer has the unspecified address.
  static const admission::Holder made_up_claims{boost::asio::ip::address_v6::any(), admission::Standing::stranger};
  // The job holds a share of the writer, which keeps it alive until the write is done. `lane` is
  // held by reference and must outlive the job.
  auto admitted = lane.post(made_up_claims, [self = shared_from_this(), &lane] {
    self->write(lane);
    return admission::Lane::Then{};
  });
  if (admitted == admission::Lane::Admission::taken) return;
  std::vector<Waiting> refused;
  {
    std::lock_guard lock(mutex_);
    // Takes every waiting claim, also those that came since the post and rely on it. Clearing
    // `posted_` in the same hold lets the next submit try again; left true, later claims would
    // wait for a job that does not exist.
    refused = std::exchange(waiting_, {});
    posted_ = false;
  }
  for (auto& each : refused) each.reply(http::lane_refusal(admitted));
}

void ClaimWriter::write(admission::Lane& lane) {
  std::vector<Waiting> batch;
  {
    std::lock_guard lock(mutex_);
    // `posted_` stays true during the write, so claims that arrive now only queue and no second
    // job runs beside this one.
    batch = std::exchange(waiting_, {});
  }
  std::vector<auth::Claim> claims;
  claims.reserve(batch.size());
  // The claims are moved into a row of their own for the store, in the same order, so that
  // claims[i] holds the outcome for batch[i].
  for (auto& each : batch) claims.push_back(std::move(each.claim));
  const state::AppState& state = *state_;
  auto stored = auth::claim_devices(state.owners, claims, max_owned_devices,
                                    [&state](std::string_view id) { return state::is_configured_device(state, id); });
  if (!stored) {
    log::emit_limited(log::Level::error, log::web, "failed to save device owner",
                      {log::error_field(stored.error()), log::cause_field(stored.error())});
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // One failed write answers 500 to the whole batch; otherwise each claim gets its own outcome.
    batch[i].reply(stored ? claim_answer(claims[i].outcome) : status(500));
  }
  // Claims that came during the write go with the next one, a job of its
  // own that takes its turn in the lane like any other.
  bool more = false;
  {
    std::lock_guard lock(mutex_);
    // The look at the queue and the change of `posted_` share one hold. Between two holds a submit
    // could queue a claim, still see true and post nothing, leaving it unanswered.
    more = !waiting_.empty();
    posted_ = more;
  }
  if (more) post_write(lane);
}

void bind_pairing_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  // For handlers that need only the state, the headers and the device id; the claim route also
  // needs the lane and the peer, so it is bound separately.
  auto bind = [&](std::string_view name, auto fn) {
    handlers.bind(name, http::handler([state, fn](const http::Headers& headers, http::PathParams path) {
                    return fn(*state, headers, path.get("device_id"));
                  }));
  };
  bind("get_pairing_status", get_pairing_status);
  bind("get_pairing_access", get_pairing_access);
  // One pacing and one writer for all requests: made per request, they would neither remember
  // earlier claims nor share a write.
  auto pacing = std::make_shared<ClaimPacing>(state->steady_now);
  auto writer = std::make_shared<ClaimWriter>(state);
  handlers.bind_later(
      "post_pairing_claim",
      [state, writer](const http::Request& request, const http::RouteMatch&, admission::Lane& lane,
                      http::Reply reply) {
        auto device = claim_path_device(request.path());
        if (!device) return reply(status(400));
        std::string id = ids::base_device_id(*device);
        // An own copy of the credential, since the job may run after the request is gone.
        std::string credential(presented_owner_credential(request.headers));
        // Strangers' made-up ids share the writer's turn; the PC's and a
        // known client's claims take their own, never behind strangers' writes.
        if (request.standing == admission::Standing::stranger && !state::is_configured_device(*state, id)) {
          return writer->submit(lane, std::move(id), std::move(credential), std::move(reply));
        }
        const admission::Holder holder = request.holder();
        // A configured source's claim is a job of its own: it never waits for made-up ones.
        auto answer = std::make_shared<http::Reply>(std::move(reply));
        // The reply is shared between the job and the refusal below: a job that was taken answers
        // it, otherwise the refusal does, so it is called once.
        auto admitted = lane.post(holder, [state, answer, id = std::move(id), credential = std::move(credential)] {
          auth::Claim claim{id, credential};
          auto stored = auth::claim_devices(state->owners, std::span(&claim, 1), max_owned_devices,
                                            [&](std::string_view each) { return state::is_configured_device(*state, each); });
          if (!stored) {
            log::emit_limited(log::Level::error, log::web, "failed to save device owner",
                              {log::error_field(stored.error()), log::cause_field(stored.error())});
          }
          (*answer)(stored ? claim_answer(claim.outcome) : status(500));
          return admission::Lane::Then{};
        });
        if (admitted != admission::Lane::Admission::taken) (*answer)(http::lane_refusal(admitted));
      },
      [state, pacing](const http::Request& request) -> std::optional<http::Response> {
        // The gate sees the raw path; the device id is its fourth segment.
        auto device = claim_path_device(request.path());
        // A path without a usable id passes the gate here, and the handler answers it with 400.
        if (!device) return std::nullopt;
        return pairing_claim_gate(*state, *pacing, request.headers, request.peer, *device, request.standing);
      });
  bind("post_pairing_reset", post_pairing_reset);
}

}  // namespace velto::api
