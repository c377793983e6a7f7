/*
 * Tells the two profile layouts apart and reads and writes them. A caller with a parsed document
 * asks for the layout first, then moves the document into the matching reader.
 */
#include "records/profiles.hpp"

#include "records/json_forms.hpp"

namespace velto::records {

bool is_current_profile_layout(const json::Value& document) {
  const json::Value* profiles = document.find("profiles");
  // The emptiness test must precede front(), which needs an element. A document with an empty
  // "profiles" therefore counts as the older layout, even if it has a version.
  if (!profiles || !profiles->is_array() || profiles->as_array().empty()) return false;
  const json::Value& first = profiles->as_array().front();
  return first.find("cameras") != nullptr;
}

std::expected<ProfileDocument, json::ReadError> read_profile_document_value(json::Value document) {
  return json::read_json_value<ProfileDocument>(std::move(document));
}

std::expected<LegacyDocument, json::ReadError> read_legacy_document_value(json::Value document) {
  return json::read_json_value<LegacyDocument>(std::move(document));
}

std::expected<CameraProfileSet, json::ReadError> parse_camera_profile_set_body(std::string_view body) {
  return json::read_json_body<CameraProfileSet>(body);
}

std::string write_profile_document_pretty(const ProfileDocument& document) {
  return json::write_json_pretty(document);
}

std::string write_profile_document_compact(const ProfileDocument& document) {
  return json::write_json_compact(document);
}

}  // namespace velto::records
