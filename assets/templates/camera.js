"use strict";

// The camera sender's texts and identity, filled in by the server. The
// sender itself (access, camera, peers, effects) builds on these names.
const deviceId = "__DEVICE_ID__";
const texts = {
  auto: "__AUTO__",
  actualPrefix: "__ACTUAL_PREFIX__",
  noCameraTrack: "__NO_CAMERA_TRACK__",
  waitingReceivers: "__WAITING_RECEIVERS__",
  applyingSettings: "__APPLYING_SETTINGS__",
  settingsApplied: "__SETTINGS_APPLIED__",
  settingsFailed: "__SETTINGS_FAILED__",
  senderFailed: "__SENDER_FAILED__",
  accessDenied: "__ACCESS_DENIED__",
  offerSent: "__OFFER_SENT__",
  connectingTo: "__CONNECTING_TO__",
  cameraFallback: "__CAMERA_FALLBACK__",
  unknownCamera: "__UNKNOWN_CAMERA__",
};

const controlsPanel = document.getElementById("controls");
document.getElementById("show-controls").addEventListener("click", () => {
  controlsPanel.hidden = false;
});
document.getElementById("toggle-controls").addEventListener("click", () => {
  controlsPanel.hidden = true;
});
window.veltoCameraPage = { deviceId, texts };
