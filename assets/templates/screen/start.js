// ---------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------

updateControls();
startButton.addEventListener("click", () => {
  start();
});
stopButton.addEventListener("click", stop);
microphoneButton.addEventListener("click", () => {
  toggleStoredSetting("microphone_enabled", microphoneEnabled);
});
systemAudioButton.addEventListener("click", () => {
  toggleStoredSetting("system_audio_enabled", systemAudioEnabled);
});
setInterval(() => {
  sync().catch((error) => console.error("Screen pass failed:", error));
  pollSettings().catch((error) => console.error("Screen settings poll failed:", error));
  publishMetadata().catch((error) => console.error("Screen metadata failed:", error));
}, 1000);
