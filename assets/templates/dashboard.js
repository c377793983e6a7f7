"use strict";

// What the server renders into the dashboard: texts, the access state, and
// (with an administrator session only) the host options, connection
// settings and adapters. Without a session the data values are empty.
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
const resetDoneText = "__RESET_DONE__";
const selectedProfileId = "__SELECTED_PROFILE_ID__";
// With an administrator session only: copied viewer and OBS addresses work
// on their own with it.
const receiverKey = "__RECEIVER_KEY__";
