// --- changes made on the phone -----------------------------------------------

function visualSettingsSnapshot() {
  return {
    background_mode: backgroundModeSelect.value,
    background_color: backgroundColorInput.value,
    background_blur: Number(backgroundBlurInput.value),
    beauty_strength: 0,
    avatar_id: "none",
  };
}

// Only the effect keys: the server merges them, so a change the PC makes
// meanwhile to another setting is not overwritten with an older copy.
async function saveVisualSettings(snapshot) {
  await postJson(settingsUrl(), snapshot);
}

async function applyChangedVisualSettings() {
  const snapshot = visualSettingsSnapshot();
  // Saved before the possibly slow segmenter start, and the settings poll
  // waits meanwhile, so it cannot put the old values back.
  visualSettingsUpdates += 1;
  visualSettingsUpdateInFlight = true;
  try {
    await saveVisualSettings(snapshot);
    backgroundModeSelect.value = snapshot.background_mode;
    backgroundColorInput.value = snapshot.background_color;
    backgroundBlurInput.value = String(snapshot.background_blur);
    beautyStrengthInput.value = "0";
    avatarIdInput.value = "none";
    updateChromaColorDisplay();
    await applyVisualFilters();
  } catch (error) {
    setStatus(`${labels.settingsFailed}: ${failureText(error)}`);
  } finally {
    visualSettingsUpdates -= 1;
    visualSettingsUpdateInFlight = visualSettingsUpdates > 0;
  }
}

function onChromaPresetChange() {
  chromaColorIsCustom = chromaPresetSelect.value === "custom";
  if (!chromaColorIsCustom) {
    backgroundColorInput.value = chromaPresetSelect.value;
  }
  updateChromaColorDisplay();
  applyChangedVisualSettings();
}

function onChromaColorInput() {
  chromaColorIsCustom = true;
  updateChromaColorDisplay();
}

// --- background image --------------------------------------------------------

async function setBackgroundImage(dataUrl) {
  const image = new Image();
  image.src = dataUrl;
  try {
    await image.decode();
  } catch (error) {
    // The browser's own words name no file and are English on every page.
    console.warn("Background image could not be decoded:", error);
    throw new Error(labels.fileUnreadable);
  }
  backgroundImage = image;
  setBackgroundImageState("背景画像を読み込みました。");
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error || new Error(labels.fileUnreadable));
    reader.readAsDataURL(file);
  });
}

async function onBackgroundImageChosen() {
  const file = backgroundImageInput.files && backgroundImageInput.files[0];
  if (!file) {
    return;
  }
  let dataUrl;
  try {
    dataUrl = await readFileAsDataUrl(file);
  } catch (error) {
    console.warn("Background image could not be read:", error);
    return;
  }
  try {
    await setBackgroundImage(dataUrl);
    try {
      window.localStorage.setItem(backgroundImageKey, dataUrl);
    } catch (error) {
      // Usually the storage quota: the image serves this page's life only.
      console.warn("Background image was not persisted:", error);
      setBackgroundImageState("背景画像を読み込みました。この端末には保存できませんでした。");
    }
    backgroundModeSelect.value = "image";
    await applyChangedVisualSettings();
  } catch (error) {
    setStatus(`${labels.settingsFailed}: ${failureText(error)}`);
  }
}

async function loadBackgroundImage() {
  if (backgroundModeSelect.value !== "image") {
    backgroundImage = null;
    setBackgroundImageState("");
    return;
  }
  const stored = storageGet(backgroundImageKey);
  if (!stored) {
    return;
  }
  try {
    await setBackgroundImage(stored);
  } catch (error) {
    console.warn("Saved background image could not be loaded:", error);
    try {
      window.localStorage.removeItem(backgroundImageKey);
    } catch {
      // Nothing stored that could be removed.
    }
    setBackgroundImageState("保存済みの背景画像を読み込めませんでした。再度選択してください。");
  }
}
