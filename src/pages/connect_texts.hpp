// Texts of the connect page.
#pragma once

#include <array>

#include "pages/texts.hpp"

namespace velto::pages {

// The values serve as row positions in connect_texts, with count last as the number of rows. Add a
// text here and in the table at the same position.
enum class ConnectText {
  prompt,
  camera_description,
  screen_description,
  camera_unsupported,
  screen_unsupported,
  all_unsupported,
  server_unavailable,
  count
};

// Key, English, Japanese. The array length comes from ConnectText::count, so one row too many does
// not compile.
inline constexpr std::array<TextRow<ConnectText>, static_cast<std::size_t>(ConnectText::count)> connect_texts{{
    {ConnectText::prompt, "Choose what to send", "送信する内容を選択"},
    {ConnectText::camera_description, "Send this device's camera video.", "端末のカメラ映像を送信します。"},
    {ConnectText::screen_description, "Send this device's screen.", "端末の画面を送信します。"},
    {ConnectText::camera_unsupported, "Camera sending is not supported on this device.",
     "このデバイスではカメラ送信に対応していません。"},
    {ConnectText::screen_unsupported, "Screen sharing is not supported on this device.",
     "このデバイスでは画面共有に対応していません。"},
    {ConnectText::all_unsupported, "Sending is not available on this device.",
     "このデバイスでは送信機能を利用できません。"},
    {ConnectText::server_unavailable, "Velto server is temporarily unavailable.", "Veltoサーバーに一時的に接続できません。"},
}};
// Stops the build when a row is out of step with its enumerator.
static_assert(rows_in_order(connect_texts));

}  // namespace velto::pages
