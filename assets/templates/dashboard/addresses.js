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
    if (!footerNotification.hidden) {
      footerShown();
    }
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
    // Set on every rebuild, the same address included: the viewer loads
    // afresh, so a source or profile switch never leaves an old picture.
    dashboardScreenViewer.src = viewerFrameUrl(sameOriginViewerUrl(id, "screen"), dashboardScreenViewerReceiverId());
  }

  setAddressLine("obs-url", "obs-open", receiverAddress(obsHttp, "camera"));
  setAddressLine("obs-https-url", "obs-https-open", receiverAddress(obsHttps, "camera"));
  setAddressLine("screen-obs-url", "screen-obs-open", receiverAddress(obsHttp, "screen"));
  setAddressLine("screen-obs-https-url", "screen-obs-https-open", receiverAddress(obsHttps, "screen"));

  refreshPairingStatus().catch((error) => showPairingNotice(errorMessage(error)));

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
