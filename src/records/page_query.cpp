#include "records/page_query.hpp"

#include <array>

#include "common/utf8.hpp"

namespace velto::records {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" is a space; "%" and two hex digits is that byte; anything else stays.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

json::ReadError query_error(std::string message) {
  return json::ReadError{json::ErrorKind::data, std::move(message), std::nullopt, {}};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    pairs.emplace_back(percent_decode(name), percent_decode(value));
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
  if (!value) return std::unexpected(query_error("missing field `value`"));
  return QrQuery{std::move(*value)};
}

}  // namespace velto::records
