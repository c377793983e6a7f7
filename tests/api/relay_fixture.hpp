// A real server over loopback, its router built from a real application
// state in a temporary folder, and the parties that talk to the relay: a
// phone with its owner credential, a receiver page with the receiver key,
// the administrator with a signed-in cookie.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.hpp"
#include "auth/admin_sessions.hpp"
#include "auth/device_owners.hpp"
#include "auth/receiver_key.hpp"
#include "support/temp_folder.hpp"
#include "http/route_table.hpp"
#include "http/support.hpp"
#include "profile/profile_store.hpp"
#include "state/app_state.hpp"

namespace velto::api::test {

using http::test::Fetch;
using http::test::Reply;
using http::test::Transport;
using velto::test::LogCapture;

inline const std::string phone_credential = "phone-credential-0123456789-abcdef";
inline const std::string other_credential = "someone-else-credential-0123456789";

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // Builds the state and the server; `network` decides which peers count as
  // connections of a known network.
  void start(network::LocalNetwork network = {}) {
    server.reset();
    auto settings = config::load_settings({});
    ASSERT_TRUE(settings) << settings.error().to_string();
    auto profiles = profile::load_profile_store(std::nullopt, profile_write_interval);
    ASSERT_TRUE(profiles) << profiles.error().to_string();
    key = *auth::new_receiver_key();
    state = state::build_app_state(std::move(network), cert::CertificateBundle{}, *profiles, settings->store,
                                   46392, 46393, key);
    serve();
  }

  // (Re)starts the server on the current state, for tests that replace a store.
  void serve() {
    server.reset();
    http::RouteHandlers handlers;
    bind_api_routes(handlers, state);
    server = std::make_unique<http::test::TestServer>(http::build_router(handlers), false);
  }

  Reply request(std::string method, std::string target, std::vector<std::string> headers = {},
                std::optional<std::string> body = std::nullopt, Transport transport = Transport::h1) {
    Fetch f;
    f.transport = transport;
    f.method = std::move(method);
    f.port = server->port();
    f.target = std::move(target);
    f.headers = std::move(headers);
    if (body) {
      f.headers.push_back("Content-Type: application/json");
      f.body = std::move(body);
    }
    Reply r = http::test::fetch(f);
    EXPECT_EQ(r.error, "") << f.method << " " << f.target;
    return r;
  }
  Reply get(std::string target, std::vector<std::string> headers = {}) {
    return request("GET", std::move(target), std::move(headers));
  }
  Reply post(std::string target, std::vector<std::string> headers = {}, std::optional<std::string> body = {}) {
    return request("POST", std::move(target), std::move(headers), std::move(body));
  }

  // The phone that owns `device` (its base id).
  std::vector<std::string> owns(const std::string& device, const std::string& credential = phone_credential) {
    EXPECT_TRUE(auth::claim_device_owner(state->owners, device, credential).value());
    return {"X-Velto-Owner: " + credential};
  }
  std::vector<std::string> receiver() const { return {"X-Velto-Receiver: " + key}; }
  // Signs the administrator in (one Argon2 hash per call).
  std::vector<std::string> admin() {
    if (!admin_cookie) {
      EXPECT_EQ(auth::setup_admin_password(state->admin, "correct horse battery").value(), auth::SetupOutcome::set);
      auto token = auth::admin_login(state->admin, "correct horse battery").value();
      EXPECT_TRUE(token);
      admin_cookie = "Cookie: theme=dark; velto_admin=" + token.value_or("");
    }
    return {*admin_cookie};
  }

  std::size_t sessions() { return state->signaling->session_count().value(); }

  // How long the profile file may lag memory, for the next start().
  std::chrono::milliseconds profile_write_interval = profile::deferred_profile_write_interval;
  testing::TempFolder temp;
  velto::test::LogCapture log;
  std::string key;
  std::shared_ptr<state::AppState> state;
  std::unique_ptr<http::test::TestServer> server;
  std::optional<std::string> admin_cookie;
};

inline std::string description(const std::string& type, const std::string& sdp) {
  return "{\"type\":\"" + type + "\",\"sdp\":\"" + sdp + "\"}";
}
inline std::string candidate(const std::string& json_value) { return "{\"candidate\":" + json_value + "}"; }

inline const std::string metadata_body =
    R"({"camera_label":"Back","camera_mode":"environment","device_id":"","requested_resolution":"auto",)"
    R"("actual_aspect_ratio":"16:9","orientation":"portrait"})";
inline const std::string metadata_written =
    R"({"camera_label":"Back","camera_mode":"environment","device_id":"","requested_resolution":"auto",)"
    R"("actual_width":null,"actual_height":null,"actual_aspect_ratio":"16:9","frame_rate":null,)"
    R"("orientation":"portrait","microphone_enabled":false,"system_audio_enabled":false,"system_audio_available":false})";
inline const std::string capabilities_body =
    R"({"cameras":[],"active_device_id":"","active_label":"","resolution_results":[]})";
inline const std::string capabilities_written =
    R"({"cameras":[],"active_device_id":"","active_label":"","ranges":null,"resolution_results":[]})";

}  // namespace velto::api::test
