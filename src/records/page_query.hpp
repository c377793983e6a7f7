// The query strings of the page routes and of /qr, decoded by the
// application/x-www-form-urlencoded rules.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read_error.hpp"

namespace velto::records {

// Every field is absent when its name does not occur, present (maybe empty)
// when it does.
struct PageQuery {
  std::optional<std::string> lang;
  std::optional<std::string> embed;
  std::optional<std::string> receiver;
  std::optional<std::string> source;

  friend bool operator==(const PageQuery&, const PageQuery&) = default;
};

struct QrQuery {
  std::string value;

  friend bool operator==(const QrQuery&, const QrQuery&) = default;
};

// Splits a query string (the part after the first "?") into decoded name and
// value pairs; it never fails.
std::vector<std::pair<std::string, std::string>> decode_form_urlencoded(std::string_view query);

// Errors carry only a message ("duplicate field `lang`", "missing field `value`").
std::expected<PageQuery, json::ReadError> read_page_query(std::string_view query);
std::expected<QrQuery, json::ReadError> read_qr_query(std::string_view query);

}  // namespace velto::records
