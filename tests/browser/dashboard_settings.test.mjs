// Connection and application settings from the dashboard, checked in the
// settings.json that Velto writes: the mDNS and LAN switches, the adapter
// list, automatic and fixed ports, the profile file and the language.
// Top-level names of the dashboard script read by page.evaluate callbacks:
/* global hostOptions, dashboardLang */
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { before } from "node:test";

import { browserTest, veltoForFile } from "./harness.mjs";
import { addSession, openDashboard, readSettings, requestsSeen, setUpAdmin, until } from "./dashboard_support.mjs";

let token;
const history = [{ network_id: "home-net", successful_connections: 4, last_connected_at: 1765000000 }];

// A second address of the same adapter: two boxes with one adapter id. This
// hook comes first, so the address is there before Velto starts.
before(() => {
  execFileSync("ip", ["addr", "add", "10.77.0.2/32", "dev", "lo"]);
});
const { velto, browser } = veltoForFile(
  {
    settings: {
      language: "en",
      network: { mdns_enabled: true, ipv4_enabled: true, adapter_ids: [], connection_history: history },
    },
  },
  async () => {
    token = await setUpAdmin(velto);
  },
);

function adapterBoxes(page) {
  return page.$$eval("#network-adapter-list label", (labels) =>
    labels.map((label) => ({ text: label.textContent, id: label.querySelector("input").value, ticked: label.querySelector("input").checked })),
  );
}

// Runs `action` and waits for the page it causes to be loaded again.
async function reloadedBy(page, action) {
  const loaded = page.waitForEvent("load");
  await action();
  await loaded;
  await until("the sources", () => page.evaluate(() => document.querySelectorAll("#camera-tabs button").length > 0));
}

async function openConnectionSettings(page) {
  await page.evaluate(() => {
    document.getElementById("network-settings").open = true;
  });
}

browserTest("connection settings are saved and the page shows the new hosts", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto);
  await openConnectionSettings(page);
  assert.equal(await page.isChecked("#network-mdns-enabled"), true);
  assert.equal(await page.isChecked("#network-ipv4-enabled"), true);
  const boxes = await adapterBoxes(page);
  assert.deepEqual(boxes.map((b) => [b.id, b.ticked]), [["lo", true], ["lo", true]]);
  assert.deepEqual(boxes.map((b) => b.text).sort(), [" lo — 10.77.0.1", " lo — 10.77.0.2"]);
  // No avahi-daemon in the namespace: the .local name is offered, marked, last.
  assert.equal((await page.evaluate(() => hostOptions.map((o) => o.id))).at(-1), "mdns-off");

  // mDNS off: the body carries the switches and adapters, not the history.
  let body;
  page.on("request", (request) => {
    if (request.url().endsWith("/api/network-settings")) body = request.postDataJSON();
  });
  await reloadedBy(page, () => page.click("#network-mdns-enabled"));
  assert.deepEqual(body, { mdns_enabled: false, ipv4_enabled: true, adapter_ids: ["lo", "lo"] });
  let stored = readSettings(velto).network;
  assert.deepEqual(stored, { mdns_enabled: false, ipv4_enabled: true, adapter_ids: ["lo", "lo"], connection_history: history });
  assert.equal(await page.isChecked("#network-mdns-enabled"), false);
  const ids = await page.evaluate(() => hostOptions.map((o) => o.id));
  assert.equal(ids.some((id) => id.startsWith("mdns")), false);
  assert.ok(ids.every((id) => id.startsWith("lan:") || id === "enterprise-dns"), ids.join());

  // Both switches off is refused before anything is sent.
  await openConnectionSettings(page);
  body = undefined;
  await page.click("#network-ipv4-enabled");
  assert.equal(await page.textContent("#network-settings-notice"), "Enable mDNS or IPv4.");
  await requestsSeen(page);
  assert.equal(body, undefined);
  assert.deepEqual(readSettings(velto).network, stored);

  // Back on; then one address off stores the explicit list of the others.
  await reloadedBy(page, async () => {
    await openConnectionSettings(page);
    await page.click("#network-mdns-enabled");
  });
  await openConnectionSettings(page);
  await reloadedBy(page, () => page.locator("#network-adapter-list input").nth(1).click());
  stored = readSettings(velto).network;
  assert.deepEqual(stored.adapter_ids, ["lo"]);
  assert.deepEqual(stored.connection_history, history);

  // Both addresses share the adapter's id, so both came back ticked.
  assert.deepEqual((await adapterBoxes(page)).map((b) => b.ticked), [true, true]);
  // No box ticked means every adapter: after the reload all are ticked.
  await openConnectionSettings(page);
  await reloadedBy(page, () =>
    page.evaluate(() => {
      const boxes = document.querySelectorAll("#network-adapter-list input");
      for (const box of boxes) box.checked = false;
      boxes[0].dispatchEvent(new Event("change", { bubbles: true }));
    }),
  );
  assert.deepEqual(readSettings(velto).network.adapter_ids, []);
  assert.deepEqual((await adapterBoxes(page)).map((b) => b.ticked), [true, true]);
});

browserTest("a connection change without a session says so", browser, async ({ page }) => {
  await page.goto(`${velto.http}/`);
  await page.evaluate(() => {
    document.getElementById("admin-access-panel").hidden = true;
    document.getElementById("network-settings").open = true;
  });
  await page.click("#network-ipv4-enabled");
  await until("the refusal", async () => (await page.textContent("#network-settings-notice")) === "Sign in as an administrator.");
  assert.equal(await page.isChecked("#network-ipv4-enabled"), false);
});

async function settingsForm(page) {
  return page.evaluate(() => {
    const field = (id) => {
      const element = document.getElementById(id);
      return element.type === "checkbox" ? element.checked : [element.value, element.disabled, element.placeholder];
    };
    return {
      http: [field("http-port-enabled"), ...field("http-port")],
      https: [field("https-port-enabled"), ...field("https-port")],
      profileFile: [field("profile-file-enabled"), ...field("profile-file").slice(0, 2)],
      language: document.getElementById("app-language").value,
    };
  });
}

async function saveSettings(page) {
  await reloadedBy(page, () => page.click('#app-settings-form button[type="submit"]'));
}

browserTest("application settings keep automatic ports automatic and save what is chosen", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto, "?tab=settings&view=qr");
  const form = await until("the loaded settings", async () => {
    const now = await settingsForm(page);
    return now.http[3] ? now : null;
  });
  // Nothing configured: unticked, disabled, the ports in use as placeholders.
  assert.deepEqual(form, {
    http: [false, "", true, "46392"],
    https: [false, "", true, "46393"],
    profileFile: [false, "", true],
    language: "en",
  });

  // Saving untouched keeps them automatic; the language changes at once.
  await page.selectOption("#app-language", "ja");
  await saveSettings(page);
  let settings = readSettings(velto);
  assert.deepEqual([settings.http_port, settings.https_port, settings.profile_file, settings.language], [null, null, null, "ja"]);
  assert.ok(settings.admin_password && settings.network, "the rest of the settings stays");
  assert.equal(await page.evaluate(() => dashboardLang), "ja");
  const query = new URL(page.url()).searchParams;
  assert.deepEqual([query.get("lang"), query.get("tab"), query.get("view")], ["ja", "settings", "qr"]);

  // A port of its own and a profile file.
  await until("the loaded settings", async () => (await settingsForm(page)).http[3] === "46392");
  await page.check("#http-port-enabled");
  assert.equal(await page.inputValue("#http-port"), "46392");
  await page.fill("#http-port", "47001");
  await page.check("#profile-file-enabled");
  await page.fill("#profile-file", "  /tmp/velto-test/profiles.json ");
  await page.selectOption("#app-language", "en");
  await saveSettings(page);
  settings = readSettings(velto);
  assert.deepEqual([settings.http_port, settings.https_port, settings.profile_file, settings.language], [47001, null, "/tmp/velto-test/profiles.json", "en"]);
  const reloaded = await until("the loaded settings", async () => {
    const now = await settingsForm(page);
    return now.http[3] ? now : null;
  });
  assert.deepEqual(reloaded.http, [true, "47001", false, "46392"]);
  assert.deepEqual(reloaded.profileFile, [true, "/tmp/velto-test/profiles.json", false]);

  // Two equal ports are refused; nothing changes on disk.
  await page.check("#https-port-enabled");
  await page.fill("#https-port", "47001");
  await page.click('#app-settings-form button[type="submit"]');
  await until("the refusal", async () => (await page.textContent("#settings-notice")) === "Could not save. Check the port numbers and file path.");
  assert.deepEqual(readSettings(velto), settings);

  // Default ports: both ticked and saved as the default numbers, whatever
  // the inputs held (here the refused pair); the rest stays.
  await reloadedBy(page, () => page.click("#reset-default-ports"));
  settings = readSettings(velto);
  assert.deepEqual([settings.http_port, settings.https_port, settings.profile_file, settings.language], [46392, 46393, "/tmp/velto-test/profiles.json", "en"]);
  const afterDefaults = await until("the loaded settings", async () => {
    const now = await settingsForm(page);
    return now.http[1] ? now : null;
  });
  assert.deepEqual([afterDefaults.http, afterDefaults.https], [
    [true, "46392", false, "46392"],
    [true, "46393", false, "46393"],
  ]);
  // Unticked again, a port is automatic once more.
  await page.uncheck("#http-port-enabled");
  await page.uncheck("#https-port-enabled");
  await saveSettings(page);
  settings = readSettings(velto);
  assert.deepEqual([settings.http_port, settings.https_port], [null, null]);
});

browserTest("default ports before the settings have loaded send nothing", browser, async ({ page, context }) => {
  await addSession(context, token);
  // The settings read never answers: the default ports are still unknown.
  await page.route("**/api/settings", (route) => (route.request().method() === "GET" ? new Promise(() => {}) : route.continue()));
  let sent = false;
  page.on("request", (request) => {
    if (request.method() === "POST" && request.url().endsWith("/api/settings")) sent = true;
  });
  await openDashboard(page, velto, "?tab=settings");
  await page.click("#reset-default-ports");
  assert.equal(await page.evaluate(() => document.getElementById("http-port").validity.rangeUnderflow), true);
  await requestsSeen(page);
  assert.equal(sent, false);
});
