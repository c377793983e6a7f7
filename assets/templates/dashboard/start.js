// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

if (resolutionLabel) {
  resolutionLabel.textContent = statusTexts.phoneResolution;
}
if (applyResolutionButton) {
  applyResolutionButton.textContent = statusTexts.applyResolution;
}
if (screenSharingTitle) {
  screenSharingTitle.textContent = statusTexts.screenSharing;
}
if (applyScreenFpsButton) {
  applyScreenFpsButton.textContent = statusTexts.applyFps;
}
if (screenActual && screenActual.textContent.trim() === "Waiting for screen sharing.") {
  screenActual.textContent = statusTexts.waitingForScreen;
}
// The template's own words are English; until a status answers, the
// footer and the viewer buttons read them in the page's language.
if (footerNotification && footerNotification.textContent.trim() === "Ready") {
  footerNotification.textContent = statusTexts.ready;
}
updateAudioToggle(cameraMicrophoneButton, false, statusTexts.microphone);
updateAudioToggle(viewerAudioButton, false, viewerTexts.audio);
updateAudioToggle(screenMicrophoneButton, false, statusTexts.pcMicrophone);
updateAudioToggle(screenSystemAudioButton, false, statusTexts.pcAudio);
updateAudioToggle(screenAudioButton, false, viewerTexts.audio);
updateFullscreenToggles();

window.addEventListener("message", onWindowMessage);
watchMenus();
if (viewerFullscreenButton) {
  viewerFullscreenButton.addEventListener("click", () => toggleStageFullscreen(viewerStage));
}
if (screenFullscreenButton) {
  screenFullscreenButton.addEventListener("click", () => toggleStageFullscreen(screenStage));
}
document.addEventListener("fullscreenchange", updateFullscreenToggles);
updateFullscreenToggles();
if (viewerAudioButton) {
  viewerAudioButton.addEventListener("click", () => postToFrame(dashboardViewer, { type: "velto-audio-toggle" }));
}
if (screenAudioButton) {
  screenAudioButton.addEventListener("click", () =>
    postToFrame(dashboardScreenViewer, { type: "velto-audio-toggle" }),
  );
}
window.addEventListener("resize", onWindowResize);

if (profileSelect) {
  profileSelect.addEventListener("change", () => selectProfile(profileSelect.value));
}
if (cameraSelect) {
  cameraSelect.addEventListener("change", () => {
    selectCamera(cameraSelect.value).catch((error) => showFooterMessage(errorMessage(error)));
  });
}
if (showProfileCreate) {
  showProfileCreate.addEventListener("click", () => toggleCreateRow(profileCreateRow, newProfileName));
}
if (addProfileButton) {
  addProfileButton.addEventListener("click", () => {
    createProfile().catch((error) => showFooterMessage(errorMessage(error)));
  });
}
if (showCameraCreate) {
  showCameraCreate.addEventListener("click", () => toggleCreateRow(cameraCreateRow, newCameraName));
}
if (addCameraButton) {
  addCameraButton.addEventListener("click", () => {
    createCamera().catch((error) => showFooterMessage(errorMessage(error)));
  });
}
if (deleteProfileButton) {
  deleteProfileButton.addEventListener("click", () => {
    deleteProfile().catch((error) => showFooterMessage(errorMessage(error)));
  });
}
if (deleteCameraButton) {
  deleteCameraButton.addEventListener("click", () => {
    deleteCamera().catch((error) => showFooterMessage(errorMessage(error)));
  });
}
if (importProfilesInput) {
  importProfilesInput.addEventListener("change", () => {
    importProfiles().catch((error) => showFooterMessage(errorMessage(error)));
  });
}
for (const select of [rotateSelect, mirrorSelect, fitSelect]) {
  if (select) {
    select.addEventListener("change", onDisplaySelectChange);
  }
}

for (const button of tabButtons) {
  button.addEventListener("click", () => setPrimaryTab(button.dataset.tab));
}

if (appSettingsForm) {
  appSettingsForm.addEventListener("submit", saveAppSettings);
}
for (const [box, input] of [
  [httpPortEnabled, httpPort],
  [httpsPortEnabled, httpsPort],
  [profileFileEnabled, profileFile],
]) {
  if (box && input) {
    box.addEventListener("change", () => onSettingsBoxChange(box, input));
  }
}
if (resetDefaultPortsButton) {
  resetDefaultPortsButton.addEventListener("click", resetDefaultPorts);
}

if (changeAdminPasswordButton) {
  changeAdminPasswordButton.addEventListener("click", changeAdminPassword);
}
if (pairingResetButton) {
  pairingResetButton.addEventListener("click", resetPairing);
}
for (const button of viewButtons) {
  button.addEventListener("click", () => setCameraView(button.dataset.cameraView));
}
for (const button of document.querySelectorAll("[data-copy-target]")) {
  button.addEventListener("click", () => copyTextFromElement(button.dataset.copyTarget));
}
if (connectionHost) {
  connectionHost.addEventListener("change", updateDeviceUrls);
}
initializeNetworkSettings();
if (certHost) {
  certHost.addEventListener("change", updateCertificateUrl);
}
if (dashboardViewer) {
  dashboardViewer.addEventListener("load", sendDisplaySettingsToViewer);
}
if (dashboardScreenViewer) {
  dashboardScreenViewer.addEventListener("load", sendScreenDisplaySettings);
}
if (screenFitSelect) {
  screenFitSelect.addEventListener("change", sendScreenDisplaySettings);
}
if (resolutionSelect) {
  resolutionSelect.addEventListener("change", () => {
    showResolutionActual();
    updateDashboardFooterStatus();
  });
}
if (fpsSelect) {
  fpsSelect.addEventListener("change", () => {
    fpsChoiceDevice = currentDeviceId();
    updateDashboardFooterStatus();
  });
}
if (applyResolutionButton) {
  applyResolutionButton.addEventListener("click", applyPhoneResolutionFromDashboard);
}
if (applyScreenFpsButton) {
  applyScreenFpsButton.addEventListener("click", applyScreenFps);
}
if (cameraMicrophoneButton) {
  cameraMicrophoneButton.addEventListener("click", () =>
    toggleSourceAudio(cameraMicrophoneButton, currentDeviceId(), "microphone_enabled", refreshDashboardStatus),
  );
}
if (screenMicrophoneButton) {
  screenMicrophoneButton.addEventListener("click", () =>
    toggleSourceAudio(screenMicrophoneButton, `${currentDeviceId()}-screen`, "microphone_enabled", refreshScreenStatus),
  );
}
if (screenSystemAudioButton) {
  screenSystemAudioButton.addEventListener("click", () =>
    toggleSourceAudio(
      screenSystemAudioButton,
      `${currentDeviceId()}-screen`,
      "system_audio_enabled",
      refreshScreenStatus,
    ),
  );
}

if (adminAccess) {
  initializeHostOptions(connectionHost);
  initializeHostOptions(certHost);
  updateDashboardFooterStatus();
  updateCertificateUrl();
  refreshProfiles().catch((error) => {
    showFooterMessage(errorMessage(error));
    renderProfiles();
    updateDeviceUrls();
  });
  // The pairing state comes with the first address rebuild, which follows
  // the profiles answer (or its failure).
  loadAppSettings().catch((error) => showSettingsNotice(errorMessage(error)));
  const tab = initialParams.get("tab");
  setPrimaryTab(tab === "certificate" || tab === "settings" ? tab : "camera");
  const view = initialParams.get("view");
  setCameraView(view === "viewer" || view === "screen-viewer" ? view : "qr");
  window.setInterval(timerTick, 3000);
} else {
  initializeAdminAccess();
}

if (resetSessionButton) {
  resetSessionButton.addEventListener("click", () => {
    resetSession(false).catch(() => {});
  });
}
if (resetScreenSessionButton) {
  resetScreenSessionButton.addEventListener("click", () => {
    resetSession(true).catch(() => {});
  });
}
