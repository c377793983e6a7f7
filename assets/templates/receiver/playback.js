// ---------------------------------------------------------------------------
// Sound
// ---------------------------------------------------------------------------

function postToParent(message) {
  if (framed) {
    // Only a parent of this page's own origin may hear from it.
    window.parent.postMessage(message, window.location.origin);
  }
}

function updateAudioButton() {
  if (audioButton) {
    audioButton.hidden = obsMode || framed;
    audioButton.textContent = audioEnabled ? "音量: ON" : "音量: OFF";
    audioButton.classList.toggle("is-on", audioEnabled);
    audioButton.classList.toggle("is-off", !audioEnabled);
  }
  postToParent({ type: "velto-audio-state", enabled: audioEnabled });
}

function toggleAudio() {
  audioEnabled = !audioEnabled;
  video.muted = true;
  video
    .play()
    .then(() => {
      if (audioEnabled) {
        video.muted = false;
      }
    })
    .catch((error) => postEvent(`audio play failed: ${errorMessage(error)}`));
  updateAudioButton();
}

function startPlayback(kind) {
  if (playbackRequested) {
    return;
  }
  playbackRequested = true;
  video
    .play()
    .then(() => {
      if (obsMode || audioEnabled) {
        video.muted = false;
      }
    })
    .catch((error) => {
      playbackRequested = false;
      postEvent(`${kind} play failed: ${errorMessage(error)}`);
    });
}

// ---------------------------------------------------------------------------
// Display transform
// ---------------------------------------------------------------------------

const displayChoices = {
  rotate: ["0", "90", "180", "270"],
  mirror: ["none", "h", "v"],
  fit: ["contain", "real"],
};
const displaySelects = { rotate: rotateSelect, mirror: mirrorSelect, fit: fitSelect };
// The settings last received from the dashboard; they stay the page's
// settings until the next message, whatever resizes come in between.
let messageDisplaySettings = null;
let displayFrameRequest = null;

function queryDisplaySettings() {
  const query = new URLSearchParams(window.location.search);
  return {
    rotate: query.get("rotate") || "0",
    mirror: query.get("mirror") || "none",
    fit: query.get("fit") || "contain",
  };
}

function validChoice(name, value) {
  return displayChoices[name].includes(String(value)) ? String(value) : displayChoices[name][0];
}

// Without settings: those the dashboard sent last, else the page address's.
function applyDisplayTransform(settings) {
  const given = settings || messageDisplaySettings || queryDisplaySettings();
  const current = {};
  for (const name of Object.keys(displayChoices)) {
    const select = displaySelects[name];
    const value = given[name];
    if (select && value !== undefined && value !== null && displayChoices[name].includes(String(value))) {
      select.value = String(value);
    }
    current[name] = validChoice(name, select ? select.value : value);
  }
  const align = given.align === "left" || given.align === "top" ? given.align : "center";

  video.style.justifySelf = "center";
  video.style.alignSelf = "center";
  video.style.margin = "auto";
  if (align === "left") {
    video.style.objectPosition = "left center";
  } else if (align === "top") {
    video.style.objectPosition = "center top";
  } else {
    video.style.objectPosition = "center";
  }

  const width = video.videoWidth;
  const height = video.videoHeight;
  const rotated = current.rotate === "90" || current.rotate === "270";
  const parent = video.parentElement;
  if (current.fit === "real") {
    video.style.width = width ? `${width}px` : "auto";
    video.style.height = height ? `${height}px` : "auto";
    video.style.objectFit = "contain";
  } else if (width && height && parent) {
    if (parent.clientWidth > 0 && parent.clientHeight > 0) {
      const turnedWidth = rotated ? height : width;
      const turnedHeight = rotated ? width : height;
      const scale = Math.min(parent.clientWidth / turnedWidth, parent.clientHeight / turnedHeight);
      video.style.width = `${width * scale}px`;
      video.style.height = `${height * scale}px`;
    }
    video.style.objectFit = "contain";
  } else {
    video.style.width = "100%";
    video.style.height = "100%";
    video.style.objectFit = "contain";
  }

  const scaleX = current.mirror === "h" ? -1 : 1;
  const scaleY = current.mirror === "v" ? -1 : 1;
  video.style.transform = `rotate(${current.rotate}deg) scale(${scaleX}, ${scaleY})`;
  video.style.aspectRatio = width && height ? `${width} / ${height}` : "";
}

function requestDisplayTransform() {
  if (displayFrameRequest !== null) {
    cancelAnimationFrame(displayFrameRequest);
  }
  displayFrameRequest = requestAnimationFrame(() => {
    displayFrameRequest = null;
    applyDisplayTransform();
  });
}

// ---------------------------------------------------------------------------
// OBS reveal and reload
// ---------------------------------------------------------------------------

function cancelObsReveal() {
  if (obsVideoStabilizeTimer !== null) {
    clearTimeout(obsVideoStabilizeTimer);
    obsVideoStabilizeTimer = null;
  }
}

// OBS shows the video only after its size has held still for 500 ms, so a
// resolution change does not flash a half-scaled picture on air.
function revealObsVideo() {
  if (obsVideoVisible) {
    applyDisplayTransform();
    video.style.visibility = "visible";
    markConnected(true);
    return;
  }
  cancelObsReveal();
  obsVideoVisible = false;
  markConnected(false);
  video.style.visibility = "hidden";
  obsVideoStabilizeTimer = setTimeout(() => {
    obsVideoStabilizeTimer = null;
    applyDisplayTransform();
    video.style.visibility = "visible";
    obsVideoVisible = true;
    markConnected(true);
  }, 500);
}

function sessionGet(key) {
  try {
    return window.sessionStorage.getItem(key);
  } catch {
    return null;
  }
}

function sessionSet(key, value) {
  try {
    window.sessionStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function sessionRemove(key) {
  try {
    window.sessionStorage.removeItem(key);
  } catch {
    // Nothing stored, nothing to forget.
  }
}

// Reloads the OBS page once between two successful answers; true when the
// page is going away.
function reloadObsOnce() {
  if (sessionGet(obsReloadKey) === "1" || !sessionSet(obsReloadKey, "1")) {
    return false;
  }
  window.location.reload();
  return true;
}
