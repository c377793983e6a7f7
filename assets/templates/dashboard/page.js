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
const importInvalidText = "__IMPORT_INVALID_TEXT__";
const importFailedText = "__IMPORT_FAILED_TEXT__";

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
    pairingReadFailed: "Could not read the pairing state",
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
    pairingReadFailed: "ペアリング状態を読み込めませんでした",
    resetDone: "__RESET_DONE__",
  },
}[textLanguage];

// A failed request in words: no answer at all, a lost session, else what
// the answer's status means, its number kept for a bug report.
const failureTexts = {
  en: {
    unreachable: "Velto server is unavailable. Check that Velto is still running.",
    signedOut: "Signed out. Sign in again.",
    unreadable: "The server's answer could not be read.",
    400: "The server could not read the request",
    403: "The server refused this value",
    404: "Not found on the server; it may have been deleted",
    409: "Conflicts with a change made elsewhere; reload the page",
    413: "Too large for the server to take",
    415: "The server takes this request only as JSON",
    429: "Too many requests at once",
    500: "The server could not carry it out; see velto.log",
    503: "Velto is busy",
    other: "The server refused the request",
    // After the words of a 429 or 503: the wait its answer asked for.
    retryIn: (seconds) => `; try again in ${seconds} s`,
    retrySoon: "; try again in a moment",
  },
  ja: {
    unreachable: "Veltoサーバーに接続できません。Veltoが起動しているか確認してください。",
    signedOut: "ログアウトしました。もう一度ログインしてください。",
    unreadable: "サーバーの応答を読み取れませんでした。",
    400: "サーバーが要求を読み取れませんでした",
    403: "サーバーがこの値を受け付けませんでした",
    404: "サーバーに見つかりません。削除された可能性があります",
    409: "別の場所での変更と競合しました。ページを再読み込みしてください",
    413: "大きすぎるためサーバーが受け付けませんでした",
    415: "サーバーはこの要求をJSON形式でのみ受け付けます",
    429: "要求が集中しています",
    500: "サーバーで処理できませんでした。velto.logを確認してください",
    503: "Veltoが混み合っています",
    other: "サーバーが要求を受け付けませんでした",
    retryIn: (seconds) => `。${seconds}秒後にもう一度お試しください`,
    retrySoon: "。しばらくしてからもう一度お試しください",
  },
}[textLanguage];

// The sign-in's answers that are not about the password: the throttle after
// failed tries (429 with its own body), this browser's tries filling its
// share of the hashing lane (429 without) and a full lane (503), each with
// the wait.
const signInWaitTexts = {
  en: {
    throttled: (seconds) =>
      `Too many failed sign-ins. Try again in ${seconds} ${seconds === 1 ? "second" : "seconds"}.`,
    throttledSoon: "Too many failed sign-ins. Try again in a moment.",
    tooMany: (seconds) =>
      `Too many tries at once from this browser. Try again in ${seconds} ${seconds === 1 ? "second" : "seconds"}.`,
    tooManySoon: "Too many tries at once from this browser. Try again in a moment.",
    busy: (seconds) => `Velto is busy. Try again in ${seconds} ${seconds === 1 ? "second" : "seconds"}.`,
    busySoon: "Velto is busy. Try again in a moment.",
  },
  ja: {
    throttled: (seconds) => `ログインの失敗が続いたため、${seconds}秒後にもう一度お試しください。`,
    throttledSoon: "ログインの失敗が続いたため、しばらくしてからもう一度お試しください。",
    tooMany: (seconds) => `このブラウザーからの試行が集中しています。${seconds}秒後にもう一度お試しください。`,
    tooManySoon: "このブラウザーからの試行が集中しています。しばらくしてからもう一度お試しください。",
    busy: (seconds) => `Veltoが混み合っています。${seconds}秒後にもう一度お試しください。`,
    busySoon: "Veltoが混み合っています。しばらくしてからもう一度お試しください。",
  },
}[textLanguage];

// The body of the sign-in throttle's 429 (src/api/admin.hpp).
const signInThrottledBody = "too many failed sign-ins";

// A phone pairs with a source by claiming its id, and the claim takes ids of
// at most this many characters; the server refuses longer ones as well.
const maxSourceIdLength = 128;
const sourceIdTexts = {
  en: {
    nameTooLong: `This name is too long for a source: its id would be longer than ${maxSourceIdLength} characters, and no phone could pair with it.`,
    unclaimable: `No phone can pair with this source: its id is longer than ${maxSourceIdLength} characters. Add a source with a shorter name instead.`,
    importedUnclaimable: (names) =>
      `Imported. No phone can pair with ${names.length === 1 ? "this source" : "these sources"}, whose id is longer than ${maxSourceIdLength} characters: ${names.join(", ")}`,
  },
  ja: {
    nameTooLong: `この名前は送信元には長すぎます。IDが${maxSourceIdLength}文字を超えるため、スマートフォンとペアリングできません。`,
    unclaimable: `この送信元はIDが${maxSourceIdLength}文字を超えるため、スマートフォンとペアリングできません。短い名前で送信元を追加してください。`,
    importedUnclaimable: (names) =>
      `インポートしました。次の送信元はIDが${maxSourceIdLength}文字を超えるため、スマートフォンとペアリングできません: ${names.join("、")}`,
  },
}[textLanguage];

const appSettingsFailedText = {
  en: "Could not save. Check the port numbers and file path.",
  ja: "保存できませんでした。ポート番号とファイルパスを確認してください。",
}[textLanguage];
// A form's failure text, then the failure's words (Japanese sentences
// follow each other without a blank).
function thenWords(text, words) {
  return `${text}${textLanguage === "ja" ? "" : " "}${words}`;
}
// Before the words of a failure that is not about the form's values.
const appSettingsNotSavedText = { en: "Could not save.", ja: "保存できませんでした。" }[textLanguage];
const importTooLargeText = {
  en: "Could not import: the file is larger than the 2 MiB the server takes.",
  ja: "インポートできませんでした: ファイルがサーバーの受け付ける2 MiBを超えています。",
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
const adminPasswordNotice = byId("admin-password-notice");
const pairingNotice = byId("pairing-notice");
const profileNotice = byId("profile-notice");
const cameraNotice = byId("camera-notice");
const sourceNotice = byId("source-notice");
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

// A message in the footer (a copy's result, a failure) stays for a while:
// the status line, which every status read rewrites, waits until then,
// unless the user changes what the line itself shows. One written while the
// footer is hidden (another tab) waits, its while not begun, until it shows.
const footerMessageHoldMs = 8000;
let footerMessageHeldUntil = 0;

function writeFooter(text) {
  if (footerNotification && footerNotification.textContent !== text) {
    footerNotification.textContent = text;
  }
}

function showFooterMessage(text) {
  footerMessageHeldUntil = footerNotification && footerNotification.hidden ? Infinity : Date.now() + footerMessageHoldMs;
  writeFooter(text);
}

// The footer is shown again: a message that waited unseen begins its while.
function footerShown() {
  if (footerMessageHeldUntil === Infinity) {
    footerMessageHeldUntil = Date.now() + footerMessageHoldMs;
  }
}

function showFooterStatus(text, { byUser = false } = {}) {
  if (!byUser && Date.now() < footerMessageHeldUntil) {
    return;
  }
  footerMessageHeldUntil = 0;
  writeFooter(text);
}

function showSettingsNotice(text) {
  if (settingsNotice) {
    settingsNotice.textContent = text;
  }
}

// The outcome of an action beside the control that started it, where the
// eye is when the click was made; no text hides the line.
function showNotice(element, text) {
  if (element) {
    element.textContent = text;
    element.hidden = !text;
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

// The whole seconds an answer's Retry-After asks for (at least 1), or null
// without a usable one.
function retryAfterWait(response) {
  const value = response.headers ? response.headers.get("retry-after") : null;
  if (value === null || !/^\s*\d+\s*$/.test(value)) {
    return null;
  }
  return Math.max(1, Number(value));
}

// The words for an answer's status (the number kept after them); 422 is a
// refusal of the body, as 400 is. A 429 or 503 also says how long
// to wait.
function statusText(status, retrySeconds = null) {
  if (status === 401) {
    return failureTexts.signedOut;
  }
  const key = status === 422 ? 400 : status;
  let wait = "";
  if (status === 429 || status === 503) {
    wait = retrySeconds === null ? failureTexts.retrySoon : failureTexts.retryIn(retrySeconds);
  }
  return `${failureTexts[key] || failureTexts.other}${wait} (${status})`;
}

// A refused request as an error in words; `status` stays for callers that
// tell refusals apart.
function requestFailed(url, response) {
  reloadWhenSignedOut(response.status);
  const error = new Error(statusText(response.status, retryAfterWait(response)));
  error.status = response.status;
  error.url = url;
  return error;
}

// The answer, or an error in words when none came (Velto stopped, the
// network gone) instead of the browser's own English text.
async function dashboardFetch(url, init) {
  try {
    return await fetch(url, init);
  } catch (error) {
    const failure = new Error(failureTexts.unreachable);
    failure.unreachable = true;
    failure.cause = error;
    throw failure;
  }
}

async function answerJson(response) {
  try {
    return await response.json();
  } catch (error) {
    throw new Error(failureTexts.unreadable, { cause: error });
  }
}

async function getJson(url) {
  const response = await dashboardFetch(url, { cache: "no-store" });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return answerJson(response);
}

async function postJson(url, payload = null) {
  const options = { method: "POST" };
  if (payload !== null) {
    options.headers = { "Content-Type": "application/json" };
    options.body = JSON.stringify(payload);
  }
  const response = await dashboardFetch(url, options);
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return answerJson(response);
}

async function postNoContent(url, payload) {
  const response = await dashboardFetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
}

async function deleteJson(url) {
  const response = await dashboardFetch(url, { method: "DELETE" });
  if (!response.ok) {
    throw requestFailed(url, response);
  }
  return answerJson(response);
}

// The password requests answer without a body; their callers read the status.
function sendPassword(url, password) {
  return dashboardFetch(url, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ password }),
  });
}
