// ---------------------------------------------------------------------------
// Script load
// ---------------------------------------------------------------------------

previewVideo.addEventListener("pause", onPreviewInterrupted);
previewVideo.addEventListener("stalled", onPreviewInterrupted);
watchPresentedFrames();

for (const select of [cameraModeSelect, cameraDeviceSelect, resolutionSelect]) {
  select.addEventListener("change", onCameraChoice);
}
for (const control of [backgroundModeSelect, backgroundBlurInput, beautyStrengthInput, avatarIdInput]) {
  control.addEventListener("change", () => applyChangedVisualSettings());
}
chromaPresetSelect.addEventListener("change", onChromaPresetChange);
backgroundColorInput.addEventListener("input", onChromaColorInput);
backgroundColorInput.addEventListener("change", () => {
  onChromaColorInput();
  applyChangedVisualSettings();
});
backgroundImageInput.addEventListener("change", () => onBackgroundImageChosen());

updateChromaColorDisplay();
updateFilterControlVisibility();

toggleControlsButton.addEventListener("click", hideControls);
showControlsButton.addEventListener("click", showControls);
fullscreenButton.addEventListener("click", toggleFullscreen);
microphoneCheckbox.checked = microphoneEnabled;
microphoneCheckbox.addEventListener("change", () => {
  onMicrophoneCheckboxChange();
});

if (new URLSearchParams(window.location.search).has("avatar-validation")) {
  runAvatarValidation();
} else {
  startWithRecovery();
}

window.addEventListener("resize", handleOrientationChange);
window.addEventListener("orientationchange", handleOrientationChange);
