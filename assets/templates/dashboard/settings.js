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
  try {
    await postNoContent("/api/network-settings", body);
  } catch (error) {
    if (error.status === 401) {
      showNetworkNotice(networkSettingsAdminRequiredText);
    } else {
      showNetworkNotice(formFailureText(networkSettingsSaveFailedText, error));
    }
    return;
  }
  // Host options, addresses and QR codes follow from the new settings.
  window.location.reload();
}

// A form's own failure text, and after it the failure in words when it is
// not about the form's values: no answer, a body the server would not take,
// or a server too busy for it (with the wait).
function formFailureText(text, error) {
  if (error.unreachable || [413, 415, 429, 503].includes(error.status)) {
    return thenWords(text, error.message);
  }
  return text;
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
  try {
    await postNoContent("/api/settings", body);
  } catch (error) {
    // Only a refused value (400, 422) is about the ports or the file path.
    const refusedValue = error.status === 400 || error.status === 422;
    showSettingsNotice(refusedValue ? appSettingsFailedText : thenWords(appSettingsNotSavedText, error.message));
    return;
  }
  const params = new URLSearchParams(window.location.search);
  params.set("lang", language);
  params.set("tab", "settings");
  window.location.assign(`${window.location.pathname}?${params.toString()}`);
}

// Default ports are saved as the two ports themselves, ticked. The form's
// own validation runs as for the submit button (before the settings have
// loaded the ports are 0, which it refuses).
function resetDefaultPorts() {
  for (const [box, input, port] of [
    [httpPortEnabled, httpPort, defaultPorts.http],
    [httpsPortEnabled, httpsPort, defaultPorts.https],
  ]) {
    if (box && input) {
      box.checked = true;
      input.value = String(port);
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
