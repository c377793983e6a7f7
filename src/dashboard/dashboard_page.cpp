/*
 * Builds the dashboard's HTML by filling two templates, one for the page and one for its script,
 * from parallel lists of placeholder names and values. Templates and per-language texts are
 * prepared once and shared by later requests. A request first settles who is asking and in which
 * language, then gathers the administrator's values if there is a session, and finally lines
 * everything up by position for the page shell. The value lists hold views, so the strings behind
 * them must stay alive until the shell has been rendered.
 */
#include "dashboard/dashboard_page.hpp"

#include "http/loopback.hpp"

#include <array>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "api/access.hpp"
#include "auth/admin_sessions.hpp"
#include "common/utf8.hpp"
#include "config/settings_store.hpp"
#include "dashboard/adapter_list.hpp"
#include "dashboard/dashboard_texts.hpp"
#include "dashboard/host_options.hpp"
#include "http/loopback.hpp"
#include "ids/ids.hpp"
#include "pages/page_inputs.hpp"
#include "pages/toolkit.hpp"
#include "profile/profile_store.hpp"

namespace velto::dashboard {

namespace {

using pages::Language;
using pages::Template;

// The order is a contract with script_values in render_dashboard: the value at an index fills the
// placeholder at the same index. Add, remove or move an entry in both places together, as a swap
// of two entries still compiles and puts each text in the other's place.
constexpr std::string_view script_placeholders[] = {
    "__COPY_OK_TEXT__",
    "__COPY_FALLBACK_TEXT__",
    "__NETWORK_SETTINGS_ENABLE_REQUIRED_TEXT__",
    "__NETWORK_SETTINGS_ADMIN_REQUIRED_TEXT__",
    "__NETWORK_SETTINGS_SAVE_FAILED_TEXT__",
    "__HOST_OPTIONS_JS__",
    "__HOST_OPTIONS_BY_MDNS_JS__",
    "__NETWORK_SETTINGS_JS__",
    "__NETWORK_ADAPTERS_JS__",
    "__VIEWER_BASE_URL__",
    "__OBS_BASE_URL__",
    "__DASHBOARD_LANG__",
    "__ADMIN_ACCESS_HEADING__",
    "__ADMIN_ACCESS_SETUP_HEADING__",
    "__ADMIN_ACCESS_SETUP_LOCAL__",
    "__ADMIN_ACCESS_SETUP_REMOTE__",
    "__ADMIN_ACCESS_LOGIN_SUMMARY__",
    "__ADMIN_ACCESS_PASSWORD_SHORT__",
    "__ADMIN_ACCESS_FAILED__",
    "__ADMIN_PASSWORD_CHANGED__",
    "__ADMIN_PASSWORD_CHANGE_FAILED__",
    "__ADMIN_ACCESS__",
    "__ADMIN_SETUP_REQUIRED__",
    "__LOCAL_SETUP_ALLOWED__",
    "__RESET_DONE__",
    "__SELECTED_PROFILE_ID__",
    "__RECEIVER_KEY__",
    "__IMPORT_INVALID_TEXT__",
    "__IMPORT_FAILED_TEXT__",
};

// Texts of the page in fill order; the computed values follow them.
constexpr std::pair<std::string_view, PageText> page_text_placeholders[] = {
    {"__ADMIN_ACCESS_HEADING__", PageText::access_heading},
    {"__ADMIN_ACCESS_PASSWORD_LABEL__", PageText::access_password_label},
    {"__ADMIN_ACCESS_CONTINUE__", PageText::access_continue},
    {"__AUTO__", PageText::auto_label},
    {"__VIEWER_GROUP_LABEL__", PageText::viewer_group},
    {"__PHONE_GROUP_LABEL__", PageText::phone_group},
    {"__CAMERA_URL_TAB__", PageText::camera_url_tab},
    {"__CERTIFICATE_TAB__", PageText::certificate_tab},
    {"__SETTINGS_TAB__", PageText::settings_tab},
    {"__SETTINGS_HEADING__", PageText::settings_heading},
    {"__SETTINGS_SUMMARY__", PageText::settings_summary},
    {"__SETTINGS_LANGUAGE__", PageText::settings_language},
    {"__SETTINGS_SPECIFY_PORT__", PageText::settings_specify_port},
    {"__SETTINGS_PORT_NUMBER__", PageText::settings_port_number},
    {"__SETTINGS_PROFILE_FILE__", PageText::settings_profile_file},
    {"__SETTINGS_SPECIFY_FILE__", PageText::settings_specify_file},
    {"__SETTINGS_FILE_PATH__", PageText::settings_file_path},
    {"__SETTINGS_SAVE__", PageText::settings_save},
    {"__ADMIN_PASSWORD_HEADING__", PageText::admin_password_heading},
    {"__NEW_ADMIN_PASSWORD_LABEL__", PageText::new_admin_password},
    {"__CHANGE_ADMIN_PASSWORD__", PageText::change_admin_password},
    {"__RESET_DEFAULT_PORTS__", PageText::reset_default_ports},
    {"__THIRD_PARTY_LICENSES_LABEL__", PageText::third_party_licenses},
    {"__MANUAL_LABEL__", PageText::manual},
    {"__TERMS_LABEL__", PageText::terms},
    {"__CONNECTION_LABEL__", PageText::connection},
    {"__CONNECTION_PC_LABEL__", PageText::connection_pc},
    {"__NETWORK_SETTINGS_LABEL__", PageText::network_settings},
    {"__CAMERA_DISPLAY_LABEL__", PageText::camera_display},
    {"__INFORMATION_LABEL__", PageText::information},
    {"__CAMERA_VIEW_LABEL__", PageText::camera_view},
    {"__SCREEN_VIEWER_LABEL__", PageText::screen_viewer},
    {"__SENDING_LABEL__", PageText::sending},
    {"__SCREEN_SHARING_LABEL__", PageText::screen_sharing},
    {"__HOST_LABEL__", PageText::host},
    {"__PROFILE_LABEL__", PageText::profile},
    {"__PROFILE_MANAGEMENT_LABEL__", PageText::profile_management},
    {"__PROFILE_NAME_LABEL__", PageText::profile_name},
    {"__ADD_PROFILE_LABEL__", PageText::add_profile},
    {"__CAMERA_LABEL__", PageText::camera},
    {"__SOURCE_LABEL__", PageText::source},
    {"__CAMERA_MANAGEMENT_LABEL__", PageText::camera_management},
    {"__CAMERA_NAME_LABEL__", PageText::camera_name},
    {"__ADD_CAMERA_LABEL__", PageText::add_camera},
    {"__DELETE_PROFILE_LABEL__", PageText::delete_profile},
    {"__DELETE_CAMERA_LABEL__", PageText::delete_camera},
    {"__EXPORT_PROFILES_LABEL__", PageText::export_profiles},
    {"__IMPORT_PROFILES_LABEL__", PageText::import_profiles},
    {"__OK_LABEL__", PageText::ok},
    {"__CERT_HEADING__", PageText::cert_heading},
    {"__CERT_SUMMARY__", PageText::cert_summary},
    {"__CERT_OPTIONAL__", PageText::cert_optional},
    {"__DOWNLOAD_CERT__", PageText::download_cert},
    {"__CERT_DIR_LABEL__", PageText::cert_dir},
    {"__VIEWER_LABEL__", PageText::viewer},
    {"__PC_LABEL__", PageText::pc},
    {"__OPEN_LABEL__", PageText::open},
    {"__COPY_LABEL__", PageText::copy},
    {"__HTTPS_CERTIFICATE_REQUIRED__", PageText::https_certificate_required},
    {"__OBS_LABEL__", PageText::obs},
    {"__RESET_BUTTON__", PageText::reset_button},
    {"__PAIRING_LOADING_LABEL__", PageText::pairing_loading},
    {"__ROTATE_LABEL__", PageText::rotate},
    {"__MIRROR_LABEL__", PageText::mirror},
    {"__MIRROR_NONE__", PageText::mirror_none},
    {"__MIRROR_HORIZONTAL__", PageText::mirror_horizontal},
    {"__MIRROR_VERTICAL__", PageText::mirror_vertical},
    {"__FIT_LABEL__", PageText::fit},
    {"__FIT_CONTAIN__", PageText::fit_contain},
    {"__FIT_REAL__", PageText::fit_real},
    {"__CERT_STEPS_SUMMARY__", PageText::cert_steps_summary},
    {"__IPHONE_HEADING__", PageText::iphone_heading},
    {"__ANDROID_HEADING__", PageText::android_heading},
};
// Also the offset of the first computed value, so adding a text above shifts the computed slots
// without further edits.
constexpr std::size_t page_text_count = std::size(page_text_placeholders);

// The page's computed values, after its texts.
enum Computed : std::size_t {
  // Enumerators count from 0 within the computed part, and each must stand at the same position as
  // its name in computed_placeholders. With 73 texts, phone_url is 6 here and therefore slot 79 of
  // the whole list.
  admin_page_class,
  lang_switch,
  manual_url,
  terms_url,
  iphone_steps_markup,
  android_steps_markup,
  phone_url,
  phone_display_url,
  phone_qr,
  cert_url,
  cert_qr,
  cert_dir,
  default_device_id,
  pc_dashboard_url,
  pc_dashboard_https_url,
  viewer_url,
  viewer_https_url,
  obs_url,
  obs_https_url,
  mdns_state,
  ca_notice,
  dashboard_js,
  // Must stay last, since its value is the number of computed slots and sizes both the name list
  // and the value array.
  computed_count
};
// A surplus name does not compile, but a missing one would leave an empty view at the end, so a
// new enumerator needs its name added here by hand.
constexpr std::string_view computed_placeholders[computed_count] = {
    "__ADMIN_PAGE_CLASS__", "__LANG_SWITCH__",       "__MANUAL_URL__",          "__TERMS_URL__",
    "__IPHONE_STEPS__",     "__ANDROID_STEPS__",     "__PHONE_URL__",           "__PHONE_DISPLAY_URL__",
    "__PHONE_QR__",         "__CERT_URL__",          "__CERT_QR__",             "__CERT_DIR__",
    "__DEFAULT_DEVICE_ID__", "__PC_DASHBOARD_URL__", "__PC_DASHBOARD_HTTPS_URL__", "__VIEWER_URL__",
    "__VIEWER_HTTPS_URL__", "__OBS_URL__",           "__OBS_HTTPS_URL__",       "__MDNS_STATE__",
    "__CA_NOTICE__",        "__DASHBOARD_JS__",
};

// The function-local static is built on the first call, and the language makes concurrent first
// calls wait for it. The template is the same for both languages because the texts arrive as
// values.
const Template& script_template() {
  static const Template t(pages::template_file("dashboard.js"), script_placeholders);
  return t;
}

// dashboard.html with its shared pieces in place: the OBS and viewer address
// groups, the PC's addresses (certificate and settings tabs) and the
// viewer's display controls.
std::string page_text() {
  using pages::insert_fragment;
  using pages::template_file;
  const std::string_view group = template_file("url-group.html");
  const std::string_view pc = template_file("pc-url-item.html");
  // Filling happens in two stages. Here the group's own placeholders are replaced by other
  // placeholders, such as __GROUP_URL__ by __OBS_URL__, and those are filled with real values when
  // the page is rendered. One fragment can thus serve the OBS and the viewer group.
  std::string text = insert_fragment(template_file("dashboard.html"), "__OBS_URL_GROUP__", group,
                                     {{"__GROUP__", "obs"}, {"__GROUP_CLASS__", "obs"}, {"__GROUP_LABEL__", "__OBS_LABEL__"},
                                      {"__GROUP_HTTPS_URL__", "__OBS_HTTPS_URL__"}, {"__GROUP_URL__", "__OBS_URL__"}});
  text = insert_fragment(text, "__VIEWER_URL_GROUP__", group,
                         {{"__GROUP__", "viewer"}, {"__GROUP_CLASS__", "view"}, {"__GROUP_LABEL__", "__VIEWER_LABEL__"},
                          {"__GROUP_HTTPS_URL__", "__VIEWER_HTTPS_URL__"}, {"__GROUP_URL__", "__VIEWER_URL__"}});
  // The same fragment goes in twice, so the prefix keeps its element ids apart: the first copy has
  // bare ids, the second has ids starting with "settings-".
  text = insert_fragment(text, "__PC_URLS__", pc, {{"__ID_PREFIX__", ""}});
  text = insert_fragment(text, "__SETTINGS_PC_URLS__", pc, {{"__ID_PREFIX__", "settings-"}});
  return insert_fragment(text, "__DISPLAY_CONTROLS__", template_file("display-controls.html"),
                         {{"__ID_PREFIX__", "dashboard-"}});
}

const Template& page_template() {
  // Static as well, and declared before the template, so the composed text exists before the
  // template is built from it and is destroyed after it.
  static const std::string composed = page_text();
  static const Template t = [] {
    std::vector<std::string_view> names;
    for (const auto& [name, text] : page_text_placeholders) names.push_back(name);
    // Texts first, computed values second: page_values in render_dashboard is laid out in this
    // same order, and the slot arithmetic there depends on it.
    names.insert(names.end(), std::begin(computed_placeholders), std::end(computed_placeholders));
    return Template(composed, names);
  }();
  return t;
}

// Each step is escaped as plain text, so markup in a step row would show as characters. An empty
// span gives an empty list element.
std::string step_list(std::span<const StepRow> steps, Language language) {
  std::string out = "<ol>";
  for (const StepRow& step : steps) {
    out += "<li>";
    out += pages::escape_html(language == Language::japanese ? step.japanese : step.english);
    out += "</li>";
  }
  out += "</ol>";
  return out;
}

// Everything of a page that depends only on the language, escaped once.
struct LanguageParts {
  // Indexed by the ScriptText value, which text() relies on. The array below differs: it is
  // indexed by the position in page_text_placeholders, not by PageText.
  std::array<std::string, script_texts.size()> script;
  std::array<std::string, page_text_count> page;
  std::string iphone_steps;
  std::string android_steps;
  std::string lang_switch;
  // These three views point at string literals, so they need no storage of their own and stay
  // valid for the whole run.
  std::string_view code;
  std::string_view manual_url;
  std::string_view terms_url;

  explicit LanguageParts(Language language) {
    for (std::size_t i = 0; i < script.size(); ++i) {
      // The cast needs the ScriptText values to run from 0 without gaps in the order of
      // script_texts. Script texts are escaped for a JavaScript string and page texts for HTML, so
      // an entry of one array must not be used in place of the other.
      script[i] = pages::escape_js_string(pages::pick(script_texts, static_cast<ScriptText>(i), language));
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
      page[i] = pages::escape_html(pages::pick(page_texts, page_text_placeholders[i].second, language));
    }
    const bool ja = language == Language::japanese;
    iphone_steps = step_list(dashboard::iphone_steps, language);
    android_steps = step_list(dashboard::android_steps, language);
    // The notes follow the closed list as paragraphs of their own and become part of the same
    // value, so the page needs no separate placeholder for them.
    for (const StepRow& note : android_notes) {
      android_steps += "<p class=\"muted\">";
      android_steps += pages::escape_html(ja ? note.japanese : note.english);
      android_steps += "</p>";
    }
    // Both links are present in either language and just the class moves: for Japanese the JP link
    // has class "active" and the EN link an empty class, for English the reverse.
    lang_switch = std::string("<a class=\"") + (ja ? "active" : "") + "\" href=\"/?lang=ja\">JP</a><span>/</span>" +
                  "<a class=\"" + (ja ? "" : "active") + "\" href=\"/?lang=en\">EN</a>";
    code = ja ? "ja" : "en";
    manual_url = ja ? "/manual/ja/index.html" : "/manual/index.html";
    terms_url = ja ? "/manual/ja/terms.html" : "/manual/terms.html";
  }

  // The view points into this object. It outlives a request because parts() hands out static
  // objects.
  std::string_view text(ScriptText id) const { return script[static_cast<std::size_t>(id)]; }
};

// The first call builds both languages, whichever was asked for; later calls just pick one. The
// objects are const from then on, so threads can read them without a lock. Any language other than
// Japanese gets the English parts.
const LanguageParts& parts(Language language) {
  static const LanguageParts english(Language::english);
  static const LanguageParts japanese(Language::japanese);
  return language == Language::japanese ? japanese : english;
}

// What only an administrator's page carries; all empty otherwise.
struct ProtectedValues {
  // The script data starts as complete JavaScript literals instead of empty text, so without a
  // session the script is given empty lists and objects.
  std::string host_options = "[]";
  std::string host_options_by_mdns = "{ running: [], notRunning: [] }";
  std::string network_settings = "{}";
  std::string adapters = "[]";
  std::string viewer_base_js;
  std::string obs_base_js;
  std::string selected_profile_js;
  std::string receiver_key_js;
  std::string phone_url;
  QrMemo::Image phone_qr;
  std::string cert_url;
  QrMemo::Image cert_qr;
  std::string cert_dir;
  std::string pc_dashboard_url;
  std::string pc_dashboard_https_url;
  std::string viewer_url;
  std::string viewer_https_url;
  std::string obs_url;
  std::string obs_https_url;
  std::string mdns_state;  // markup beside the mDNS switch (hidden while it runs), or empty
  std::string ca_notice;   // markup of the CA's end in the certificate view, or empty
};

// The CA's end, near or reached, or the new CA made at it: said above the
// download, whose steps lead the phones through installing it again.
std::string ca_notice_markup(const cert::CaStanding& ca, std::time_t now, Language language) {
  PageText text;
  std::time_t day = ca.not_after;
  // A replacement takes precedence over the end of the certificate, and then the date shown is the
  // day of the replacement. In the other cases it is the day the CA ends. A CA that is neither
  // replaced nor near or past its end gives no markup at all.
  if (ca.replaced_at) {
    text = PageText::ca_replaced;
    day = *ca.replaced_at;
  } else if (auto end = cert::ca_end(ca.not_after, now); end == cert::CaEnd::near) {
    text = PageText::ca_ends_soon;
  } else if (end == cert::CaEnd::reached) {
    text = PageText::ca_ended;
  } else {
    return {};
  }
  // The day is kept on one line.
  std::string said = pages::escape_html(pages::pick(page_texts, text, language));
  // The date goes in after the escaping, otherwise its time element would be escaped too. Each of
  // the three texts must contain "{date}" in both languages: without it find returns npos and
  // replace throws std::out_of_range. The first ten characters of the date serve as both the
  // machine-readable and the visible form.
  const std::string date = cert::utc_date(day).substr(0, 10);
  said.replace(said.find("{date}"), 6, "<time datetime=\"" + date + "\">" + date + "</time>");
  return "<p id=\"ca-notice\" class=\"ca-notice\" role=\"status\">" + said + "</p>";
}

// Gathers what a signed-in page shows, with each value already escaped for the place it goes to:
// HTML, a JavaScript string or script data. Call it for an administrator only, as the result
// includes the receiver key. A fault in the settings or profile store leaves through or_fault as
// an exception, before any page text exists.
ProtectedValues protected_values(const state::AppState& state, Language language, std::string_view code) {
  ProtectedValues v;
  auto settings = api::or_fault(config::settings_view(state.config));
  // The network part is copied so that the view can be released at once and is not held through
  // the address building and QR work below.
  const records::NetworkSettings network_settings = settings->network;
  settings.reset();

  const MdnsAdvertisement mdns =
      state.mdns_advertised() ? MdnsAdvertisement::running : MdnsAdvertisement::not_running;
  // The .local name the service points at now: a host name taken on the
  // link has moved it to the alternative.
  network::LocalNetwork named = state.network;
  // Works on a copy, so the shared state keeps the detected name. The current name replaces a
  // detected one but does not add one: without a detected .local name the options stay without it.
  if (auto host = state.mdns_host(); host && named.mdns_hostname) named.mdns_hostname = *host;
  const auto options = build_host_options(named, network_settings, {state.http_port, state.https_port},
                                          language, mdns);
  // Switched on but the name not held: say so where the switch is. The
  // line is there while it runs too, hidden, for the script to show when
  // the status says the name was lost.
  if (network_settings.mdns_enabled) {
    v.mdns_state = std::string("<p id=\"network-mdns-state\" class=\"network-mdns-state\"") +
                   (mdns == MdnsAdvertisement::running ? " hidden>" : ">") +
                   pages::escape_html(pages::pick(page_texts, PageText::mdns_not_running, language)) + "</p>";
  }
  // The list has at least one entry because build_host_options adds a fallback when it finds
  // nothing else. The first entry supplies the addresses in the page as first shown, so the order
  // of the options decides the default host.
  const DashboardHostOption& first = options.front();
  const std::string lang = std::string("?lang=") + std::string(code);
  // The phone address is built on connect_base, which is HTTPS, while the certificate address is
  // plain HTTP, so a phone can fetch the certificate before it trusts the server.
  const std::string phone = first.connect_base + "/" + ids::sanitize_id("default") + lang;
  const std::string cert = first.cert_url;

  v.host_options = host_options_script(options);
  // Both orders, so that an open page follows a later loss or recovery.
  const auto other = build_host_options(named, network_settings, {state.http_port, state.https_port}, language,
                                        mdns == MdnsAdvertisement::running ? MdnsAdvertisement::not_running
                                                                           : MdnsAdvertisement::running);
  const bool running = mdns == MdnsAdvertisement::running;
  // The list for the present state was already written above and is reused; the other one is
  // written here. With mDNS on and one LAN adapter, "running" holds mdns then the adapter, and
  // "notRunning" holds the adapter then mdns-off.
  v.host_options_by_mdns = "{ running: " + (running ? v.host_options : host_options_script(other)) +
                           ", notRunning: " + (running ? host_options_script(other) : v.host_options) + " }";
  v.network_settings = script_safe_json(records::network_settings_json(network_settings));
  v.adapters = adapter_list_script(state.network.adapters);
  v.viewer_base_js = pages::escape_js_string(first.viewer_base);
  v.obs_base_js = pages::escape_js_string(first.obs_base);

  v.phone_url = pages::escape_html(phone);
  v.cert_url = pages::escape_html(cert);
  // The QR codes take the unescaped addresses, because a phone reads the code's text literally and
  // would not undo HTML escapes.
  v.phone_qr = memoised_qr_data_url(phone);
  v.cert_qr = memoised_qr_data_url(cert);
  v.cert_dir = pages::escape_html(utf8_lossy(state.certificates.dir.string()));
  v.ca_notice = ca_notice_markup(*state.ca->get(), std::time(nullptr), language);
  v.pc_dashboard_url = pages::escape_html(first.dashboard_url);
  v.pc_dashboard_https_url = pages::escape_html(first.dashboard_https_url);
  // A copied viewer or OBS address must work on its own, so it carries the
  // receiver key; the phone and certificate addresses never do.
  std::string receiver = lang;
  // The language parameter already opened the query, so the key is joined with "&". With an empty
  // key the parameter is left out altogether.
  if (!state.receiver_key().empty()) receiver += "&key=" + state.receiver_key();
  // The script rebuilds those addresses for other hosts and sources.
  v.receiver_key_js = pages::escape_js_string(state.receiver_key());
  v.viewer_url = pages::escape_html(default_camera_url(first.viewer_base) + receiver);
  v.viewer_https_url = pages::escape_html(default_camera_url(first.viewer_https_base) + receiver);
  v.obs_url = pages::escape_html(default_camera_url(first.obs_base) + receiver);
  v.obs_https_url = pages::escape_html(default_camera_url(first.obs_https_base) + receiver);

  const auto profiles = api::or_fault(profile::profiles_snapshot(state.profiles));
  v.selected_profile_js = pages::escape_js_string(profiles.selected_profile_id);
  return v;
}

// A data address of base64 holds no character HTML escapes, so the image
// goes into its attribute as it is. A text too long for a QR symbol leaves
// its image empty.
std::string_view qr_attribute(const QrMemo::Image& image) {
  // Two empty cases are told apart from a picture: no image object, as in a page without a
  // session, and an image object holding no picture. The returned view borrows from the image, so
  // the caller has to keep the image alive while using it.
  if (!image || !*image) return {};
  return **image;
}

// The size of this thread's last page, signed in or not. The document is
// reserved a little above it, so the page is not moved while it grows (the
// shell's own estimate counts a value once, but several occur twice).
std::size_t& last_page_size(bool admin_access) {
  // One slot for each kind of page, since a page without a session carries far fewer values and
  // would spoil the estimate for the other. Being per thread, the sizes need no lock. The
  // reference may be written through, which is how the caller stores the new size.
  thread_local std::size_t sizes[2] = {0, 0};
  return sizes[admin_access ? 1 : 0];
}

}  // namespace

std::string default_camera_url(std::string_view base) {
  // The base must not end in a slash, as one is added here. The bases in DashboardHostOption meet
  // this.
  return std::string(base) + "/" + ids::sanitize_id("default") + "/camera";
}

// Taking the shared pointer by value keeps the state alive for the whole rendering. The standing
// and the headers decide access first, and the other values depend on that result.
std::string render_dashboard(std::shared_ptr<const state::AppState> state_ref, records::PageQuery query,
                             http::Headers headers, admission::Standing who) {
  const state::AppState& state = *state_ref;

  // The cookie is looked at only once a password exists.
  const bool password_set = api::or_fault(auth::has_admin_password(state.admin));
  const bool admin_access = password_set && api::has_admin_session(state, headers);
  const bool setup_required = !api::or_fault(auth::has_admin_password(state.admin));
  const bool local_setup_allowed = http::from_this_computer(who, headers);
  const Language language = pages::page_language(state, query);
  const LanguageParts& lp = parts(language);

  // Without a session nothing is gathered, so the protected slots are filled from defaults instead
  // of being hidden after the fact. This object owns the strings that the value lists below point
  // into and must outlive the rendering.
  const ProtectedValues v = admin_access ? protected_values(state, language, lp.code) : ProtectedValues{};

  const std::string_view script_values[] = {
      lp.text(ScriptText::copy_ok),
      lp.text(ScriptText::copy_fallback),
      lp.text(ScriptText::network_enable_required),
      lp.text(ScriptText::network_admin_required),
      lp.text(ScriptText::network_save_failed),
      v.host_options,
      v.host_options_by_mdns,
      v.network_settings,
      v.adapters,
      v.viewer_base_js,
      v.obs_base_js,
      lp.code,
      lp.text(ScriptText::access_heading),
      lp.text(ScriptText::access_setup_heading),
      lp.text(ScriptText::access_setup_local),
      lp.text(ScriptText::access_setup_remote),
      lp.text(ScriptText::access_login_summary),
      lp.text(ScriptText::access_password_short),
      lp.text(ScriptText::access_failed),
      lp.text(ScriptText::password_changed),
      lp.text(ScriptText::password_change_failed),
      admin_access ? "true" : "false",
      setup_required ? "true" : "false",
      local_setup_allowed ? "true" : "false",
      lp.text(ScriptText::reset_done),
      v.selected_profile_js,
      v.receiver_key_js,
      lp.text(ScriptText::import_invalid),
      lp.text(ScriptText::import_failed),
  };
  // This compares the counts only. The order of the two lists is not checked by anything and has
  // to be kept by hand.
  static_assert(std::size(script_values) == std::size(script_placeholders));

  // Slots start as empty views, so a computed value that is not set leaves its placeholder empty.
  // The dashboard_js slot is left that way on purpose: its index is given to the shell along with
  // the script template and values.
  std::array<std::string_view, page_text_count + computed_count> page_values;
  for (std::size_t i = 0; i < page_text_count; ++i) page_values[i] = lp.page[i];
  auto set = [&](Computed which, std::string_view value) { page_values[page_text_count + which] = value; };
  set(admin_page_class, admin_access ? "" : "admin-gated");
  set(lang_switch, lp.lang_switch);
  set(manual_url, lp.manual_url);
  set(terms_url, lp.terms_url);
  set(iphone_steps_markup, lp.iphone_steps);
  set(android_steps_markup, lp.android_steps);
  set(phone_url, v.phone_url);
  set(phone_display_url, v.phone_url);
  set(phone_qr, qr_attribute(v.phone_qr));
  set(cert_url, v.cert_url);
  set(cert_qr, qr_attribute(v.cert_qr));
  set(cert_dir, v.cert_dir);
  set(default_device_id, "default");
  set(pc_dashboard_url, v.pc_dashboard_url);
  set(pc_dashboard_https_url, v.pc_dashboard_https_url);
  set(viewer_url, v.viewer_url);
  set(viewer_https_url, v.viewer_https_url);
  set(obs_url, v.obs_url);
  set(obs_https_url, v.obs_https_url);
  set(mdns_state, v.mdns_state);
  set(ca_notice, v.ca_notice);

  std::string document;
  std::size_t& last_size = last_page_size(admin_access);
  // Adds a sixteenth: after a page of 160000 bytes, 170000 are reserved. The first page of its
  // kind on a thread finds 0 and grows as needed.
  document.reserve(last_size + last_size / 16);
  pages::render_page_shell_into(document, "Velto", page_template(), page_values, page_text_count + dashboard_js,
                                {script_template(), script_values});
  // Stored after rendering, so the estimate follows the page when it shrinks as well as when it
  // grows.
  last_size = document.size();
  return document;
}

}  // namespace velto::dashboard
