// ---------------------------------------------------------------------------
// Live viewers and their window messages
// ---------------------------------------------------------------------------

function receiverSuffix() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") {
    return window.crypto.randomUUID();
  }
  return `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

const receiverIds = {};

// One id per frame for the browser tab, so that a reload shows the relay
// the same viewer again.
function storedReceiverId(key, prefix, accepted) {
  if (receiverIds[key]) {
    return receiverIds[key];
  }
  let stored = null;
  try {
    stored = window.sessionStorage.getItem(key);
  } catch {
    stored = null;
  }
  if (!stored || !accepted.test(stored)) {
    stored = `${prefix}${receiverSuffix()}`;
    try {
      window.sessionStorage.setItem(key, stored);
    } catch {
      // Without storage the id lasts as long as the page.
    }
  }
  receiverIds[key] = stored;
  return stored;
}

function dashboardViewerReceiverId() {
  return storedReceiverId("velto-dashboard-viewer-receiver", "viewer-dashboard-", /^viewer-[A-Za-z0-9_-]+$/);
}

function dashboardScreenViewerReceiverId() {
  return storedReceiverId(
    "velto-dashboard-screen-receiver",
    "viewer-screen-dashboard-",
    /^viewer-screen-[A-Za-z0-9_-]+$/,
  );
}

function sameOriginViewerUrl(deviceId, source = "camera") {
  return `${window.location.origin}/viewer/${encodeURIComponent(deviceId)}/${source}`;
}

function viewerFrameUrl(address, receiverId = dashboardViewerReceiverId()) {
  return `${localizedUrl(address)}&embed=1&receiver=${encodeURIComponent(receiverId)}`;
}

function syncViewerFrame() {
  const panel = document.querySelector('[data-camera-view-panel="viewer"]');
  if (!panel || !dashboardViewer) {
    return;
  }
  if (panel.hidden) {
    // The viewer page unloads and stops polling while its view is hidden.
    if (dashboardViewer.hasAttribute("src")) {
      dashboardViewer.removeAttribute("src");
    }
    return;
  }
  const pending = dashboardViewer.dataset.src;
  if (pending && pending !== dashboardViewer.getAttribute("src")) {
    dashboardViewer.src = pending;
  } else {
    sendDisplaySettingsToViewer();
  }
}

function reloadViewerFrame(frame) {
  const current = frame ? frame.getAttribute("src") : null;
  if (!current) {
    return;
  }
  const url = new URL(current, window.location.href);
  url.searchParams.set("reset", String(Date.now()));
  frame.dataset.src = url.href;
  frame.src = url.href;
}

// Messages go to this page's own origin only: the frames show our own viewer.
function postToFrame(frame, message) {
  if (frame && frame.getAttribute("src") && frame.contentWindow) {
    frame.contentWindow.postMessage(message, window.location.origin);
  }
}

function sendDisplaySettingsToViewer() {
  postToFrame(dashboardViewer, { type: "velto-display-settings", settings: currentDisplaySettings() });
}

function sendScreenDisplaySettings() {
  const fit = screenFitSelect && screenFitSelect.value ? screenFitSelect.value : "contain";
  postToFrame(dashboardScreenViewer, {
    type: "velto-display-settings",
    settings: { rotate: "0", mirror: "none", fit, align: "center" },
  });
}

function onWindowMessage(event) {
  if (event.origin !== window.location.origin || !event.data || event.data.type !== "velto-audio-state") {
    return;
  }
  const enabled = Boolean(event.data.enabled);
  if (dashboardViewer && event.source === dashboardViewer.contentWindow) {
    updateAudioToggle(viewerAudioButton, enabled, viewerTexts.audio);
  } else if (dashboardScreenViewer && event.source === dashboardScreenViewer.contentWindow) {
    updateAudioToggle(screenAudioButton, enabled, viewerTexts.audio);
  }
}

async function toggleStageFullscreen(stage) {
  if (!stage) {
    return;
  }
  try {
    if (document.fullscreenElement === stage) {
      await document.exitFullscreen();
    } else {
      await stage.requestFullscreen();
    }
  } catch {
    // Refused by the browser: the page stays as it was.
  }
}

function updateFullscreenToggle(button, active) {
  if (!button) {
    return;
  }
  const label = active ? viewerTexts.exitFullscreen : viewerTexts.fullscreen;
  button.setAttribute("aria-pressed", active ? "true" : "false");
  button.setAttribute("aria-label", label);
  button.title = label;
  const expand = button.querySelector(".icon-expand");
  const compress = button.querySelector(".icon-compress");
  if (expand) {
    expand.toggleAttribute("hidden", active);
  }
  if (compress) {
    compress.toggleAttribute("hidden", !active);
  }
  const text = button.querySelector(".sr-only");
  if (text) {
    text.textContent = label;
  }
}

function updateFullscreenToggles() {
  updateFullscreenToggle(viewerFullscreenButton, Boolean(viewerStage) && document.fullscreenElement === viewerStage);
  updateFullscreenToggle(screenFullscreenButton, Boolean(screenStage) && document.fullscreenElement === screenStage);
}

function updateAudioToggle(button, enabled, label, unavailable = false) {
  if (!button) {
    return;
  }
  let state = viewerTexts.off;
  if (unavailable) {
    state = viewerTexts.unavailable;
  } else if (enabled) {
    state = viewerTexts.on;
  }
  const text = `${label}: ${state}`;
  button.setAttribute("aria-label", text);
  button.title = text;
  const inner = button.querySelector(".sr-only");
  if (inner) {
    inner.textContent = text;
  }
  button.classList.toggle("is-on", Boolean(enabled));
  button.classList.toggle("is-off", !enabled && !unavailable);
  button.classList.toggle("is-unavailable", Boolean(unavailable));
  button.disabled = Boolean(unavailable);
  button.setAttribute("aria-pressed", enabled ? "true" : "false");
}

let resizeFrameRequest = null;

function onWindowResize() {
  if (resizeFrameRequest !== null) {
    return;
  }
  resizeFrameRequest = window.requestAnimationFrame(() => {
    resizeFrameRequest = null;
    sendDisplaySettingsToViewer();
    sendScreenDisplaySettings();
  });
}
