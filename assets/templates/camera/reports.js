// ---------------------------------------------------------------------------
// Camera reports and the PC's desired settings
// ---------------------------------------------------------------------------

function greatestCommonDivisor(a, b) {
  return b === 0 ? a : greatestCommonDivisor(b, a % b);
}

function aspectLabel(width, height) {
  if (!width || !height) {
    return "?";
  }
  const divisor = greatestCommonDivisor(width, height);
  return `${width / divisor}:${height / divisor}`;
}

function positiveOrNull(value) {
  return typeof value === "number" && value > 0 ? value : null;
}

function currentOrientation() {
  return window.matchMedia("(orientation: portrait)").matches ? "portrait" : "landscape";
}

async function updateActualInfo() {
  const track = firstVideoTrack(stream);
  if (!track) {
    actualElement.textContent = labels.noCameraTrack;
    return;
  }
  const settings = track.getSettings();
  const width = positiveOrNull(settings.width);
  const height = positiveOrNull(settings.height);
  const frameRate = positiveOrNull(settings.frameRate);
  const cameraLabel = track.label || labels.unknownCamera;
  const rate = frameRate ? `${Math.round(frameRate)}fps` : "fps ?";
  actualElement.textContent = `${labels.actualPrefix}: ${width || "?"}x${height || "?"} (${aspectLabel(width, height)}) ${rate} / ${cameraLabel}`;
  currentMetadata = {
    camera_label: cameraLabel,
    camera_mode: cameraModeSelect.value,
    device_id: cameraDeviceSelect.value,
    requested_resolution: resolutionSelect.value || "auto",
    actual_width: width,
    actual_height: height,
    actual_aspect_ratio: aspectLabel(width, height),
    frame_rate: frameRate,
    orientation: currentOrientation(),
    microphone_enabled: microphoneEnabled,
    system_audio_enabled: false,
    system_audio_available: false,
  };
  await postMetadata(currentMetadata);
}

// Its failure never stops the caller (a camera opening, a probe); it is
// the sender's repeating work all the same: a refused owner credential stops
// sending, as any other refusal of this phone does.
async function postMetadata(metadata) {
  try {
    await postJson(`/api/phone/${devicePath}/metadata`, metadata);
  } catch (error) {
    senderWorkFailed("Camera report failed:", error);
    return;
  }
  failureEnded("Camera report failed:");
}

function capabilityRanges(track) {
  if (!track || typeof track.getCapabilities !== "function") {
    return null;
  }
  const capabilities = track.getCapabilities() || {};
  const range = (name) => {
    const value = capabilities[name];
    return value && typeof value === "object" ? value : {};
  };
  const bound = (name, end) => positiveOrNull(range(name)[end]);
  return {
    width_min: bound("width", "min"),
    width_max: bound("width", "max"),
    height_min: bound("height", "min"),
    height_max: bound("height", "max"),
    frame_rate_min: bound("frameRate", "min"),
    frame_rate_max: bound("frameRate", "max"),
    zoom_min: bound("zoom", "min"),
    zoom_max: bound("zoom", "max"),
  };
}

async function publishCapabilities() {
  try {
    const devices = await navigator.mediaDevices.enumerateDevices();
    const cameras = devices
      .filter((device) => device.kind === "videoinput")
      .map((device, index) => ({
        device_id: device.deviceId,
        label: device.label || `${labels.cameraFallback} ${index + 1}`,
        kind: device.kind,
      }));
    const track = firstVideoTrack(stream);
    const settings = track ? track.getSettings() : {};
    await postJson(`/api/phone/${devicePath}/capabilities`, {
      cameras,
      active_device_id: settings.deviceId || cameraDeviceSelect.value || "",
      active_label: track ? track.label : "",
      ranges: capabilityRanges(track),
      resolution_results: measuredResults,
    });
  } catch (error) {
    console.error("Failed to post camera capabilities:", error);
  }
}

function rememberMeasuredResult(result) {
  measuredResults = measuredResults.filter((entry) => entry.requested !== result.requested);
  measuredResults.push(result);
  return result;
}

async function applyResolutionConstraint(value, frameRate = lastAppliedDesiredFrameRate) {
  const track = firstVideoTrack(stream);
  if (track && typeof track.applyConstraints === "function") {
    const constraints = videoConstraints(value, frameRate, true);
    await track.applyConstraints(constraints === true ? {} : constraints);
    return;
  }
  resolutionSelect.value = value;
  lastAppliedDesiredFrameRate = frameRate;
  await openCamera();
}

async function probeResolution(value) {
  try {
    await applyResolutionConstraint(value, lastAppliedDesiredFrameRate);
    const track = firstVideoTrack(stream);
    const settings = track ? track.getSettings() : {};
    await updateActualInfo();
    const width = positiveOrNull(settings.width);
    const height = positiveOrNull(settings.height);
    return rememberMeasuredResult({
      requested: value,
      success: true,
      actual_width: width,
      actual_height: height,
      actual_aspect_ratio: aspectLabel(width, height),
      actual_fps: positiveOrNull(settings.frameRate),
      error: "",
    });
  } catch (error) {
    return rememberMeasuredResult({
      requested: value,
      success: false,
      actual_width: null,
      actual_height: null,
      actual_aspect_ratio: "?",
      actual_fps: null,
      error: (error && (error.name || error.message)) || "failed",
    });
  }
}

function selectOffers(select, value) {
  return Array.from(select.options).some((option) => option.value === value);
}

// The PC's effect values in the form the controls hold; a value the controls
// cannot take is null and counts as unchanged, so it is not applied again
// and again every second.
function normalizedEffects(desired) {
  const mode = String(desired.background_mode || "none");
  const color = String(desired.background_color || "#00ff00").toLowerCase();
  const blurNumber = Number(desired.background_blur);
  const blur = Number.isFinite(blurNumber) && blurNumber !== 0 ? Math.min(30, Math.max(1, Math.round(blurNumber))) : 12;
  return {
    mode: selectOffers(backgroundModeSelect, mode) ? mode : null,
    color: /^#[0-9a-f]{6}$/.test(color) ? color : null,
    blur,
  };
}

let desiredSettingsPollInFlight = false;

async function pollDesiredSettings() {
  if (visualSettingsUpdateInFlight || desiredSettingsPollInFlight) {
    return;
  }
  desiredSettingsPollInFlight = true;
  try {
    await applyDesiredSettings(await getJson(settingsUrl()));
  } finally {
    desiredSettingsPollInFlight = false;
  }
}

async function applyDesiredSettings(desired) {
  if (visualSettingsUpdateInFlight || senderStopped) {
    return;
  }
  const maxWidth = Number(desired.max_width);
  const maxHeight = Number(desired.max_height);
  maximumCaptureResolution = maxWidth > 0 && maxHeight > 0 ? { width: maxWidth, height: maxHeight } : null;

  const resolution = String(desired.resolution || "");
  const frameRate = desired.frame_rate ? String(desired.frame_rate) : "auto";
  const microphone = Boolean(desired.microphone_enabled);
  const effects = normalizedEffects(desired);

  const resolutionChanged = resolution !== "" && resolution !== "auto" && resolution !== lastAppliedDesiredResolution;
  const frameRateChanged = frameRate !== lastAppliedDesiredFrameRate;
  const effectsChanged =
    (effects.mode !== null && effects.mode !== backgroundModeSelect.value) ||
    (effects.color !== null && effects.color !== backgroundColorInput.value.toLowerCase()) ||
    effects.blur !== Number(backgroundBlurInput.value);
  const microphoneChanged = microphone !== microphoneDesiredEnabled;
  if (!resolutionChanged && !frameRateChanged && !effectsChanged && !microphoneChanged) {
    return;
  }

  let effectError = null;
  if (microphoneChanged) {
    microphoneDesiredEnabled = microphone;
    await setMicrophoneEnabled(microphone);
    reportClientEvent("microphone-setting-applied", microphoneEnabled ? "enabled" : "disabled");
  }
  if (effectsChanged) {
    chromaColorIsCustom = false;
    if (effects.mode !== null) {
      backgroundModeSelect.value = effects.mode;
    }
    if (effects.color !== null) {
      backgroundColorInput.value = effects.color;
    }
    backgroundBlurInput.value = String(effects.blur);
    beautyStrengthInput.value = "0";
    avatarIdInput.value = "none";
    updateChromaColorDisplay();
    effectError = await applyVisualFiltersReportingFailure();
  }
  if (resolutionChanged) {
    if (!isOfferedResolution(resolution)) {
      return;
    }
    lastAppliedDesiredResolution = resolution;
    resolutionSelect.value = resolution;
  }
  if (frameRateChanged) {
    lastAppliedDesiredFrameRate = frameRate;
  }
  // A report meanwhile found the pairing gone.
  if (senderStopped) {
    return;
  }
  setStatus(labels.applyingSettings);
  await probeResolution(resolutionSelect.value);
  await publishCapabilities();
  setStatus(effectError ? `${labels.settingsFailed}: ${failureText(effectError)}` : labels.settingsApplied);
}

async function applySettings() {
  if (senderStopped) {
    return;
  }
  setStatus(labels.applyingSettings);
  await openCamera();
  if (senderStopped) {
    return;
  }
  const effectError = await applyVisualFiltersReportingFailure();
  if (resolutionSelect.value !== "auto" && currentMetadata) {
    const width = currentMetadata.actual_width;
    const height = currentMetadata.actual_height;
    rememberMeasuredResult({
      requested: resolutionSelect.value,
      success: true,
      actual_width: width || null,
      actual_height: height || null,
      actual_aspect_ratio: aspectLabel(width, height),
      error: "",
    });
  }
  await publishCapabilities();
  setStatus(effectError ? `${labels.settingsFailed}: ${failureText(effectError)}` : labels.settingsApplied);
}

let lastKnownOrientation = currentOrientation();
let orientationTimer = null;

function handleOrientationChange() {
  clearTimeout(orientationTimer);
  orientationTimer = setTimeout(() => {
    orientationTimer = null;
    const orientation = currentOrientation();
    if (orientation === lastKnownOrientation) {
      return;
    }
    lastKnownOrientation = orientation;
    if (stream) {
      updateActualInfo().catch((error) => console.error("Camera report failed:", error));
    }
  }, 200);
}
