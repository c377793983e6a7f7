/*
 * Splits query strings into decoded pairs and picks out the names each route knows. Both readers
 * ignore unknown names and refuse a known name that occurs twice; the QR reader also insists on
 * its one field.
 */
#include "records/page_query.hpp"

#include <array>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace velto::records {
namespace {

// Form encoding: "+" is a space; undecodable bytes become U+FFFD.
std::string form_decode(std::string_view s) { return utf8_lossy(percent_decode(s, Plus::space)); }

// Leaves position and key path unset, as neither has a meaning for a query string.
json::ReadError query_error(std::string message) {
  return json::ReadError{json::ErrorKind::data, std::move(message), std::nullopt, {}};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    // Splitting at the first "=" and before decoding keeps later signs in the value: "a=b=c" gives
    // "a" and "b=c", and an encoded "%26" cannot split a pair.
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(form_decode(name), form_decode(value));
  }
  return pairs;
}

std::expected<PageQuery, json::ReadError> read_page_query(std::string_view query) {
  PageQuery out;
  const std::array<std::pair<std::string_view, std::optional<std::string> PageQuery::*>, 4> fields{{
      {"lang", &PageQuery::lang},
      {"embed", &PageQuery::embed},
      {"receiver", &PageQuery::receiver},
      {"source", &PageQuery::source},
  }};
  for (auto& [name, value] : decode_form_urlencoded(query)) {
    for (const auto& [key, member] : fields) {
      if (name != key) continue;
      // Presence is tested, not content, so "lang=&lang=de" is refused too.
      if (out.*member) return std::unexpected(query_error("duplicate field `" + name + "`"));
      out.*member = std::move(value);
    }
  }
  return out;
}

std::expected<QrQuery, json::ReadError> read_qr_query(std::string_view query) {
  std::optional<std::string> value;
  for (auto& [name, text] : decode_form_urlencoded(query)) {
    if (name != "value") continue;
    if (value) return std::unexpected(query_error("duplicate field `value`"));
    value = std::move(text);
  }
  // "value=" passes with an empty text; only a missing name fails.
  if (!value) return std::unexpected(query_error("missing field `value`"));
  return QrQuery{std::move(*value)};
}

}  // namespace velto::records
