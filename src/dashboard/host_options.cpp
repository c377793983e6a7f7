/*
 * Lists the host names and addresses under which this computer can be reached, with the full set
 * of URLs for each, and writes that list as JavaScript. The order carries meaning, because callers
 * treat the first entry as the default: the FQDN, the .local name while mDNS runs, the LAN
 * addresses, a fallback if there is nothing yet, and last the .local name that does not work at
 * present. The script form is made from the finished list and keeps its order.
 */
#include "dashboard/host_options.hpp"

#include <algorithm>
#include <string_view>

#include "network/adapter_selection.hpp"

namespace velto::dashboard {

namespace {

using pages::Language;

// Selects the note only; the id and label are chosen separately by the caller.
enum class Kind { fqdn, mdns, mdns_off, lan, fallback };

std::string_view note_of(Kind kind, Language language) {
  const bool ja = language == Language::japanese;
  switch (kind) {
    case Kind::fqdn:
      return ja ? "企業内DNSドメインに登録されたPCのFQDNを使用します。"
                : "Use the computer FQDN registered in the organization DNS domain.";
    case Kind::mdns:
      return ja ? "スマートフォンが.local名を解決できる場合に使用します。古いAndroid端末ではIPv4 / LAN IPが必要な場合があります。"
                : "Use this when the phone can resolve .local names. Older Android devices may need IPv4 / LAN IP "
                  "instead.";
    case Kind::mdns_off:
      return ja ? "このPCではmDNSが動作していないため、スマートフォンはこの名前を解決できません。IPv4 / LAN IPを使用してください。"
                : "mDNS is not running on this PC, so phones cannot resolve this name. Use an IPv4 / LAN IP "
                  "address instead.";
    case Kind::lan:
      return ja ? "mDNSに対応していないAndroid端末ではこちらを使用します。スマートフォン用URLと証明書URLの両方でこのIPアドレスを使用します。"
                : "Use this for Android devices that do not support mDNS. The phone camera URL and certificate "
                  "download URL both use this IP address.";
    case Kind::fallback:
      return ja ? "LANのIPv4アドレスを検出できませんでした。同じLANからPC名で接続してください。"
                : "No LAN IPv4 address was detected. Try the PC name from the same LAN.";
  }
  // Reached only for a value outside the enumeration. The switch has no default case, so a
  // compiler can warn when a new kind lacks a note.
  return {};
}

// Derives every URL from two origins, so the entries of one option cannot disagree on host or
// port. The bases carry no trailing slash because callers append a path, while the two dashboard
// URLs end in one. The host is inserted as it is, which suits names and IPv4 addresses; an IPv6
// address would need brackets.
DashboardHostOption make_option(std::string id, std::string label, Kind kind, std::string_view host,
                                BoundPorts ports, Language language) {
  const std::string http = "http://" + std::string(host) + ":" + std::to_string(ports.http);
  const std::string https = "https://" + std::string(host) + ":" + std::to_string(ports.https);
  return DashboardHostOption{
      .id = std::move(id),
      .label = std::move(label),
      .note = std::string(note_of(kind, language)),
      .connect_base = https,
      .viewer_base = http + "/viewer",
      .viewer_https_base = https + "/viewer",
      .obs_base = http + "/obs",
      .obs_https_base = https + "/obs",
      .dashboard_url = http + "/",
      .dashboard_https_url = https + "/",
      .cert_url = http + "/cert",
  };
}

// The value is escaped but the key is written bare, so the key must be a valid JavaScript
// identifier.
void append_js_string_member(std::string& out, std::string_view key, std::string_view value, bool first) {
  if (!first) out += ", ";
  out += key;
  out += ": \"";
  out += pages::escape_js_string(value);
  out += '"';
}

}  // namespace

std::vector<DashboardHostOption> build_host_options(const network::LocalNetwork& network,
                                                    const records::NetworkSettings& settings,
                                                    BoundPorts ports, Language language,
                                                    MdnsAdvertisement mdns) {
  std::vector<DashboardHostOption> options;
  // Needs both the setting and a detected name; the dereferences of mdns_hostname below rely on
  // this check.
  const bool mdns_name = settings.mdns_enabled && network.mdns_hostname;
  if (network.fqdn) {
    options.push_back(make_option("enterprise-dns", "Enterprise DNS / FQDN (" + *network.fqdn + ")", Kind::fqdn,
                                  *network.fqdn, ports, language));
  }
  if (mdns_name && mdns == MdnsAdvertisement::running) {
    options.push_back(make_option("mdns", "PC name .local (" + *network.mdns_hostname + ")", Kind::mdns,
                                  *network.mdns_hostname, ports, language));
  }
  if (settings.ipv4_enabled) {
    // The script keys its selectors by id, so a second address of one
    // adapter gets an id of its own.
    std::vector<std::string_view> seen;
    for (const network::AdapterCandidate& adapter : network::select_adapters(network, settings.adapter_ids)) {
      const std::string ip = network::format_ipv4(adapter.ip);
      std::string id = "lan:" + adapter.id;
      // The first address of adapter "eth0" gets the id "lan:eth0"; a second one gets "lan:eth0@"
      // followed by its IP.
      if (std::ranges::find(seen, adapter.id) != seen.end()) {
        id += "@" + ip;
      } else {
        seen.push_back(adapter.id);
      }
      options.push_back(
          make_option(std::move(id), "IPv4 / " + adapter.name + " (" + ip + ")", Kind::lan, ip, ports, language));
    }
  }
  // Keeps the result from being empty, which callers depend on when they take the first entry. It
  // can share the id "mdns" because a running .local name would already have filled the list.
  if (options.empty()) {
    options.push_back(make_option("mdns", "PC name .local", Kind::fallback, network.hostname, ports, language));
  }
  // Added after the fallback check, so a name that phones cannot resolve neither suppresses the
  // fallback nor becomes the default.
  if (mdns_name && mdns == MdnsAdvertisement::not_running) {
    const std::string_view mark = language == Language::japanese ? "mDNS停止中" : "mDNS not running";
    options.push_back(make_option("mdns-off",
                                  "PC name .local (" + *network.mdns_hostname + ") - " + std::string(mark),
                                  Kind::mdns_off, *network.mdns_hostname, ports, language));
  }
  return options;
}

// Gives one JavaScript object literal per option, in order. The keys are unquoted, so the text is
// for a script and a JSON parser would reject it.
std::vector<std::string> host_option_literals(std::span<const DashboardHostOption> options) {
  std::vector<std::string> literals;
  literals.reserve(options.size());
  for (const DashboardHostOption& o : options) {
    std::string out = "{ ";
    append_js_string_member(out, "id", o.id, true);
    append_js_string_member(out, "label", o.label, false);
    append_js_string_member(out, "note", o.note, false);
    append_js_string_member(out, "connectBase", o.connect_base, false);
    append_js_string_member(out, "viewerBase", o.viewer_base, false);
    append_js_string_member(out, "viewerHttpsBase", o.viewer_https_base, false);
    append_js_string_member(out, "obsBase", o.obs_base, false);
    append_js_string_member(out, "obsHttpsBase", o.obs_https_base, false);
    append_js_string_member(out, "dashboardUrl", o.dashboard_url, false);
    append_js_string_member(out, "dashboardHttpsUrl", o.dashboard_https_url, false);
    append_js_string_member(out, "certUrl", o.cert_url, false);
    out += " }";
    literals.push_back(std::move(out));
  }
  return literals;
}

// An empty span gives "[]", which is still a valid array.
std::string host_options_script(std::span<const DashboardHostOption> options) {
  std::string out = "[";
  bool first = true;
  for (std::string& literal : host_option_literals(options)) {
    if (!first) out += ", ";
    first = false;
    out += literal;
  }
  out += "]";
  return out;
}

}  // namespace velto::dashboard
