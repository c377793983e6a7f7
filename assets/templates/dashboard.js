"use strict";

// ---------------------------------------------------------------------------
// What the server renders in: texts, the access state and (with an
// administrator session only) the host options, connection settings,
// adapters and the receiver key. Without a session the data values are empty.
// ---------------------------------------------------------------------------

const copyOkText = "__COPY_OK_TEXT__";
const copyFallbackText = "__COPY_FALLBACK_TEXT__";
const networkSettingsEnableRequiredText = "__NETWORK_SETTINGS_ENABLE_REQUIRED_TEXT__";
const networkSettingsAdminRequiredText = "__NETWORK_SETTINGS_ADMIN_REQUIRED_TEXT__";
const networkSettingsSaveFailedText = "__NETWORK_SETTINGS_SAVE_FAILED_TEXT__";
/* eslint-disable no-undef -- script values the server writes in */
const hostOptions = __HOST_OPTIONS_JS__;
const networkSettings = __NETWORK_SETTINGS_JS__;
const networkAdapters = __NETWORK_ADAPTERS_JS__;
/* eslint-enable no-undef */
const viewerBaseUrl = "__VIEWER_BASE_URL__";
const obsBaseUrl = "__OBS_BASE_URL__";
const dashboardLang = "__DASHBOARD_LANG__";
const adminAccessText = {
  heading: "__ADMIN_ACCESS_HEADING__",
  setupHeading: "__ADMIN_ACCESS_SETUP_HEADING__",
  setupLocal: "__ADMIN_ACCESS_SETUP_LOCAL__",
  setupRemote: "__ADMIN_ACCESS_SETUP_REMOTE__",
  loginSummary: "__ADMIN_ACCESS_LOGIN_SUMMARY__",
  passwordTooShort: "__ADMIN_ACCESS_PASSWORD_SHORT__",
  failed: "__ADMIN_ACCESS_FAILED__",
  passwordChanged: "__ADMIN_PASSWORD_CHANGED__",
  passwordChangeFailed: "__ADMIN_PASSWORD_CHANGE_FAILED__",
};
/* eslint-disable no-undef -- script values the server writes in */
const adminAccess = __ADMIN_ACCESS__;
const adminSetupRequired = __ADMIN_SETUP_REQUIRED__;
const localSetupAllowed = __LOCAL_SETUP_ALLOWED__;
/* eslint-enable no-undef */
const selectedProfileId = "__SELECTED_PROFILE_ID__";
// Copied viewer and OBS addresses work on their own with it; the embedded
// viewers need none (they go with the session cookie).
const receiverKey = "__RECEIVER_KEY__";

// The query the page was loaded with, before the script rewrites it.
const initialParams = new URLSearchParams(window.location.search);
const textLanguage = dashboardLang === "ja" ? "ja" : "en";

const viewerTexts = {
  en: {
    fullscreen: "Fullscreen",
    exitFullscreen: "Exit fullscreen",
    audio: "Audio",
    unavailable: "Unavailable",
    on: "ON",
    off: "OFF",
  },
  ja: {
    fullscreen: "全画面表示",
    exitFullscreen: "全画面を終了",
    audio: "音量",
    unavailable: "利用不可",
    on: "ON",
    off: "OFF",
  },
}[textLanguage];

const statusTexts = {
  en: {
    phoneResolution: "Resolution",
    applyResolution: "Apply",
    selectResolution: "Select resolution",
    requestedResolution: "Requested phone settings (resolution/FPS)",
    resolutionFailed: "Settings request failed",
    ready: "Ready",
    connected: "Connected",
    disconnected: "Disconnected",
    state: "State",
    rotate: "Rotate",
    mirror: "Mirror",
    fit: "Display",
    resolution: "Resolution",
    fps: "FPS",
    bitrate: "Estimated bitrate",
    microphone: "Microphone",
    pcMicrophone: "PC microphone",
    pcAudio: "PC audio",
    screenSharing: "Screen sharing",
    applyFps: "Apply FPS",
    waitingForScreen: "Waiting for screen sharing.",
    pairing: "Device pairing",
    paired: "Paired",
    unpaired: "Not paired",
    pairingReset: "Device pairing was reset.",
    resetDone: "__RESET_DONE__",
  },
  ja: {
    phoneResolution: "解像度",
    applyResolution: "適用",
    selectResolution: "解像度を選択",
    requestedResolution: "解像度/FPSを要求しました",
    resolutionFailed: "設定要求に失敗しました",
    ready: "待機中",
    connected: "接続中",
    disconnected: "未接続",
    state: "状態",
    rotate: "回転",
    mirror: "反転",
    fit: "表示",
    resolution: "解像度",
    fps: "FPS",
    bitrate: "推定ビットレート",
    microphone: "マイク",
    pcMicrophone: "PCマイク",
    pcAudio: "PC音声",
    screenSharing: "画面共有",
    applyFps: "FPSを適用",
    waitingForScreen: "画面共有を待機しています。",
    pairing: "端末ペアリング",
    paired: "登録済み",
    unpaired: "未登録",
    pairingReset: "端末ペアリングをリセットしました。",
    resetDone: "__RESET_DONE__",
  },
}[textLanguage];

const appSettingsFailedText = {
  en: "Could not save. Check the port numbers and file path.",
  ja: "保存できませんでした。ポート番号とファイルパスを確認してください。",
}[textLanguage];

const standardResolutions = ["640x360", "640x480", "1280x720", "1440x1080", "1920x1080", "2560x1440", "3840x2160"];

// ---------------------------------------------------------------------------
// Page elements
// ---------------------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

const dashboardMain = document.querySelector("main.dashboard-page");
const tabButtons = Array.from(document.querySelectorAll("[data-tab]"));
const tabPanels = Array.from(document.querySelectorAll("[data-tab-panel]"));
const viewButtons = Array.from(document.querySelectorAll("[data-camera-view]"));
const viewPanels = Array.from(document.querySelectorAll("[data-camera-view-panel]"));
const footerNotification = byId("footer-notification");
const settingsNotice = byId("settings-notice");
const connectionHost = byId("connection-host");
const certHost = byId("cert-host");
const deviceIdInput = byId("device-id");
const phoneQr = byId("phone-qr");

const adminAccessPanel = byId("admin-access-panel");
const adminAccessHeading = byId("admin-access-heading");
const adminAccessSummary = byId("admin-access-summary");
const adminAccessForm = byId("admin-access-form");
const adminAccessPassword = byId("admin-access-password");
const adminAccessSubmit = byId("admin-access-submit");
const adminAccessNotice = byId("admin-access-notice");
const adminPasswordInput = byId("admin-password");
const changeAdminPasswordButton = byId("change-admin-password");

const profileSelect = byId("profile-select");
const showProfileCreate = byId("show-profile-create");
const profileCreateRow = byId("profile-create");
const newProfileName = byId("new-profile-name");
const addProfileButton = byId("add-profile");
const deleteProfileButton = byId("delete-profile");
const importProfilesInput = byId("import-profiles");
const cameraTabs = byId("camera-tabs");
const cameraSelect = byId("camera-select");
const showCameraCreate = byId("show-camera-create");
const cameraCreateRow = byId("camera-create");
const newCameraName = byId("new-camera-name");
const addCameraButton = byId("add-camera");
const deleteCameraButton = byId("delete-camera");
const rotateSelect = byId("dashboard-rotate");
const mirrorSelect = byId("dashboard-mirror");
const fitSelect = byId("dashboard-fit");

const dashboardViewer = byId("dashboard-viewer");
const dashboardScreenViewer = byId("dashboard-screen-viewer");
const viewerStage = byId("dashboard-viewer-stage");
const screenStage = byId("dashboard-screen-stage");
const viewerFullscreenButton = byId("dashboard-viewer-fullscreen");
const screenFullscreenButton = byId("dashboard-screen-fullscreen");
const viewerAudioButton = byId("dashboard-viewer-audio");
const screenAudioButton = byId("dashboard-screen-audio");
const screenFitSelect = byId("dashboard-screen-fit");

const resolutionLabel = byId("dashboard-resolution-label");
const resolutionSelect = byId("dashboard-resolution");
const resolutionActual = byId("dashboard-resolution-actual");
const fpsSelect = byId("dashboard-fps");
const applyResolutionButton = byId("apply-dashboard-resolution");
const cameraMicrophoneButton = byId("dashboard-camera-microphone");
const resetSessionButton = byId("reset-session");
const screenSharingTitle = byId("dashboard-screen-sharing-title");
const screenActual = byId("dashboard-screen-actual");
const screenFpsSelect = byId("dashboard-screen-fps");
const applyScreenFpsButton = byId("apply-dashboard-screen-fps");
const screenMicrophoneButton = byId("dashboard-screen-microphone");
const screenSystemAudioButton = byId("dashboard-screen-system-audio");
const resetScreenSessionButton = byId("reset-screen-session");
const pairingStatus = byId("pairing-status");
const pairingResetButton = byId("pairing-reset");

const networkMdnsEnabled = byId("network-mdns-enabled");
const networkIpv4Enabled = byId("network-ipv4-enabled");
const networkAdapterList = byId("network-adapter-list");
const networkSettingsNotice = byId("network-settings-notice");
const appSettingsForm = byId("app-settings-form");
const appLanguage = byId("app-language");
const httpPortEnabled = byId("http-port-enabled");
const httpPort = byId("http-port");
const httpsPortEnabled = byId("https-port-enabled");
const httpsPort = byId("https-port");
const profileFileEnabled = byId("profile-file-enabled");
const profileFile = byId("profile-file");
const resetDefaultPortsButton = byId("reset-default-ports");
const certHostNote = byId("cert-host-note");
const certLink = byId("cert-link");
const certQr = byId("cert-qr");

function showFooterMessage(text) {
  if (footerNotification && footerNotification.textContent !== text) {
    footerNotification.textContent = text;
  }
}

function showSettingsNotice(text) {
  if (settingsNotice) {
    settingsNotice.textContent = text;
  }
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

let signInReloadStarted = false;

// Sessions live only in the server's memory: after Velto restarts every
// request of this page answers 401. A reload brings back the sign-in
// instead of failing on every tick.
function reloadWhenSignedOut(status) {
  if (status === 401 && adminAccess && !signInReloadStarted) {
    signInReloadStarted = true;
    window.location.reload();
  }
}

function requestFailed(url, response) {
  reloadWhenSignedOut(response.status);
  return new Error(`${url} failed: ${response.status}`);
}

async function getJson(url) {
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return response.json();
}

async function postJson(url, payload = null) {
  const options = { method: "POST" };
  if (payload !== null) {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify(payload);
  }
  const response = await fetch(url, options);
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return response.json();
}

async function postNoContent(url, payload) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
}

async function deleteJson(url) {
  const response = await fetch(url, { method: "DELETE" });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return response.json();
}

// The password requests answer without a body; their callers read the status.
function sendPassword(url, password) {
  return fetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ password }),
  });
}

// ---------------------------------------------------------------------------
// Access overlay and administrator password
// ---------------------------------------------------------------------------

function initializeAdminAccess() {
  if (adminAccess || !adminAccessPanel) {
    return;
  }
  adminAccessPanel.hidden = false;
  const setupMode = adminSetupRequired;
  if (adminAccessHeading) {
    adminAccessHeading.textContent = setupMode ? adminAccessText.setupHeading : adminAccessText.heading;
  }
  if (adminAccessSummary) {
    if (setupMode) {
      adminAccessSummary.textContent = localSetupAllowed ? adminAccessText.setupLocal : adminAccessText.setupRemote;
    } else {
      adminAccessSummary.textContent = adminAccessText.loginSummary;
    }
  }
  if (adminAccessPassword) {
    adminAccessPassword.autocomplete = setupMode ? "new-password" : "current-password";
  }
  // First setup is offered only to a page opened on the PC itself; the
  // server refuses it from elsewhere as well.
  if (setupMode && !localSetupAllowed) {
    if (adminAccessPassword) {
      adminAccessPassword.disabled = true;
    }
    if (adminAccessSubmit) {
      adminAccessSubmit.disabled = true;
    }
  } else if (adminAccessPassword) {
    adminAccessPassword.focus();
  }
  if (!adminAccessForm) {
    return;
  }
  adminAccessForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const url = setupMode ? "/api/admin/setup" : "/api/admin/login";
    let response;
    try {
      response = await sendPassword(url, adminAccessPassword ? adminAccessPassword.value : "");
    } catch {
      return;
    }
    if (response.ok) {
      // The answer set the session cookie: the reloaded page has access.
      window.location.reload();
      return;
    }
    if (adminAccessNotice) {
      adminAccessNotice.textContent =
        response.status === 400 ? adminAccessText.passwordTooShort : adminAccessText.failed;
    }
  });
}

async function changeAdminPassword() {
  let response;
  try {
    response = await sendPassword("/api/admin/password", adminPasswordInput ? adminPasswordInput.value : "");
  } catch {
    return;
  }
  if (response.ok) {
    showSettingsNotice(adminAccessText.passwordChanged);
    if (adminPasswordInput) {
      adminPasswordInput.value = "";
    }
    return;
  }
  showSettingsNotice(adminAccessText.passwordChangeFailed);
  reloadWhenSignedOut(response.status);
}

// ---------------------------------------------------------------------------
// Tabs, camera views and the page address
// ---------------------------------------------------------------------------

function activeTabName() {
  const panel = tabPanels.find((element) => element.classList.contains("active"));
  return panel ? panel.dataset.tabPanel : "camera";
}

function activeViewName() {
  const panel = viewPanels.find((element) => element.classList.contains("active"));
  return panel ? panel.dataset.cameraViewPanel : "qr";
}

function setPrimaryTab(name) {
  for (const button of tabButtons) {
    button.classList.toggle("active", button.dataset.tab === name);
  }
  for (const panel of tabPanels) {
    const shown = panel.dataset.tabPanel === name;
    panel.hidden = !shown;
    panel.classList.toggle("active", shown);
  }
  // Messages written while another tab is shown wait for the camera tab.
  if (footerNotification) {
    footerNotification.hidden = name !== "camera";
  }
  updateUrlState();
}

function setCameraView(name) {
  for (const button of viewButtons) {
    button.classList.toggle("active", button.dataset.cameraView === name);
  }
  for (const panel of viewPanels) {
    const shown = panel.dataset.cameraViewPanel === name;
    panel.hidden = !shown;
    panel.classList.toggle("active", shown);
  }
  if (dashboardMain) {
    dashboardMain.classList.toggle("view-mode-viewer", name === "viewer");
    dashboardMain.classList.toggle("view-mode-qr", name === "qr");
  }
  syncViewerFrame();
  updateUrlState();
}

function updateUrlState() {
  const params = new URLSearchParams(window.location.search);
  params.set("lang", dashboardLang);
  params.set("tab", activeTabName());
  params.set("view", activeViewName());
  params.set("profile", selectedProfile().id);
  params.set("camera", selectedCamera().id);
  window.history.replaceState(window.history.state, "", `${window.location.pathname}?${params.toString()}`);
  updateLanguageLinks(params);
}

function updateLanguageLinks(params = new URLSearchParams(window.location.search)) {
  for (const link of document.querySelectorAll(".lang-switch a")) {
    const target = new URL(link.getAttribute("href") || "", window.location.href);
    let lang = target.searchParams.get("lang");
    if (!lang) {
      lang = link.textContent.trim().toLowerCase() === "jp" ? "ja" : "en";
    }
    const next = new URLSearchParams(params);
    next.set("lang", lang);
    link.setAttribute("href", `${window.location.pathname}?${next.toString()}`);
  }
}

// ---------------------------------------------------------------------------
// Hosts and addresses
// ---------------------------------------------------------------------------

function initializeHostOptions(select) {
  if (!select) {
    return;
  }
  select.replaceChildren();
  for (const option of hostOptions) {
    const element = document.createElement("option");
    element.value = option.id;
    element.textContent = option.label;
    select.append(element);
  }
  if (hostOptions.length > 0) {
    select.value = hostOptions[0].id;
  }
}

function selectedHostOption(select = connectionHost) {
  const value = select ? select.value : "";
  return hostOptions.find((option) => option.id === value) || hostOptions[0] || {};
}

function firstPresent(...values) {
  return values.find((value) => typeof value === "string" && value !== "") || "";
}

function deviceUrl(base, deviceId) {
  return `${base}/${encodeURIComponent(deviceId)}`;
}

function sourceUrl(base, deviceId, source) {
  return `${deviceUrl(base, deviceId)}/${source}`;
}

function localizedUrl(url) {
  return `${url}${url.includes("?") ? "&" : "?"}lang=${encodeURIComponent(dashboardLang)}`;
}

function withReceiverKey(url) {
  return receiverKey ? `${url}&key=${encodeURIComponent(receiverKey)}` : url;
}

function setUrlLink(element, url) {
  if (!element) {
    return;
  }
  element.setAttribute("href", url);
  const shown = new URL(url, window.location.href).href;
  const code = element.querySelector("code");
  (code || element).textContent = shown;
}

function setOpenLink(id, url) {
  const element = byId(id);
  if (element) {
    element.setAttribute("href", url);
  }
}

function setAddressLine(linkId, openId, url) {
  setUrlLink(byId(linkId), url);
  setOpenLink(openId, url);
}

// The server's first render already shows the QR code of its first address;
// an image is asked from /qr only when its address changes.
function renderedQrAddress(image, linkId) {
  const link = byId(linkId);
  const shown = image && (image.getAttribute("src") || "").startsWith("data:");
  return shown && link ? link.getAttribute("href") : null;
}

const phoneQrShown = { value: renderedQrAddress(phoneQr, "phone-url") };
const certQrShown = { value: renderedQrAddress(certQr, "cert-url") };

function showQr(image, shown, address) {
  if (!image || shown.value === address) {
    return;
  }
  shown.value = address;
  image.src = `/qr?value=${encodeURIComponent(address)}`;
}

function updateDeviceUrls() {
  const id = sanitizeId(selectedCamera().id);
  const host = selectedHostOption(connectionHost);
  const viewerHttp = firstPresent(host.viewerBase, viewerBaseUrl);
  const viewerHttps = firstPresent(host.viewerHttpsBase, host.viewerBase, viewerBaseUrl);
  const obsHttp = firstPresent(host.obsBase, obsBaseUrl);
  const obsHttps = firstPresent(host.obsHttpsBase, host.obsBase, obsBaseUrl);
  const origin = `${window.location.origin}/`;
  const receiverAddress = (base, source) => withReceiverKey(localizedUrl(sourceUrl(base, id, source)));

  if (deviceIdInput) {
    deviceIdInput.value = id;
  }
  const phoneAddress = localizedUrl(deviceUrl(firstPresent(host.connectBase), id));
  setAddressLine("phone-url", "phone-open", phoneAddress);

  setAddressLine("viewer-url", "viewer-open", receiverAddress(viewerHttp, "camera"));
  setAddressLine("viewer-https-url", "viewer-https-open", receiverAddress(viewerHttps, "camera"));
  setAddressLine("screen-viewer-url", "screen-viewer-open", receiverAddress(viewerHttp, "screen"));
  setAddressLine("screen-viewer-https-url", "screen-viewer-https-open", receiverAddress(viewerHttps, "screen"));

  if (dashboardViewer) {
    dashboardViewer.dataset.src = viewerFrameUrl(sameOriginViewerUrl(id, "camera"));
  }
  syncViewerFrame();
  if (dashboardScreenViewer) {
    const screenAddress = viewerFrameUrl(sameOriginViewerUrl(id, "screen"), dashboardScreenViewerReceiverId());
    // Setting the same address again would reload the running viewer.
    if (dashboardScreenViewer.getAttribute("src") !== screenAddress) {
      dashboardScreenViewer.src = screenAddress;
    }
  }

  setAddressLine("obs-url", "obs-open", receiverAddress(obsHttp, "camera"));
  setAddressLine("obs-https-url", "obs-https-open", receiverAddress(obsHttps, "camera"));
  setAddressLine("screen-obs-url", "screen-obs-open", receiverAddress(obsHttp, "screen"));
  setAddressLine("screen-obs-https-url", "screen-obs-https-open", receiverAddress(obsHttps, "screen"));

  refreshPairingStatus().catch((error) => showSettingsNotice(errorMessage(error)));

  const pcHttp = firstPresent(host.dashboardUrl, origin);
  const pcHttps = firstPresent(host.dashboardHttpsUrl, host.dashboardUrl, origin);
  setAddressLine("pc-url", "pc-open", pcHttp);
  setAddressLine("pc-https-url", "pc-https-open", pcHttps);
  setAddressLine("settings-pc-url", "settings-pc-open", pcHttp);
  setAddressLine("settings-pc-https-url", "settings-pc-https-open", pcHttps);

  showQr(phoneQr, phoneQrShown, phoneAddress);
  updateCertificateUrl();
  updateUrlState();
  refreshDashboardStatus().catch((error) => showFooterMessage(errorMessage(error)));
}

async function copyTextFromElement(elementId) {
  const element = byId(elementId);
  if (!element) {
    return;
  }
  const text = element instanceof HTMLAnchorElement ? element.href : element.textContent.trim();
  try {
    await navigator.clipboard.writeText(text);
    showFooterMessage(`${copyOkText}: ${text}`);
  } catch {
    // No clipboard (no permission, or a page that is not a secure context):
    // select the address so that it can be copied by hand.
    const selection = window.getSelection();
    if (selection) {
      const range = document.createRange();
      range.selectNodeContents(element);
      selection.removeAllRanges();
      selection.addRange(range);
    }
    showFooterMessage(copyFallbackText);
  }
}

// ---------------------------------------------------------------------------
// Profiles and sources
// ---------------------------------------------------------------------------

function fallbackCamera() {
  return { id: "default", name: "default", resolution: "", rotate: "0", mirror: "none", fit: "contain" };
}

function fallbackProfileDocument() {
  return {
    version: 1,
    selected_profile_id: selectedProfileId || "default",
    profiles: [{ id: "default", name: "defaultProfile", selected_camera_id: "default", cameras: [fallbackCamera()] }],
  };
}

let profileDocument = fallbackProfileDocument();
let initialStateApplied = false;

function selectedProfile() {
  const profiles = Array.isArray(profileDocument.profiles) ? profileDocument.profiles : [];
  return (
    profiles.find((profile) => profile.id === profileDocument.selected_profile_id) ||
    profiles[0] ||
    fallbackProfileDocument().profiles[0]
  );
}

function selectedCamera() {
  const profile = selectedProfile();
  const cameras = Array.isArray(profile.cameras) ? profile.cameras : [];
  return cameras.find((camera) => camera.id === profile.selected_camera_id) || cameras[0] || fallbackCamera();
}

function sanitizeId(value) {
  const id = String(value)
    .replace(/[^A-Za-z0-9_-]/g, "-")
    .replace(/-+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return id || "default";
}

// A new profile or source never replaces one: an id that is "default" or
// already taken becomes "{kind}-2", "{kind}-3", ... and the typed text
// stays its name.
function newEntryId(text, kind, existing) {
  const id = sanitizeId(text);
  const taken = new Set(existing.map((entry) => entry.id));
  if (id !== "default" && !taken.has(id)) {
    return id;
  }
  for (let n = 2; ; n += 1) {
    const candidate = `${kind}-${n}`;
    if (!taken.has(candidate)) {
      return candidate;
    }
  }
}

function displayChoice(select, value, fallback) {
  if (!select) {
    return fallback;
  }
  const offered = Array.from(select.options).some((option) => option.value === value);
  return offered ? value : fallback;
}

function currentDisplaySettings() {
  return {
    rotate: rotateSelect ? rotateSelect.value : "0",
    mirror: mirrorSelect ? mirrorSelect.value : "none",
    fit: fitSelect ? fitSelect.value : "contain",
    align: "center",
  };
}

function entryLabel(entry) {
  return entry.name || entry.id;
}

function renderProfiles() {
  if (!initialStateApplied) {
    applyInitialState();
    initialStateApplied = true;
  }
  const profile = selectedProfile();
  const camera = selectedCamera();

  if (profileSelect) {
    profileSelect.replaceChildren();
    for (const entry of profileDocument.profiles || []) {
      const option = document.createElement("option");
      option.value = entry.id;
      option.textContent = entryLabel(entry);
      profileSelect.append(option);
    }
    profileSelect.value = profile.id;
  }
  if (deleteProfileButton) {
    deleteProfileButton.disabled = profile.id === "default";
  }

  if (cameraSelect) {
    cameraSelect.replaceChildren();
  }
  if (cameraTabs) {
    cameraTabs.replaceChildren();
  }
  for (const entry of profile.cameras || []) {
    if (cameraSelect) {
      const option = document.createElement("option");
      option.value = entry.id;
      option.textContent = entryLabel(entry);
      cameraSelect.append(option);
    }
    if (cameraTabs) {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = entryLabel(entry);
      button.classList.toggle("active", entry.id === camera.id);
      button.addEventListener("click", () => {
        selectCamera(entry.id).catch((error) => showFooterMessage(errorMessage(error)));
      });
      cameraTabs.append(button);
    }
  }
  if (cameraSelect) {
    cameraSelect.value = camera.id;
  }
  if (deviceIdInput) {
    deviceIdInput.value = camera.id;
  }
  if (deleteCameraButton) {
    deleteCameraButton.disabled = profile.id === "default" && camera.id === "default";
  }
  applyCameraDisplay(camera);
  updateLanguageLinks();
}

function applyInitialState() {
  const wantedProfile = initialParams.get("profile");
  if (wantedProfile !== null && (profileDocument.profiles || []).some((profile) => profile.id === wantedProfile)) {
    profileDocument.selected_profile_id = wantedProfile;
  }
  const wantedCamera = initialParams.get("camera");
  const profile = selectedProfile();
  if (wantedCamera !== null && (profile.cameras || []).some((camera) => camera.id === wantedCamera)) {
    profile.selected_camera_id = wantedCamera;
  }
}

function applyCameraDisplay(camera) {
  if (rotateSelect) {
    rotateSelect.value = displayChoice(rotateSelect, camera.rotate || "0", "0");
  }
  if (mirrorSelect) {
    mirrorSelect.value = displayChoice(mirrorSelect, camera.mirror || "none", "none");
  }
  // The store also keeps "cover" from older files, which the select does
  // not offer: it shows as "contain", as the viewer draws it.
  if (fitSelect) {
    fitSelect.value = displayChoice(fitSelect, camera.fit, "contain");
  }
  if (resolutionSelect) {
    resolutionSelect.value = camera.resolution || "";
  }
}

function replaceDocument(answer) {
  profileDocument = answer;
  renderProfiles();
  updateDeviceUrls();
}

function profilePath(profileId) {
  return `/api/profiles/${encodeURIComponent(profileId)}`;
}

function cameraPath(profileId, cameraId) {
  return `${profilePath(profileId)}/cameras/${encodeURIComponent(cameraId)}`;
}

async function refreshProfiles() {
  replaceDocument(await getJson("/api/profiles"));
}

async function selectProfile(profileId) {
  try {
    replaceDocument(await postJson(`${profilePath(profileId)}/select`));
  } catch (error) {
    // The select goes back to the profile the sources still show.
    renderProfiles();
    showFooterMessage(errorMessage(error));
  }
}

async function selectCamera(cameraId) {
  replaceDocument(await postJson(`${cameraPath(selectedProfile().id, cameraId)}/select`));
}

function toggleCreateRow(row, input) {
  if (!row) {
    return;
  }
  row.hidden = !row.hidden;
  if (!row.hidden && input) {
    input.focus();
  }
}

function finishCreate(row, input, answer) {
  if (input) {
    input.value = "";
  }
  if (row) {
    row.hidden = true;
  }
  replaceDocument(answer);
}

async function createProfile() {
  const text = newProfileName ? newProfileName.value : "";
  const id = newEntryId(text, "profile", profileDocument.profiles || []);
  const body = {
    id,
    name: text.trim() || id,
    selected_camera_id: "default",
    cameras: [fallbackCamera()],
  };
  finishCreate(profileCreateRow, newProfileName, await postJson("/api/profiles", body));
}

async function createCamera() {
  const profile = selectedProfile();
  const text = newCameraName ? newCameraName.value : "";
  const id = newEntryId(text, "source", profile.cameras || []);
  const display = currentDisplaySettings();
  const body = {
    id,
    name: text.trim() || id,
    resolution: "",
    rotate: display.rotate,
    mirror: display.mirror,
    fit: display.fit,
  };
  finishCreate(cameraCreateRow, newCameraName, await postJson(`${profilePath(profile.id)}/cameras`, body));
}

async function deleteProfile() {
  const profile = selectedProfile();
  if (profile.id === "default") {
    return;
  }
  replaceDocument(await deleteJson(profilePath(profile.id)));
}

async function deleteCamera() {
  const profile = selectedProfile();
  const camera = selectedCamera();
  if (profile.id === "default" && camera.id === "default") {
    return;
  }
  replaceDocument(await deleteJson(cameraPath(profile.id, camera.id)));
}

async function importProfiles() {
  const file = importProfilesInput && importProfilesInput.files ? importProfilesInput.files[0] : null;
  if (!file) {
    return;
  }
  try {
    const value = JSON.parse(await file.text());
    replaceDocument(await postJson("/api/profiles/import", value));
  } finally {
    // The same file can be chosen again.
    importProfilesInput.value = "";
  }
}

async function saveDisplaySettings() {
  const profile = selectedProfile();
  const camera = selectedCamera();
  const { rotate, mirror, fit } = currentDisplaySettings();
  profileDocument = await postJson(`${cameraPath(profile.id, camera.id)}/display`, { rotate, mirror, fit });
  // The dashboard's selection stays where it was, whatever the server's is.
  profileDocument.selected_profile_id = profile.id;
  const saved = (profileDocument.profiles || []).find((entry) => entry.id === profile.id);
  if (saved) {
    saved.selected_camera_id = camera.id;
  }
  sendDisplaySettingsToViewer();
  updateUrlState();
}

function onDisplaySelectChange() {
  sendDisplaySettingsToViewer();
  updateDashboardFooterStatus();
  updateUrlState();
  saveDisplaySettings().catch((error) => showFooterMessage(errorMessage(error)));
}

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

// ---------------------------------------------------------------------------
// Camera settings, status and pairing
// ---------------------------------------------------------------------------

let latestCameraStatus = null;
let latestScreenStatus = null;
let resolutionOptionsKey = "";

function currentDeviceId() {
  return sanitizeId(selectedCamera().id);
}

function deviceSettingsPath(deviceId) {
  return `/api/device/${encodeURIComponent(deviceId)}/settings`;
}

// Sends only the changed keys: the server merges them into what it holds,
// so a change made meanwhile by the phone or another page is not undone.
async function updateSourceAudio(deviceId, changes) {
  await postNoContent(deviceSettingsPath(deviceId), changes);
}

function resolutionAspectLabel(text) {
  const [width, height] = String(text).split("x").map(Number);
  if (!width || !height || !Number.isFinite(width) || !Number.isFinite(height)) {
    return "";
  }
  let a = width;
  let b = height;
  while (b) {
    [a, b] = [b, a % b];
  }
  return `${width / a}:${height / a}`;
}

function resolutionBitrate(text) {
  const parts = String(text).split("x");
  if (parts.length !== 2) {
    return "-";
  }
  const [width, height] = parts.map(Number);
  return width && height ? estimateBitrate(width, height) : "-";
}

function selectedOptionText(select) {
  const option = select && select.selectedOptions ? select.selectedOptions[0] : null;
  return option ? option.textContent.trim() : "";
}

function probeActualText(probe) {
  const size =
    probe.actual_width !== null &&
    probe.actual_width !== undefined &&
    probe.actual_height !== null &&
    probe.actual_height !== undefined
      ? `${probe.actual_width}x${probe.actual_height}`
      : "?";
  return `→ ${size} (${probe.actual_aspect_ratio || "?"})`;
}

function updateDashboardResolutionOptions(status) {
  if (!resolutionSelect) {
    return;
  }
  const noted = resolutionSelect.value;
  const probes = new Map();
  const results = status && status.phone_capabilities ? status.phone_capabilities.resolution_results : null;
  for (const probe of Array.isArray(results) ? results : []) {
    probes.set(probe.requested, probe);
  }
  const desiredSettings = status && status.desired_settings ? status.desired_settings : null;
  const desired = desiredSettings ? desiredSettings.resolution || "" : "";
  const camera = selectedCamera();
  const profileResolution = camera.resolution || "";
  const desiredRate = desiredSettings ? desiredSettings.frame_rate : "auto";
  const profileRate = camera.frame_rate || "auto";

  const entries = standardResolutions.map((resolution) => {
    const probe = probes.get(resolution);
    if (probe && probe.success === true) {
      return { value: resolution, text: resolution, actual: probeActualText(probe) };
    }
    return { value: resolution, text: `${resolution} (${resolutionAspectLabel(resolution)})`, actual: "" };
  });
  // Rebuilt only when the entries change, so that an open list stays open.
  const key = JSON.stringify(entries);
  if (key !== resolutionOptionsKey) {
    resolutionOptionsKey = key;
    const first = document.createElement("option");
    first.value = "";
    first.textContent = statusTexts.selectResolution;
    const options = [first];
    for (const entry of entries) {
      const option = document.createElement("option");
      option.value = entry.value;
      option.textContent = entry.text;
      if (entry.actual) {
        option.dataset.actual = entry.actual;
      }
      options.push(option);
    }
    resolutionSelect.replaceChildren(...options);
  }
  const chosen = [noted, desired, profileResolution].find(
    (value) => value && entries.some((entry) => entry.value === value),
  );
  resolutionSelect.value = chosen || "";
  showResolutionActual();

  if (fpsSelect) {
    if (!Array.from(fpsSelect.options).some((option) => option.value === "60")) {
      const option = document.createElement("option");
      option.value = "60";
      option.textContent = "60 fps";
      fpsSelect.append(option);
    }
    fpsSelect.value = firstPresent(desiredRate, profileRate, "auto");
  }
  updateDashboardFooterStatus(status);
}

function showResolutionActual() {
  if (!resolutionActual || !resolutionSelect) {
    return;
  }
  const option = resolutionSelect.selectedOptions[0];
  const text = option && option.dataset.actual ? option.dataset.actual : "";
  if (resolutionActual.textContent !== text) {
    resolutionActual.textContent = text;
  }
}

async function applyPhoneResolutionFromDashboard() {
  if (!resolutionSelect || !resolutionSelect.value) {
    return;
  }
  const resolution = resolutionSelect.value;
  const rate = fpsSelect ? fpsSelect.value : "auto";
  try {
    await updateSourceAudio(currentDeviceId(), { resolution, frame_rate: rate });
    // The server stored the same values in the source of the selected profile.
    const camera = selectedCamera();
    camera.resolution = resolution;
    camera.frame_rate = rate;
    showFooterMessage(`${statusTexts.requestedResolution}: ${resolution} @ ${rate}`);
    await refreshDashboardStatus();
  } catch (error) {
    showFooterMessage(`${statusTexts.resolutionFailed}: ${errorMessage(error)}`);
  }
}

async function applyScreenFps() {
  try {
    await updateSourceAudio(`${currentDeviceId()}-screen`, {
      resolution: "",
      frame_rate: screenFpsSelect ? screenFpsSelect.value : "auto",
    });
  } catch (error) {
    showFooterMessage(errorMessage(error));
  }
}

async function toggleSourceAudio(button, deviceId, key, refresh) {
  if (!button) {
    return;
  }
  try {
    // The button shows what the phone last reported: ask for the opposite.
    await updateSourceAudio(deviceId, { [key]: !button.classList.contains("is-on") });
    await refresh();
  } catch (error) {
    showFooterMessage(errorMessage(error));
  }
}

function statusPath(deviceId) {
  return `/api/status/${encodeURIComponent(deviceId)}`;
}

async function refreshDashboardStatus() {
  const status = await getJson(statusPath(currentDeviceId()));
  latestCameraStatus = status;
  updateDashboardResolutionOptions(status);
  const metadata = status.phone_metadata;
  updateAudioToggle(cameraMicrophoneButton, Boolean(metadata && metadata.microphone_enabled), statusTexts.microphone);
  updateDashboardFooterStatus(status);
}

async function refreshScreenStatus() {
  if (!screenActual) {
    return;
  }
  const url = statusPath(`${currentDeviceId()}-screen`);
  const response = await fetch(url, { cache: "no-store" });
  if (!response.ok) {
    reloadWhenSignedOut(response.status);
    return;
  }
  const status = await response.json();
  latestScreenStatus = status;
  updateDashboardFooterStatus(status);
  const metadata = status.phone_metadata;
  updateAudioToggle(screenMicrophoneButton, Boolean(metadata && metadata.microphone_enabled), statusTexts.pcMicrophone);
  updateAudioToggle(
    screenSystemAudioButton,
    Boolean(metadata && metadata.system_audio_enabled),
    statusTexts.pcAudio,
    Boolean(metadata) && metadata.system_audio_available === false,
  );
  let text = statusTexts.waitingForScreen;
  if (metadata && metadata.actual_width && metadata.actual_height) {
    const rate = Number(metadata.frame_rate);
    text = `${metadata.actual_width}x${metadata.actual_height} / ${rate ? `${Math.round(rate)} fps` : "fps ?"}`;
  }
  if (screenActual.textContent !== text) {
    screenActual.textContent = text;
  }
}

function updateDashboardFooterStatus(status) {
  if (!footerNotification) {
    return;
  }
  let current = status;
  if (current === undefined) {
    current = activeViewName() === "screen-viewer" ? latestScreenStatus : latestCameraStatus;
  }
  const metadata = current ? current.phone_metadata : null;
  let state = statusTexts.ready;
  if (current) {
    state = current.phone_connected ? statusTexts.connected : statusTexts.disconnected;
  }
  const displayed = (select) => selectedOptionText(select) || (select ? select.value : "");
  const resolution =
    metadata && metadata.actual_width && metadata.actual_height
      ? `${metadata.actual_width}x${metadata.actual_height}`
      : "-";
  const rate = metadata ? Number(metadata.frame_rate) : 0;
  showFooterMessage(
    [
      `${statusTexts.state}: ${state}`,
      `${statusTexts.rotate}: ${displayed(rotateSelect)}`,
      `${statusTexts.mirror}: ${displayed(mirrorSelect)}`,
      `${statusTexts.fit}: ${displayed(fitSelect)}`,
      `${statusTexts.resolution}: ${resolution}`,
      `${statusTexts.fps}: ${rate ? `${Math.round(rate)} fps` : "-"}`,
      `${statusTexts.bitrate}: ${resolutionBitrate(resolution)}`,
    ].join(" | "),
  );
}

function pairingPath(deviceId, action) {
  return `/api/pairing/${encodeURIComponent(deviceId)}/${action}`;
}

function showPairing(paired) {
  if (pairingStatus) {
    pairingStatus.textContent = `${statusTexts.pairing}: ${paired ? statusTexts.paired : statusTexts.unpaired}`;
  }
  if (pairingResetButton) {
    pairingResetButton.hidden = false;
  }
}

async function refreshPairingStatus() {
  const response = await fetch(pairingPath(currentDeviceId(), "status"), { cache: "no-store" });
  if (!response.ok) {
    reloadWhenSignedOut(response.status);
    throw new Error(String(response.status));
  }
  const body = await response.json();
  showPairing(Boolean(body.paired));
}

async function resetPairing() {
  try {
    const response = await fetch(pairingPath(currentDeviceId(), "reset"), { method: "POST" });
    if (!response.ok) {
      reloadWhenSignedOut(response.status);
      throw new Error(String(response.status));
    }
    showPairing(false);
    showSettingsNotice(statusTexts.pairingReset);
    await refreshPairingStatus();
  } catch (error) {
    showSettingsNotice(errorMessage(error));
  }
}

async function resetSession(screen) {
  const deviceId = screen ? `${currentDeviceId()}-screen` : currentDeviceId();
  const response = await fetch(`/api/session/reset/${encodeURIComponent(deviceId)}`, { method: "POST" });
  if (!response.ok) {
    showFooterMessage(String(response.status));
    reloadWhenSignedOut(response.status);
    return;
  }
  if (screen) {
    showFooterMessage(statusTexts.resetDone);
    await refreshScreenStatus();
    return;
  }
  await refreshDashboardStatus();
  reloadViewerFrame(dashboardViewer);
  showFooterMessage(statusTexts.resetDone);
}

function timerTick() {
  // A page nobody sees asks for nothing; the next tick after it is shown
  // again brings it up to date.
  if (document.hidden) {
    return;
  }
  const tab = activeTabName();
  if (tab !== "camera") {
    return;
  }
  refreshPairingStatus().catch(() => {});
  const view = activeViewName();
  if (view === "viewer") {
    refreshDashboardStatus().catch(() => {});
  } else if (view === "screen-viewer") {
    refreshScreenStatus().catch(() => {});
  }
}

// ---------------------------------------------------------------------------
// Connection and application settings, certificate tab
// ---------------------------------------------------------------------------

let defaultPorts = { http: 0, https: 0 };

const adapterKindOrder = { physical: 0, vpn: 1, internal: 2 };

function compareAdapters(seenNetworks) {
  const kindRank = (adapter) => (Object.hasOwn(adapterKindOrder, adapter.kind) ? adapterKindOrder[adapter.kind] : 3);
  return (a, b) =>
    Number(seenNetworks.has(b.network_id)) - Number(seenNetworks.has(a.network_id)) ||
    Number(b.wifi_sharing === true) - Number(a.wifi_sharing === true) ||
    kindRank(a) - kindRank(b) ||
    (Number(b.traffic_bytes) || 0) - (Number(a.traffic_bytes) || 0) ||
    String(a.name || "").localeCompare(String(b.name || ""));
}

function initializeNetworkSettings() {
  if (!networkMdnsEnabled || !networkIpv4Enabled || !networkAdapterList) {
    return;
  }
  networkMdnsEnabled.checked = networkSettings.mdns_enabled !== false;
  networkIpv4Enabled.checked = networkSettings.ipv4_enabled !== false;
  const chosen = new Set(Array.isArray(networkSettings.adapter_ids) ? networkSettings.adapter_ids : []);
  const history = Array.isArray(networkSettings.connection_history) ? networkSettings.connection_history : [];
  const seenNetworks = new Set(history.map((entry) => entry.network_id));
  const sorted = (Array.isArray(networkAdapters) ? networkAdapters.slice() : []).sort(compareAdapters(seenNetworks));

  networkAdapterList.replaceChildren();
  for (const adapter of sorted) {
    const label = document.createElement("label");
    const box = document.createElement("input");
    box.type = "checkbox";
    box.value = adapter.id;
    box.checked = chosen.size === 0 || chosen.has(adapter.id);
    label.append(box, ` ${adapter.name} — ${adapter.ip}`);
    networkAdapterList.append(label);
  }
  // A network failure leaves the switches as they are, without a text.
  const save = () => saveNetworkSettings().catch(() => {});
  networkMdnsEnabled.addEventListener("change", save);
  networkIpv4Enabled.addEventListener("change", save);
  networkAdapterList.addEventListener("change", save);
}

function showNetworkNotice(text) {
  if (networkSettingsNotice) {
    networkSettingsNotice.textContent = text;
  }
}

async function saveNetworkSettings() {
  if (!networkMdnsEnabled.checked && !networkIpv4Enabled.checked) {
    showNetworkNotice(networkSettingsEnableRequiredText);
    return;
  }
  const adapterIds = Array.from(networkAdapterList.querySelectorAll('input[type="checkbox"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
  // The connection history is the server's own; it is not sent back.
  const body = {
    mdns_enabled: networkMdnsEnabled.checked,
    ipv4_enabled: networkIpv4Enabled.checked,
    adapter_ids: adapterIds,
  };
  const response = await fetch("/api/network-settings", {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  if (!response.ok) {
    showNetworkNotice(response.status === 401 ? networkSettingsAdminRequiredText : networkSettingsSaveFailedText);
    reloadWhenSignedOut(response.status);
    return;
  }
  // Host options, addresses and QR codes follow from the new settings.
  window.location.reload();
}

function toggleSettingsInput(box, input) {
  if (box && input) {
    input.disabled = !box.checked;
  }
}

function configuredPort(box, input) {
  if (!box || !input || !box.checked) {
    return null;
  }
  return input.value === "" ? 0 : Number(input.value);
}

// A port box is ticked only for a configured port; an automatic port shows
// the port in use as the placeholder of its disabled input.
function showPort(box, input, configured, active) {
  if (!box || !input) {
    return;
  }
  box.checked = configured !== null && configured !== undefined;
  input.value = box.checked ? String(configured) : "";
  input.placeholder = active ? String(active) : "";
}

async function loadAppSettings() {
  if (!appSettingsForm) {
    return;
  }
  const view = await getJson("/api/settings");
  defaultPorts = { http: view.http_default_port, https: view.https_default_port };
  showPort(httpPortEnabled, httpPort, view.http_port, view.http_active_port);
  showPort(httpsPortEnabled, httpsPort, view.https_port, view.https_active_port);
  if (profileFileEnabled) {
    profileFileEnabled.checked = view.profile_file !== null && view.profile_file !== undefined;
  }
  if (profileFile) {
    profileFile.value = view.profile_file || "";
  }
  if (appLanguage) {
    appLanguage.value = view.language || dashboardLang;
  }
  if (pairingResetButton) {
    pairingResetButton.hidden = false;
  }
  toggleSettingsInput(httpPortEnabled, httpPort);
  toggleSettingsInput(httpsPortEnabled, httpsPort);
  toggleSettingsInput(profileFileEnabled, profileFile);
}

function onSettingsBoxChange(box, input) {
  toggleSettingsInput(box, input);
  // A port being specified starts from the one in use.
  if (box.checked && input.type === "number" && input.value === "" && input.placeholder) {
    input.value = input.placeholder;
  }
}

async function saveAppSettings(event) {
  event.preventDefault();
  const path = profileFileEnabled && profileFileEnabled.checked && profileFile ? profileFile.value.trim() : "";
  const language = (appLanguage && appLanguage.value) || dashboardLang;
  const body = {
    http_port: configuredPort(httpPortEnabled, httpPort),
    https_port: configuredPort(httpsPortEnabled, httpsPort),
    profile_file: path || null,
    language,
  };
  let response;
  try {
    response = await fetch("/api/settings", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch {
    showSettingsNotice(appSettingsFailedText);
    return;
  }
  if (!response.ok) {
    showSettingsNotice(appSettingsFailedText);
    reloadWhenSignedOut(response.status);
    return;
  }
  const params = new URLSearchParams(window.location.search);
  params.set("lang", language);
  params.set("tab", "settings");
  window.location.assign(`${window.location.pathname}?${params.toString()}`);
}

// Default ports mean automatic: the server takes its defaults and searches
// on from them when one is taken.
function resetDefaultPorts() {
  for (const [box, input, port] of [
    [httpPortEnabled, httpPort, defaultPorts.http],
    [httpsPortEnabled, httpsPort, defaultPorts.https],
  ]) {
    if (box && input) {
      box.checked = false;
      input.value = "";
      input.placeholder = port ? String(port) : input.placeholder;
      toggleSettingsInput(box, input);
    }
  }
  if (appSettingsForm) {
    appSettingsForm.requestSubmit();
  }
}

function updateCertificateUrl() {
  const host = selectedHostOption(certHost);
  const url = firstPresent(host.certUrl);
  if (!url) {
    return;
  }
  if (certLink) {
    certLink.setAttribute("href", url);
  }
  setUrlLink(byId("cert-url"), url);
  if (certHostNote) {
    certHostNote.textContent = host.note || "";
  }
  showQr(certQr, certQrShown, url);
}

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

window.addEventListener("message", onWindowMessage);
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
  fpsSelect.addEventListener("change", () => updateDashboardFooterStatus());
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
