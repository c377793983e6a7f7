// ---------------------------------------------------------------------------
// The .local address as mDNS holds it
// ---------------------------------------------------------------------------

// The server renders the host options for both states; the status answer
// says whether avahi holds this PC's .local name now. Held, the name comes
// first (after the FQDN); lost, it goes last, marked, and the line beside
// the mDNS switch says so.
/* eslint-disable no-undef -- a script value the server writes in */
const hostOptionsByMdns = __HOST_OPTIONS_BY_MDNS_JS__;
/* eslint-enable no-undef */
let mdnsHeld = !hostOptions.some((option) => option.id === "mdns-off");

function followMdnsState(held) {
  if (typeof held !== "boolean" || held === mdnsHeld) {
    return;
  }
  mdnsHeld = held;
  const firstBefore = hostOptions.length > 0 ? hostOptions[0].id : "";
  hostOptions.splice(0, hostOptions.length, ...(held ? hostOptionsByMdns.running : hostOptionsByMdns.notRunning));
  for (const select of [connectionHost, certHost]) {
    if (!select) {
      continue;
    }
    // A selector left on the first address follows the first; another
    // choice stays while it is offered.
    const chosen = select.value;
    initializeHostOptions(select);
    if (chosen !== firstBefore && hostOptions.some((option) => option.id === chosen)) {
      select.value = chosen;
    }
  }
  const line = byId("network-mdns-state");
  if (line) {
    line.hidden = held;
  }
  updateDeviceUrls();
}
