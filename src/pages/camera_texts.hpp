// Texts of the camera sender page: those its script shows, then those of
// the page itself. "Camera" and the access-denied text are shared.
#pragma once

#include <array>

#include "pages/texts.hpp"

namespace velto::pages {

// The enumerators double as positions in camera_texts: auto_choice is 0, actual_prefix is 1, and
// so on. A new text therefore needs an enumerator before count and a row at the same place in the
// table below. Reordering one list without the other would break the pairing of key and text.
enum class CameraText {
  auto_choice,
  actual_prefix,
  no_camera_track,
  waiting_receivers,
  applying_settings,
  settings_applied,
  settings_failed,
  sender_failed,
  offer_sent,
  connecting_to,
  unknown_camera,
  microphone_label,
  hide_controls,
  controls,
  device_label,
  resolution_label,
  back,
  front,
  actual_waiting,
  waiting_permission,
  filter_label,
  filter_none,
  filter_blur,
  filter_image,
  filter_chroma,
  blur_strength,
  chroma_color,
  background_image,
  beauty_strength,
  background_image_note,
  fullscreen,
  // Not a text but the number of them, so it has to stay last. An enumerator placed after it would
  // lie outside the table, whose length is taken from this value.
  count
};

// A row holds the key, then the English text, then the Japanese one. The length is fixed by
// CameraText::count, so a surplus row does not compile. Both languages sit in the same row, so
// neither can be added without a place for the other.
inline constexpr std::array<TextRow<CameraText>, static_cast<std::size_t>(CameraText::count)> camera_texts{{
    {CameraText::auto_choice, "Auto", "自動"},
    {CameraText::actual_prefix, "Actual", "実際の取得値"},
    {CameraText::no_camera_track, "Actual: no camera track.", "実際の取得値: カメラトラックなし"},
    {CameraText::waiting_receivers, "Camera ready. Waiting for receivers.", "カメラ準備完了。受信側を待機しています。"},
    {CameraText::applying_settings, "Applying camera settings.", "カメラ設定を反映しています。"},
    {CameraText::settings_applied, "Camera settings applied.", "カメラ設定を反映しました。"},
    {CameraText::settings_failed, "Camera settings failed", "カメラ設定に失敗しました"},
    {CameraText::sender_failed, "Camera sender failed", "カメラ送信に失敗しました"},
    {CameraText::offer_sent, "Offer sent to", "Offer送信先:"},
    {CameraText::connecting_to, "Connecting to", "接続先:"},
    {CameraText::unknown_camera, "Unknown camera", "不明なカメラ"},
    {CameraText::microphone_label, "Enable microphone", "マイクを有効にする"},
    {CameraText::hide_controls, "Hide controls", "設定を隠す"},
    {CameraText::controls, "Controls", "設定"},
    {CameraText::device_label, "Device", "デバイス"},
    {CameraText::resolution_label, "Resolution", "解像度"},
    {CameraText::back, "Back", "背面"},
    {CameraText::front, "Front", "前面"},
    {CameraText::actual_waiting, "Actual: waiting for camera.", "実際の取得値: カメラ待機中"},
    {CameraText::waiting_permission, "Waiting for camera permission.", "カメラ権限を待機しています。"},
    {CameraText::filter_label, "Filter", "フィルター"},
    {CameraText::filter_none, "None", "なし"},
    {CameraText::filter_blur, "Blur background", "背景ぼかし"},
    {CameraText::filter_image, "Background image", "背景画像"},
    {CameraText::filter_chroma, "OBS color background", "OBS用単色背景"},
    {CameraText::blur_strength, "Blur strength", "ぼかし強度"},
    {CameraText::chroma_color, "OBS key color", "OBSキー色"},
    {CameraText::background_image, "Background image file", "背景画像ファイル"},
    {CameraText::beauty_strength, "Beauty", "美肌"},
    {CameraText::background_image_note,
     "Background images stay on this phone. Use only images you are allowed to use.",
     "背景画像はこのスマホだけに保存されます。利用権のある画像のみ使用してください。"},
    {CameraText::fullscreen, "Fullscreen", "全画面表示"},
}};
// Checks the row order while compiling, so a row moved away from its enumerator's position stops
// the build instead of showing a wrong text on the page.
static_assert(rows_in_order(camera_texts));

}  // namespace velto::pages
