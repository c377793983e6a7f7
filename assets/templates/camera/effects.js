// ---------------------------------------------------------------------------
// Background effects: while blur, image, colour or a front camera's mirror is
// in use, every camera frame is composed on a canvas and the canvas's stream
// is what the receivers get.
// ---------------------------------------------------------------------------

const mediapipeBase = "/vendor/mediapipe";
const segmentationModelPath = `${mediapipeBase}/selfie_multiclass_256x256.tflite`;
const backgroundImageKey = `velto-background-image:${deviceId}`;

const filteredCanvas = document.getElementById("filtered-preview");
const filteredContext = filteredCanvas.getContext("2d");
const backgroundImageInput = document.getElementById("background-image");
const backgroundImageState = document.getElementById("background-image-state");
const effectState = document.getElementById("effect-state");
const chromaPresetSelect = document.getElementById("chroma-preset");

// Work canvases, made once; each is resized only when a size changes.
function workCanvas() {
  const canvas = document.createElement("canvas");
  return { canvas, context: canvas.getContext("2d") };
}
const personLayer = workCanvas();
const mirrorLayer = workCanvas();
const maskLayer = workCanvas();
const blurLayer = workCanvas();
let maskPixels = null;

let imageSegmenter = null;
let imageSegmenterCreation = null;
let backgroundImage = null;
let processingActive = false;
let filterFrameRequest = null;
// Set when the last start of a segmentation effect failed: the page then
// composes as for the mode "none" (a front camera stays mirrored) until the
// effects are applied again.
let effectStartFailed = false;
// Each call of applyVisualFilters; a call that waited for the segmenter
// gives way to a later one.
let visualFiltersGeneration = 0;
let visualSettingsUpdates = 0;
// Camera frames the preview has shown, where the browser counts them: an
// animation frame without a new camera frame would compose the same picture
// again (two or four times over on 60 and 120 Hz screens). Should the count
// stand still for a while, every animation frame composes again.
let presentedCameraFrames = -1;
let presentedCountedAt = 0;
let composedCameraFrame = null;
let lastComposedAt = 0;

function filterEnabled() {
  return backgroundModeSelect.value !== "none";
}

function needsPersonSegmentation() {
  return filterEnabled() && !effectStartFailed;
}

function isFrontCamera() {
  const track = firstVideoTrack(stream);
  const facing = track && typeof track.getSettings === "function" ? track.getSettings().facingMode : "";
  if (facing) {
    return facing === "user";
  }
  return cameraModeSelect.value === "user";
}

function requiresCompositedStream() {
  return needsPersonSegmentation() || isFrontCamera();
}

function activeVideoTrack() {
  if (requiresCompositedStream() && filteredStream) {
    return firstVideoTrack(filteredStream);
  }
  return firstVideoTrack(stream);
}

function activePreviewStream() {
  return requiresCompositedStream() && filteredStream ? filteredStream : stream;
}

function syncFullscreenPreview() {
  const active = activePreviewStream();
  if (fullscreenPreview && fullscreenPreview.srcObject !== active) {
    fullscreenPreview.srcObject = active;
    if (active) {
      fullscreenPreview.play().catch((error) => console.warn("Fullscreen preview did not start:", error));
    }
  }
}

function updateFilterControlVisibility() {
  const mode = backgroundModeSelect.value;
  const rows = { "blur-strength-row": "blur", "chroma-color-row": "chroma", "background-image-row": "image" };
  for (const [id, shownFor] of Object.entries(rows)) {
    const row = document.getElementById(id);
    if (row) {
      row.hidden = mode !== shownFor;
    }
  }
}

function updateChromaColorDisplay() {
  const color = backgroundColorInput.value;
  const valueOutput = document.getElementById("background-color-value");
  const swatch = document.getElementById("background-color-swatch");
  if (valueOutput) {
    valueOutput.textContent = color.toUpperCase();
  }
  if (swatch) {
    swatch.style.background = color;
  }
  if (chromaPresetSelect) {
    chromaPresetSelect.value = !chromaColorIsCustom && selectOffers(chromaPresetSelect, color) ? color : "custom";
  }
}

// Why the chosen effect is not in the picture, beside the effect controls;
// empty once the effects are as chosen.
function setEffectState(text) {
  if (effectState) {
    effectState.textContent = text;
    effectState.hidden = !text;
  }
}

function effectFailureText(error) {
  if (error && error.effectsUnavailable) {
    return labels.effectsUnavailable;
  }
  return `${labels.effectFailed}: ${failureText(error)}`;
}

function setBackgroundImageState(text) {
  if (backgroundImageState) {
    backgroundImageState.textContent = text;
    backgroundImageState.hidden = !text;
  }
}

// --- segmenter --------------------------------------------------------------

async function createImageSegmenter() {
  // A build without the model files answers 404 for the model; say that
  // plainly rather than pass on the library's own failure.
  // Any other refusal (a busy server) is said as such.
  const model = await relayFetchPaced(segmentationModelPath, { method: "HEAD" });
  if (model.status === 404) {
    const error = new Error(labels.effectsUnavailable);
    error.effectsUnavailable = true;
    throw error;
  }
  if (!model.ok) {
    throw relayRefusal(segmentationModelPath, model.status);
  }
  const vision = await import(`${mediapipeBase}/vision_bundle.mjs`);
  const fileset = await vision.FilesetResolver.forVisionTasks(`${mediapipeBase}/wasm`);
  const options = (delegate) => ({
    baseOptions: { modelAssetPath: segmentationModelPath, delegate },
    runningMode: "VIDEO",
    outputCategoryMask: true,
    outputConfidenceMasks: false,
  });
  try {
    return await vision.ImageSegmenter.createFromOptions(fileset, options("GPU"));
  } catch (error) {
    // Some phone browsers refuse the GPU delegate even with WebGL present.
    console.warn("GPU background segmentation is unavailable; using CPU:", error);
    return vision.ImageSegmenter.createFromOptions(fileset, options("CPU"));
  }
}

// One segmenter for the page's life; callers that come while it is being
// made wait for the same creation.
async function ensureImageSegmenter() {
  if (imageSegmenter) {
    return imageSegmenter;
  }
  if (!imageSegmenterCreation) {
    imageSegmenterCreation = createImageSegmenter()
      .then((segmenter) => {
        imageSegmenter = segmenter;
        return segmenter;
      })
      .finally(() => {
        imageSegmenterCreation = null;
      });
  }
  return imageSegmenterCreation;
}

// --- starting and stopping composition ---------------------------------------

function stopComposition() {
  processingActive = false;
  if (filterFrameRequest !== null) {
    cancelAnimationFrame(filterFrameRequest);
    filterFrameRequest = null;
  }
  filteredCanvas.hidden = true;
  previewVideo.classList.remove("filter-source-active");
  stopTracks(filteredStream);
  filteredStream = null;
}

async function startComposition() {
  processingActive = true;
  // A setting changed: compose the next animation frame whatever the camera did.
  composedCameraFrame = null;
  filteredCanvas.hidden = false;
  // Transparent, not hidden: a hidden video may stop decoding on Safari and
  // freeze the canvas.
  previewVideo.classList.add("filter-source-active");
  if (!filteredStream) {
    filteredStream = filteredCanvas.captureStream(30);
  }
  scheduleFilterFrame();
  await refreshVideoTrack();
}

// Composition as the controls say, without saving anything (saving is
// applyChangedVisualSettings'). When an effect cannot start, the previous
// picture goes on (mirrored for a front camera, else the camera itself) and
// the failure is thrown on after it is shown.
async function applyVisualFilters() {
  visualFiltersGeneration += 1;
  const generation = visualFiltersGeneration;
  updateFilterControlVisibility();
  effectStartFailed = false;
  setEffectState("");
  if (!requiresCompositedStream()) {
    stopComposition();
    await refreshVideoTrack();
    return;
  }
  try {
    if (backgroundModeSelect.value === "image" && !backgroundImage) {
      setBackgroundImageState("背景画像を選択してください。");
    }
    if (needsPersonSegmentation()) {
      await ensureImageSegmenter();
      if (generation !== visualFiltersGeneration) {
        return;
      }
    }
    await startComposition();
  } catch (error) {
    // A later call has decided meanwhile; this failure is no longer news.
    if (generation !== visualFiltersGeneration) {
      return;
    }
    effectStartFailed = true;
    updateFilterControlVisibility();
    if (requiresCompositedStream()) {
      await startComposition();
    } else {
      stopComposition();
      await refreshVideoTrack();
    }
    // The camera goes on being sent: an effect's failure is no sender failure.
    setEffectState(effectFailureText(error));
    setStatus(effectFailureText(error));
    throw error;
  }
}

// For callers that go on whatever the effects do: the failure, or null.
async function applyVisualFiltersReportingFailure() {
  try {
    await applyVisualFilters();
    return null;
  } catch (error) {
    console.warn("Background effect did not start:", error);
    return error;
  }
}
