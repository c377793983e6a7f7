// Page texts: one table per page, one row per text with its English and
// Japanese form, rows in the order of the page's id enumeration.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "pages/toolkit.hpp"

namespace velto::pages {

template <class Id>
struct TextRow {
  Id id;
  std::string_view english;
  std::string_view japanese;
};

// For a static_assert beside each table: row i holds the id i.
template <class Id, std::size_t N>
constexpr bool rows_in_order(const std::array<TextRow<Id>, N>& rows) {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].id) != i) return false;
  }
  return true;
}

template <class Id, std::size_t N>
constexpr std::string_view pick(const std::array<TextRow<Id>, N>& rows, Id id, Language language) {
  const auto& row = rows[static_cast<std::size_t>(id)];
  return language == Language::japanese ? row.japanese : row.english;
}

// Every text of a table HTML-escaped once per language, for pages whose
// texts go into HTML as they are.
template <class Id, std::size_t N>
class EscapedTexts {
 public:
  explicit EscapedTexts(const std::array<TextRow<Id>, N>& rows) {
    for (std::size_t i = 0; i < N; ++i) {
      english_[i] = escape_html(rows[i].english);
      japanese_[i] = escape_html(rows[i].japanese);
    }
  }
  std::string_view operator()(Id id, Language language) const {
    const auto& set = language == Language::japanese ? japanese_ : english_;
    return set[static_cast<std::size_t>(id)];
  }

 private:
  std::array<std::string, N> english_;
  std::array<std::string, N> japanese_;
};

// Texts that several pages (and the dashboard) show.
enum class SharedText { connect_title, camera, screen_sharing, already_connected, target_pc_label, source_label, count };

inline constexpr std::array<TextRow<SharedText>, static_cast<std::size_t>(SharedText::count)> shared_texts{{
    {SharedText::connect_title, "Connect", "接続"},
    {SharedText::camera, "Camera", "カメラ"},
    {SharedText::screen_sharing, "Screen sharing", "画面共有"},
    {SharedText::already_connected, "This source is already connected on another device.",
     "この送信元は別のデバイスで接続済みです。"},
    {SharedText::target_pc_label, "Target PC", "接続先PC"},
    {SharedText::source_label, "Source", "送信元"},
}};
static_assert(rows_in_order(shared_texts));

// Words for a request the server refused or asked to repeat later, on the
// phone and receiver pages; their scripts fill "{seconds}" and "{status}".
// `id_too_long` is for a source no claim can take (its id is longer than a
// claim accepts), so no phone can ever pair it.
enum class RefusalText { busy_wait, busy, too_large, too_many_sources, server_error, refused, id_too_long, count };

inline constexpr std::array<TextRow<RefusalText>, static_cast<std::size_t>(RefusalText::count)> refusal_texts{{
    {RefusalText::busy_wait, "Velto is busy. Trying again in {seconds} s.",
     "Veltoが混み合っています。{seconds}秒後にもう一度試します。"},
    {RefusalText::busy, "Velto is busy. Try again in a moment.",
     "Veltoが混み合っています。しばらくしてからもう一度お試しください。"},
    {RefusalText::too_large, "The request was too large for Velto.", "要求が大きすぎるため、Veltoが受け付けませんでした。"},
    {RefusalText::too_many_sources, "Velto cannot pair more sources. Reset the pairing of an unused source on the PC.",
     "Veltoはこれ以上の送信元をペアリングできません。PCで使っていない送信元のペアリングをリセットしてください。"},
    {RefusalText::server_error, "Velto could not carry out the request. See velto.log on the PC.",
     "Veltoが要求を処理できませんでした。PCのvelto.logを確認してください。"},
    {RefusalText::refused, "Velto refused the request ({status}).", "Veltoが要求を受け付けませんでした ({status})。"},
    {RefusalText::id_too_long, "This source's id is too long to pair. Give the source a shorter id on the PC.",
     "この送信元のIDは長すぎるためペアリングできません。PCで送信元に短いIDを付けてください。"},
}};
static_assert(rows_in_order(refusal_texts));

// The refusal words of one language, each escaped for a script string, in
// the order of `RefusalText` (the pages put them into their `labels`).
struct RefusalScriptTexts {
  std::array<std::string, refusal_texts.size()> js;
  std::string_view operator()(RefusalText which) const { return js[static_cast<std::size_t>(which)]; }
};
const RefusalScriptTexts& refusal_script_texts(Language language);

}  // namespace velto::pages
