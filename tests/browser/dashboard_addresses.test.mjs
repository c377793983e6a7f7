// The addresses the dashboard hands out: every link, open button and QR
// code follows the chosen host and source, viewer and OBS addresses carry
// the receiver key, copying works with and without a clipboard, and the
// certificate tab gives the CA download of the chosen host.
// Top-level names of the dashboard script read by page.evaluate callbacks:
/* global hostOptions */
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";
import { addSession, openDashboard, readQr, receiverKeyOf, recordTexts, setUpAdmin, until } from "./dashboard_support.mjs";

let token;
let key;
const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async () => {
  token = await setUpAdmin(velto);
  key = receiverKeyOf(velto);
});

// Every address line of the page: its link target, the shown text and its
// open button.
function addressLines(page) {
  return page.evaluate(() => {
    const lines = {};
    for (const link of document.querySelectorAll(".information-url-line a[id]:not(.button)")) {
      const open = link.closest(".information-url-line").querySelector("a.button");
      lines[link.id] = { href: link.getAttribute("href"), shown: link.textContent, open: open.getAttribute("href") };
    }
    return lines;
  });
}

browserTest("choosing a host rebuilds every address and the phone QR code", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto);
  const options = await page.evaluate(() => hostOptions);
  assert.ok(options.length >= 2, JSON.stringify(options));
  const select = await page.$$eval("#connection-host option", (all) => all.map((o) => [o.value, o.textContent]));
  assert.deepEqual(select, options.map((o) => [o.id, o.label]));

  for (const option of [...options].reverse()) {
    await page.selectOption("#connection-host", option.id);
    const receiver = (base, source) => `${base}/default/${source}?lang=en&key=${key}`;
    const expected = {
      "phone-url": `${option.connectBase}/default?lang=en`,
      "obs-https-url": receiver(option.obsHttpsBase, "camera"),
      "obs-url": receiver(option.obsBase, "camera"),
      "screen-obs-https-url": receiver(option.obsHttpsBase, "screen"),
      "screen-obs-url": receiver(option.obsBase, "screen"),
      "viewer-https-url": receiver(option.viewerHttpsBase, "camera"),
      "viewer-url": receiver(option.viewerBase, "camera"),
      "screen-viewer-https-url": receiver(option.viewerHttpsBase, "screen"),
      "screen-viewer-url": receiver(option.viewerBase, "screen"),
      "pc-https-url": option.dashboardHttpsUrl,
      "pc-url": option.dashboardUrl,
      "settings-pc-https-url": option.dashboardHttpsUrl,
      "settings-pc-url": option.dashboardUrl,
    };
    const lines = await addressLines(page);
    for (const [id, url] of Object.entries(expected)) {
      assert.deepEqual(lines[id], { href: url, shown: url, open: url }, `${option.id} ${id}`);
    }
    // The certificate tab has a host choice of its own.
    assert.equal(lines["cert-url"].href, options[0].certUrl);
    assert.equal(await readQr(page.locator("#phone-qr")), expected["phone-url"]);
  }
});

browserTest("the server's first QR image stays until the address changes", browser, async ({ page, context }) => {
  await addSession(context, token);
  const asked = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname === "/qr") asked.push(new URL(request.url()).searchParams.get("value"));
  });
  await openDashboard(page, velto);
  assert.match(await page.getAttribute("#phone-qr", "src"), /^data:image\/svg\+xml;base64,/);
  assert.match(await page.getAttribute("#cert-qr", "src"), /^data:image\/svg\+xml;base64,/);
  assert.deepEqual(asked, []);
  const second = await page.evaluate(() => hostOptions[1].id);
  await page.selectOption("#connection-host", second);
  await until("the new phone QR", () => asked.length === 1);
  assert.equal(asked[0], await page.getAttribute("#phone-url", "href"));
});

browserTest("copy puts the address on the clipboard of a secure page", browser, async ({ page, context }) => {
  await addSession(context, token);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: velto.http });
  await openDashboard(page, velto);
  const address = await page.getAttribute("#obs-url", "href");
  // A copy's result gives way to the status line after a while.
  const footer = await recordTexts(page, "#footer-notification");
  await page.click('[data-copy-target="obs-url"]');
  await footer.shown("the copied text", `Copied: ${address}`);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
});

// The footer is hidden on the certificate and settings tabs, and the status
// line rewrites it on every tick: a copy's result written there waits,
// unseen and not yet counting down, until the camera tab shows the footer.
// The page's clock is the test's, so the ticks come when the test says.
/* global latestCameraStatus:writable */
const copied = { en: "Copied", ja: "コピーしました" };
for (const lang of ["en", "ja"]) {
  for (const [tab, target] of [["certificate", "cert-url"], ["settings", "settings-pc-url"]]) {
    browserTest(`a copy's result on the ${tab} tab is shown when the footer is (${lang})`, browser, async ({ page, context }) => {
      await addSession(context, token);
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: velto.http });
      await page.clock.install();
      await openDashboard(page, velto, `?lang=${lang}&tab=${tab}`);
      const footer = page.locator("#footer-notification");
      assert.equal(await footer.isHidden(), true);
      const address = await page.evaluate((id) => document.getElementById(id).href, target);
      await page.click(`[data-copy-target="${target}"]`);
      const message = `${copied[lang]}: ${address}`;
      await until("the copy's result", async () => (await footer.textContent()) === message);

      // Status ticks long past the message's while.
      const statusRead = async () => {
        await page.evaluate(() => {
          latestCameraStatus = null;
        });
        await page.clock.runFor(30000);
        await until("a status read", () => page.evaluate(() => latestCameraStatus !== null));
      };
      await statusRead();
      await page.click("[data-tab='camera']");
      assert.equal(await footer.isVisible(), true);
      assert.equal(await footer.textContent(), message);
      for (const [width, height] of [[1366, 768], [390, 844]]) {
        await page.setViewportSize({ width, height });
        await page.screenshot({ path: artifactPath(`footer-after-${tab}-copy-${lang}-${width}.png`) });
        assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
      }

      // Seen, it gives way to the status line once its while is over.
      await statusRead();
      assert.notEqual(await footer.textContent(), message);
    });
  }
}

browserTest("without a clipboard the address is selected for copying by hand", browser, async ({ page, context }) => {
  // Plain HTTP from a LAN address: no clipboard API at all.
  await context.addCookies([{ name: "velto_admin", value: token, domain: new URL(velto.lanHttp).hostname, path: "/" }]);
  await page.goto(`${velto.lanHttp}/`);
  await until("the sources", () => page.evaluate(() => document.querySelectorAll("#camera-tabs button").length > 0));
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  const footer = await recordTexts(page, "#footer-notification");
  await page.click('[data-copy-target="viewer-url"]');
  await footer.shown("the fallback text", "URL selected. Copy it manually.");
  assert.equal(await page.evaluate(() => window.getSelection().toString()), await page.textContent("#viewer-url"));
});

browserTest("the certificate tab follows its own host and downloads the local CA", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto, "?tab=certificate");
  const options = await page.evaluate(() => hostOptions);
  for (const option of options) {
    await page.selectOption("#cert-host", option.id);
    assert.equal(await page.getAttribute("#cert-url", "href"), option.certUrl);
    assert.equal(await page.textContent("#cert-url"), option.certUrl);
    assert.equal(await page.getAttribute("#cert-link", "href"), option.certUrl);
    assert.equal(await page.textContent("#cert-host-note"), option.note);
    assert.equal(await readQr(page.locator("#cert-qr")), option.certUrl);
  }
  // The phone addresses did not move.
  assert.equal(await page.getAttribute("#phone-url", "href"), `${options[0].connectBase}/default?lang=en`);

  // Only a LAN address resolves inside the test's namespace.
  const lan = options.find((option) => option.id.startsWith("lan:"));
  await page.selectOption("#cert-host", lan.id);
  // The link opens a new tab, which downloads.
  const downloaded = new Promise((resolve) => {
    page.once("download", resolve);
    context.once("page", (popup) => popup.once("download", resolve));
  });
  await page.click("#cert-link");
  const download = await downloaded;
  assert.equal(download.suggestedFilename(), "velto-local-ca.pem");
  const ca = fs.readFileSync(path.join(velto.dataDir, "certificates", "velto-ca.pem"), "utf8");
  assert.equal(fs.readFileSync(await download.path(), "utf8"), ca);
});
