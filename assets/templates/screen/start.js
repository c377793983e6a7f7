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
// While sharing: the server gone is said (and "Sharing" again once a pass
// goes through); a refused owner credential ends the sharing, since only a
// reload claims the source again.
let serverUnreachable = false;
function sharingWorkFailed(what, error) {
  console.error(what, error);
  if (!displayStream) {
    return;
  }
  if (error && error.status === 401) {
    stop();
    setStatus(labels.unpaired);
  } else if (error && error.unreachable) {
    serverUnreachable = true;
    setStatus(labels.serverUnavailable);
  }
}
setInterval(() => {
  sync()
    .then(() => {
      if (serverUnreachable && displayStream) {
        serverUnreachable = false;
        setStatus("Sharing");
      }
    })
    .catch((error) => sharingWorkFailed("Screen pass failed:", error));
  pollSettings().catch((error) => sharingWorkFailed("Screen settings poll failed:", error));
  publishMetadata().catch((error) => sharingWorkFailed("Screen metadata failed:", error));
}, 1000);
