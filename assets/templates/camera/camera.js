// ---------------------------------------------------------------------------
// Camera and microphone
// ---------------------------------------------------------------------------

function videoConstraints(resolution = resolutionSelect.value, frameRate = lastAppliedDesiredFrameRate, exact = false) {
  const constraints = {};
  const chosenDevice = cameraDeviceSelect.value;
  if (chosenDevice) {
    constraints.deviceId = { exact: chosenDevice };
  } else if (cameraModeSelect.value !== "auto") {
    constraints.facingMode = { ideal: cameraModeSelect.value };
  }
  const size = resolution !== "auto" ? parseResolution(resolution) : null;
  if (size) {
    constraints.width = exact ? { exact: size.width } : { ideal: size.width };
    constraints.height = exact ? { exact: size.height } : { ideal: size.height };
  }
  const rate = Number(frameRate);
  if (frameRate !== "auto" && frameRate !== "" && Number.isFinite(rate) && rate > 0) {
    constraints.frameRate = exact ? { exact: rate } : { ideal: rate };
  }
  if (maximumCaptureResolution) {
    constraints.width = { ...(constraints.width || {}), max: maximumCaptureResolution.width };
    constraints.height = { ...(constraints.height || {}), max: maximumCaptureResolution.height };
  }
  return Object.keys(constraints).length > 0 ? constraints : true;
}

function microphoneConstraints() {
  return { audio: { autoGainControl: false }, video: false };
}

async function openCamera() {
  const microphoneWanted = microphoneDesiredEnabled;
  reportClientEvent("camera-permission-requested");
  let cameraStream;
  try {
    cameraStream = await navigator.mediaDevices.getUserMedia({ video: videoConstraints(), audio: false });
  } catch (error) {
    reportClientEvent("camera-permission-failed", errorNameAndMessage(error));
    // Refused, held by another app, or no camera that fits: another camera
    // or size may open where this one did not.
    if (error && typeof error === "object") {
      error.cameraSide = true;
    }
    throw error;
  }
  reportClientEvent("camera-permission-granted");

  reportClientEvent("microphone-permission-requested");
  let newMicrophone = null;
  try {
    newMicrophone = await navigator.mediaDevices.getUserMedia(microphoneConstraints());
    reportClientEvent("microphone-permission-granted");
  } catch (error) {
    reportClientEvent("microphone-permission-failed", errorNameAndMessage(error));
  }

  const previousCamera = stream;
  const previousMicrophone = microphoneStream;
  stream = cameraStream;
  if (newMicrophone && microphoneWanted && firstAudioTrack(newMicrophone)) {
    microphoneStream = newMicrophone;
  } else {
    stopTracks(newMicrophone);
    microphoneStream = null;
  }
  microphoneEnabled = Boolean(microphoneStream);
  microphoneCheckbox.checked = microphoneEnabled;

  previewVideo.srcObject = stream;
  previewVideo.play().catch(() => {});
  watchStream(stream);

  await refreshDevices();
  await updateActualInfo();
  await refreshVideoTrack();
  await replaceAudioTrack(firstAudioTrack(microphoneStream));

  if (previousMicrophone !== microphoneStream) {
    stopTracks(previousMicrophone);
  }
  if (previousCamera !== stream) {
    stopTracks(previousCamera);
  }
}

async function refreshDevices() {
  const remembered = cameraDeviceSelect.value;
  const devices = await navigator.mediaDevices.enumerateDevices();
  const automatic = document.createElement("option");
  automatic.value = "";
  automatic.textContent = labels.auto;
  const options = [automatic];
  let position = 0;
  for (const device of devices) {
    if (device.kind !== "videoinput") {
      continue;
    }
    position += 1;
    const option = document.createElement("option");
    option.value = device.deviceId;
    option.textContent = device.label || `${labels.cameraFallback} ${position}`;
    options.push(option);
  }
  cameraDeviceSelect.replaceChildren(...options);
  cameraDeviceSelect.value = options.some((option) => option.value === remembered) ? remembered : "";
}

async function toggleMicrophone() {
  if (microphoneEnabled) {
    microphoneEnabled = false;
    await replaceAudioTrack(null);
    stopTracks(microphoneStream);
    microphoneStream = null;
    microphoneCheckbox.checked = false;
    return;
  }
  const newMicrophone = await navigator.mediaDevices.getUserMedia(microphoneConstraints());
  microphoneStream = newMicrophone;
  await replaceAudioTrack(firstAudioTrack(newMicrophone));
  microphoneEnabled = Boolean(firstAudioTrack(newMicrophone));
  microphoneCheckbox.checked = microphoneEnabled;
}

async function setMicrophoneEnabled(enabled) {
  if (enabled !== microphoneEnabled) {
    await toggleMicrophone();
    await updateActualInfo();
  }
}

async function onMicrophoneCheckboxChange() {
  const enabled = microphoneCheckbox.checked;
  // The camera did not open: the choice is kept for the next start, which
  // reads it back; nothing is opened now.
  if (startOutcome === "camera-failed" && !senderStopped) {
    try {
      await postJson(settingsUrl(), { microphone_enabled: enabled });
      microphoneDesiredEnabled = enabled;
    } catch (error) {
      console.error("Microphone setting failed:", error);
      microphoneCheckbox.checked = !enabled;
    }
    return;
  }
  if (senderStopped || startOutcome === "failed" || startOutcome === "retrying") {
    microphoneCheckbox.checked = microphoneEnabled;
    return;
  }
  try {
    // Only the one key: the server merges it, so a change the PC makes at the
    // same moment is not overwritten with an older copy.
    await postJson(settingsUrl(), { microphone_enabled: enabled });
    microphoneDesiredEnabled = enabled;
    await setMicrophoneEnabled(enabled);
  } catch (error) {
    setStatus(`${labels.senderFailed}: ${failureText(error)}`);
  }
}

// ---------------------------------------------------------------------------
// Camera recovery
// ---------------------------------------------------------------------------

function watchStream(watched) {
  const track = firstVideoTrack(watched);
  if (!track) {
    return;
  }
  const stillCurrent = () => stream === watched && firstVideoTrack(stream) === track;
  track.addEventListener("ended", () => {
    if (stillCurrent()) {
      requestCameraRecovery("track-ended");
    }
  });
  track.addEventListener("mute", () => {
    if (stillCurrent()) {
      requestCameraRecovery("track-muted");
    }
  });
}

function onPreviewInterrupted(event) {
  if (!stream) {
    return;
  }
  reportClientEvent(`camera-preview-${event.type}`);
  previewVideo.play().catch(() => requestCameraRecovery(`preview-${event.type}`));
}

function requestCameraRecovery(reason) {
  reportClientEvent("camera-recovery-requested", reason);
  if (cameraRecoveryInFlight || cameraRecoveryTimer !== null) {
    return;
  }
  cameraRecoveryTimer = setTimeout(() => {
    cameraRecoveryTimer = null;
    recoverCamera(reason).catch((error) => {
      reportClientEvent("camera-recovery-failed", `${reason}: ${errorMessage(error)}`);
    });
  }, 400);
}

// A phone that stopped sending (its pairing gone) keeps the camera it has;
// nothing opens another as if it still sent.
async function recoverCamera(reason) {
  if (cameraRecoveryInFlight || senderStopped) {
    return;
  }
  cameraRecoveryInFlight = true;
  try {
    reportClientEvent("camera-recovery-started", reason);
    await openCamera();
    await applyVisualFiltersReportingFailure();
    await publishCapabilities();
    await syncReceivers();
    reportClientEvent("camera-recovery-complete", reason);
  } finally {
    cameraRecoveryInFlight = false;
  }
}

// ---------------------------------------------------------------------------
// Page buttons
// ---------------------------------------------------------------------------

function hideControls() {
  controlsPanel.hidden = true;
  showControlsButton.hidden = false;
  document.body.classList.add("controls-hidden");
}

function showControls() {
  controlsPanel.hidden = false;
  showControlsButton.hidden = true;
  document.body.classList.remove("controls-hidden");
}

function toggleFullscreen() {
  const target = requiresCompositedStream() && filteredStream ? fullscreenPreview : previewVideo;
  if (target.webkitDisplayingFullscreen) {
    target.webkitExitFullscreen();
  } else if (document.fullscreenElement || document.webkitFullscreenElement) {
    if (typeof document.exitFullscreen === "function") {
      document.exitFullscreen().catch((error) => console.error(error));
    } else {
      document.webkitExitFullscreen();
    }
  } else if (typeof target.webkitEnterFullscreen === "function") {
    target.webkitEnterFullscreen();
  } else if (typeof target.requestFullscreen === "function") {
    target.requestFullscreen().catch((error) => console.error(error));
  } else if (typeof target.webkitRequestFullscreen === "function") {
    target.webkitRequestFullscreen();
  } else {
    setStatus(`${labels.senderFailed}: ${labels.fullscreenUnsupported}`);
  }
}
