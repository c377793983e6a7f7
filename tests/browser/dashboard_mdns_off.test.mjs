// The dashboard while mDNS is switched on but nothing is advertised (this
// namespace runs no avahi-daemon, so Velto's registration fails): the .local
// name must not be the address the page hands out. It stays in the list,
// last and marked, and the connection settings say that it is not running.
// Top-level names of the dashboard script read by page.evaluate callbacks:
/* global hostOptions */
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { addSession, openDashboard, readQr, setUpAdmin, until } from "./dashboard_support.mjs";
import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";

let token;
const { velto, browser } = veltoForFile(
  { settings: { network: { mdns_enabled: true, ipv4_enabled: true, adapter_ids: [], connection_history: [] } } },
  async () => {
    token = await setUpAdmin(velto);
  },
);

const texts = {
  en: { mark: "mDNS not running", state: /^mDNS is not running/ },
  ja: { mark: "mDNS停止中", state: /^mDNSが動作していません/ },
};

for (const lang of ["en", "ja"]) {
  browserTest(`an unadvertised .local name is never the chosen address (${lang})`, browser, async ({ page, context }) => {
    assert.match(fs.readFileSync(path.join(velto.dataDir, "logs", "velto.log"), "utf8"), /mDNS daemon initialization failed/);
    assert.doesNotMatch(velto.output(), /mDNS:/);
    await addSession(context, token);
    await page.setViewportSize({ width: 1366, height: 800 });
    await openDashboard(page, velto, `?lang=${lang}`);

    const options = await page.$$eval("#connection-host option", (all) => all.map((o) => [o.value, o.textContent]));
    assert.equal(options[0][0], "lan:lo");
    const [lastId, lastLabel] = options.at(-1);
    assert.equal(lastId, "mdns-off");
    assert.ok(lastLabel.startsWith("PC name .local (") && lastLabel.endsWith(texts[lang].mark), lastLabel);
    assert.equal(options.filter(([id]) => id.startsWith("mdns")).length, 1);
    assert.equal(await page.inputValue("#connection-host"), "lan:lo");
    assert.equal(await page.inputValue("#cert-host"), "lan:lo");

    // Every address the page shows and the QR code a phone scans use the LAN address.
    const shown = await page.$$eval("a[id$='-url'] code", (codes) => codes.map((c) => c.textContent));
    assert.ok(shown.length > 5, shown.join());
    for (const address of shown) assert.match(address, /^https?:\/\/10\.77\.0\.1:/, address);
    assert.equal(await readQr(page.locator("#phone-qr")), `https://10.77.0.1:46393/default?lang=${lang}`);

    // The switch shows what is stored (on); the line beside it what runs.
    await page.click("#network-settings summary");
    assert.equal(await page.isChecked("#network-mdns-enabled"), true);
    const state = page.locator("#network-mdns-state");
    assert.equal(await state.isVisible(), true);
    assert.match(await state.textContent(), texts[lang].state);
    const [box, line] = await Promise.all([page.locator("#network-mdns-enabled").boundingBox(), state.boundingBox()]);
    assert.ok(line.y >= box.y && line.y - box.y < 120, `the state line is beside the switch: ${JSON.stringify([box, line])}`);
    await page.screenshot({ path: artifactPath(`dashboard-mdns-off-${lang}.png`) });
    assert.deepEqual(await layoutFaults(page, { lang }), []);

    // Choosing the marked name still works as a choice; the note says why not to.
    await page.click("[data-tab='certificate']");
    await page.selectOption("#cert-host", "mdns-off");
    const note = await page.textContent("#cert-host-note");
    assert.match(note, lang === "ja" ? /mDNSが動作していない/ : /mDNS is not running/);
    assert.equal(await page.evaluate(() => hostOptions.at(-1).note), note);
  });
}

// The status as the server answers it, but with avahi holding the .local
// name or not, as the setter it returns says. One handler for the page's
// life: a read in flight when the test ends is let go.
async function answerMdns(page, pattern = "**/api/status/default") {
  const answer = { held: false };
  await page.route(pattern, async (route) => {
    try {
      const response = await route.fetch();
      const body = { ...(await response.json()), mdns_advertised: answer.held };
      await route.fulfill({ response, body: JSON.stringify(body) });
    } catch {
      await route.abort().catch(() => {});
    }
  });
  return (held) => {
    answer.held = held;
  };
}

async function optionIds(page, select) {
  return page.$$eval(`${select} option`, (all) => all.map((o) => o.value));
}

// A page left open follows what its status reads say: the name is taken back
// first (and preselected) when avahi holds it again, and moves back to the
// end, marked, when it is lost.
for (const lang of ["en", "ja"]) {
  browserTest(`an open page follows the .local name's recovery and loss (${lang})`, browser, async ({ page, context }) => {
    await addSession(context, token);
    await page.setViewportSize({ width: 1366, height: 768 });
    await openDashboard(page, velto, `?lang=${lang}`);
    assert.deepEqual(await optionIds(page, "#connection-host"), ["lan:lo", "mdns-off"]);
    await page.click("#network-settings summary");

    const holdName = await answerMdns(page);
    holdName(true);
    await until("the .local name first", async () => (await page.inputValue("#connection-host")) === "mdns");
    for (const select of ["#connection-host", "#cert-host"]) {
      assert.deepEqual(await optionIds(page, select), ["mdns", "lan:lo"], select);
      assert.equal(await page.inputValue(select), "mdns", select);
    }
    const label = await page.textContent("#connection-host option[value='mdns']");
    assert.match(label, /^PC name \.local \([^)]+\.local\)$/);
    const host = label.slice("PC name .local (".length, -1);
    assert.equal(await page.isVisible("#network-mdns-state"), false);
    await until("the .local phone address", async () =>
      (await page.textContent("#phone-url code")) === `https://${host}:46393/default?lang=${lang}`);
    assert.equal(await readQr(page.locator("#phone-qr")), `https://${host}:46393/default?lang=${lang}`);
    for (const [width, height] of [[1366, 768], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: artifactPath(`dashboard-mdns-held-${lang}-${width}.png`), fullPage: true });
      assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
    }

    // Lost again.
    await page.setViewportSize({ width: 1366, height: 768 });
    holdName(false);
    await until("the LAN address first", async () => (await page.inputValue("#connection-host")) === "lan:lo");
    for (const select of ["#connection-host", "#cert-host"]) {
      assert.deepEqual(await optionIds(page, select), ["lan:lo", "mdns-off"], select);
      assert.equal(await page.inputValue(select), "lan:lo", select);
    }
    assert.ok((await page.textContent("#connection-host option[value='mdns-off']")).endsWith(texts[lang].mark));
    assert.equal(await page.isVisible("#network-mdns-state"), true);
    assert.match(await page.textContent("#network-mdns-state"), texts[lang].state);
    await until("the LAN phone address", async () =>
      (await page.textContent("#phone-url code")) === `https://10.77.0.1:46393/default?lang=${lang}`);
    for (const [width, height] of [[1366, 768], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: artifactPath(`dashboard-mdns-lost-${lang}-${width}.png`), fullPage: true });
      assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
    }
  });
}

// The screen view reads the screen source's status on its ticks; that answer
// says the same of the .local name, and the page follows it there too.
for (const lang of ["en", "ja"]) {
  browserTest(`the screen view follows the .local name's recovery and loss (${lang})`, browser, async ({ page, context }) => {
    await addSession(context, token);
    await page.setViewportSize({ width: 1366, height: 768 });
    await openDashboard(page, velto, `?lang=${lang}&view=screen-viewer`);
    const holdName = await answerMdns(page, "**/api/status/default*");
    for (const [held, first, ids] of [
      [true, "mdns", ["mdns", "lan:lo"]],
      [false, "lan:lo", ["lan:lo", "mdns-off"]],
    ]) {
      holdName(held);
      await until(`the first address with the name ${held ? "held" : "lost"}`, async () => (await page.inputValue("#connection-host")) === first);
      for (const select of ["#connection-host", "#cert-host"]) {
        assert.deepEqual(await optionIds(page, select), ids, select);
      }
      assert.equal(await page.isVisible("#dashboard-screen-viewer"), true);
      for (const [width, height] of [[1366, 768], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: artifactPath(`dashboard-mdns-screen-${held ? "held" : "lost"}-${lang}-${width}.png`) });
        assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
      }
      await page.setViewportSize({ width: 1366, height: 768 });
    }
  });
}
