/*
 * Reads and changes the application settings for the administrator. Both changes check the session
 * and the form, then go through save_change, which edits the stored settings in one turn and
 * copies only the fields that form may set. A network change also restarts the mDNS publisher, but
 * only after the save has succeeded.
 */
#include "api/settings.hpp"

#include "api/access.hpp"
#include "api/answers.hpp"
#include "config/settings_store.hpp"
#include "http/extract.hpp"
#include "log/log.hpp"
#include "records/admin_forms.hpp"

namespace velto::api {
namespace {

bool acceptable(const records::AppConfig& body) {
  // An unset port is not equal to 0 and passes; only an explicit 0 is refused.
  if (body.http_port == 0 || body.https_port == 0) return false;
  // The first test matters because two unset ports compare equal: without it a form leaving both
  // empty would be refused. Two ports of 8080 are refused, 8080 with an unset one is not.
  if (body.http_port && body.http_port == body.https_port) return false;
  if (body.language && *body.language != "ja" && *body.language != "en") return false;
  return true;
}

// One writer turn from the stored settings to the saved change; a failed
// save leaves file and memory as they were.
http::Response save_change(const state::AppState& state, std::string_view failure_message,
                           const std::function<void(records::AppConfig&)>& change) {
  // The change is applied to the settings handed in by the store, so fields it does not touch keep
  // their stored values.
  auto saved = config::update_settings(state.config, [&](records::AppConfig& settings) {
    change(settings);
    return config::Change::save;
  });
  if (!saved) {
    log::error(log::web, failure_message, {log::error_field(saved.error()), log::cause_field(saved.error())});
    return status(500);
  }
  return status(204);
}

}  // namespace

http::Response get_settings(const state::AppState& state, const http::Headers& headers) {
  if (!has_admin_session(state, headers)) return status(401);
  auto settings = or_fault(config::settings_view(state.config));
  records::SettingsView view;
  view.http_port = settings->http_port;
  view.https_port = settings->https_port;
  if (settings->profile_file) view.profile_file = settings->profile_file->string();
  view.language = settings->language;
  // Taken from the running state, not from the stored settings, so the page can show both when
  // they differ.
  view.http_active_port = state.http_port;
  view.https_active_port = state.https_port;
  // Tells only whether a password is set; the stored value is not put into the view.
  view.password_configured = settings->admin_password.has_value();
  return json_answer(records::write_settings_view(view));
}

http::Response post_settings(const state::AppState& state, const http::Headers& headers,
                             const records::AppConfig& body) {
  if (!has_admin_session(state, headers)) return status(401);
  if (!acceptable(body)) return status(400);
  // Only these four come from the form; password, owners and the connection
  // settings keep their stored values whatever the body holds.
  return save_change(state, "failed to save application settings", [&](records::AppConfig& settings) {
    settings.http_port = body.http_port;
    settings.https_port = body.https_port;
    settings.profile_file = body.profile_file;
    settings.language = body.language;
  });
}

http::Response post_network_settings(state::AppState& state, const http::Headers& headers,
                                     const records::NetworkSettings& body) {
  if (!has_admin_session(state, headers)) return status(401);
  // At least one of the two must stay enabled. The adapter ids are stored without a check here.
  if (!body.mdns_enabled && !body.ipv4_enabled) return status(400);
  // The connection history is the server's own count: the body's copy may
  // be older than a connection counted since the page was drawn.
  auto answer = save_change(state, "failed to save network settings", [&](records::AppConfig& settings) {
    settings.network.mdns_enabled = body.mdns_enabled;
    settings.network.ipv4_enabled = body.ipv4_enabled;
    settings.network.adapter_ids = body.adapter_ids;
  });
  // Anything but 204 means the save failed, and the publisher is then left running as it is.
  if (answer.status != 204) return answer;
  // Comes after the save so that the restart happens with the new settings already stored.
  or_fault(state::restart_mdns_publisher(state));
  return answer;
}

void bind_settings_routes(http::RouteHandlers& handlers, const std::shared_ptr<state::AppState>& state) {
  handlers.bind("get_settings", http::handler([state](const http::Headers& headers) {
                  return get_settings(*state, headers);
                }));
  handlers.bind("post_settings", http::handler([state](const http::Headers& headers,
                                                       http::Json<records::parse_app_config_body> body) {
                  return post_settings(*state, headers, *body);
                }));
  handlers.bind("post_network_settings",
                http::handler([state](const http::Headers& headers,
                                      http::Json<records::parse_network_settings_body> body) {
                  return post_network_settings(*state, headers, *body);
                }));
}

}  // namespace velto::api
