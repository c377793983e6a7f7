/*
 * Turns the detected network adapters into JSON text for the dashboard's script. The list of
 * objects is built first, then written compactly, then passed through the escaping that the other
 * JSON of the page also uses.
 */
#include "dashboard/adapter_list.hpp"

#include "json/writer.hpp"

namespace velto::dashboard {

std::vector<json::Value> adapter_candidates_json(std::span<const network::AdapterCandidate> adapters) {
  std::vector<json::Value> list;
  list.reserve(adapters.size());
  for (const network::AdapterCandidate& a : adapters) {
    list.push_back(json::Value::object({
        {"id", a.id},
        {"network_id", a.network_id},
        {"name", a.name},
        {"ip", network::format_ipv4(a.ip)},
        {"netmask", network::format_ipv4(a.netmask)},
        {"kind", std::string(network::adapter_kind_text(a.kind))},
        {"traffic_bytes", a.traffic_bytes},
        {"wifi_sharing", a.wifi_sharing},
    }));
  }
  return list;
}

std::string script_safe_json(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    // The escape parses back to the same character; "a<b" grows from 3 characters to 8.
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

std::string adapter_list_script(std::span<const network::AdapterCandidate> adapters) {
  json::Writer writer(json::Style::compact);
  writer.value(json::Value(adapter_candidates_json(adapters)));
  // A failed write gives an empty array, so the script still receives a valid list.
  if (writer.error()) return "[]";
  return script_safe_json(std::move(writer).take());
}

}  // namespace velto::dashboard
