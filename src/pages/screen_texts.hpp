// Texts of the screen sender page's script. The access-denied text is the
// shared one; the page's own status words are the same in both languages
// and live in the script.
#pragma once

#include <array>

#include "pages/texts.hpp"

namespace velto::pages {

enum class ScreenText { start, stop, mic_on, mic_off, unsupported, server_unavailable, unpaired, microphone_refused, count };

inline constexpr std::array<TextRow<ScreenText>, static_cast<std::size_t>(ScreenText::count)> screen_texts{{
    {ScreenText::start, "Start screen sharing", "画面共有を開始"},
    {ScreenText::stop, "Stop screen sharing", "画面共有を停止"},
    {ScreenText::mic_on, "Mic: ON", "マイク: ON"},
    {ScreenText::mic_off, "Mic: OFF", "マイク: OFF"},
    {ScreenText::unsupported, "Screen sharing is not available in this browser.", "このブラウザでは画面共有を利用できません。"},
    {ScreenText::server_unavailable, "Velto server is temporarily unavailable.", "Veltoサーバーに一時的に接続できません。"},
    {ScreenText::unpaired, "This device is no longer paired with this source. Reload the page to pair it again.",
     "この端末とこの送信元のペアリングは解除されました。再度ペアリングするにはページを再読み込みしてください。"},
    {ScreenText::microphone_refused, "Sharing without microphone sound: the microphone was refused.",
     "マイクが許可されなかったため、マイクの音声なしで共有しています。"},
}};
static_assert(rows_in_order(screen_texts));

}  // namespace velto::pages
