// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

postEvent(`page loaded (obs-overlay-check): ${addressWithoutKey()}`);
window.addEventListener("message", onWindowMessage);
if (audioButton) {
  audioButton.addEventListener("click", toggleAudio);
}
video.muted = true;
updateAudioButton();
video.addEventListener("loadedmetadata", onVideoSize);
video.addEventListener("resize", onVideoSize);

// Without WebRTC nothing can be received: said once, and no pass runs. The
// stream details and the resolution request need no WebRTC and go on.
const webrtcAvailable = typeof window.RTCPeerConnection === "function";
if (webrtcAvailable) {
  setInterval(startPass, 1000);
} else {
  postEvent("webrtc unavailable");
  setStatus(labels.webrtcUnavailable);
  if (fullViewer) {
    setInterval(runStreamDetailsRefresh, 1000);
  }
}

if (!obsMode) {
  const url = new URL(window.location.href);
  if (url.searchParams.get("receiver") !== receiverId) {
    url.searchParams.set("receiver", receiverId);
    window.history.replaceState(window.history.state, "", `${url.pathname}${url.search}${url.hash}`);
  }
}

if (fullViewer) {
  setupViewerControls();
}
applyDisplayTransform();

window.addEventListener("resize", requestDisplayTransform);
window.addEventListener("orientationchange", requestDisplayTransform);
if (window.visualViewport) {
  window.visualViewport.addEventListener("resize", requestDisplayTransform);
}
if (typeof ResizeObserver === "function" && video.parentElement) {
  new ResizeObserver(requestDisplayTransform).observe(video.parentElement);
}

if (webrtcAvailable) {
  startPass();
} else if (fullViewer) {
  runStreamDetailsRefresh();
}
