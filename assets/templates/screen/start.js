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
// The source is claimed as the page loads, so that the sound buttons work
// before sharing and Start can open the screen picker at once, while the
// click still counts as the user's. A server that does not answer (or
// fails) is tried again every 2 s; a refusal stays said until a button is
// pressed.
function claimOnLoad() {
  checkAccess().catch((error) => {
    if (displayStream || starting) {
      return;
    }
    setStatus(failureText(error));
    if (error && (error.unreachable || error.retryable)) {
      setTimeout(claimOnLoad, 2000);
    }
  });
}
if (sharingSupported) {
  claimOnLoad();
}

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
