// The stylesheet's state rules, as the page scripts rely on them, measured
// with the browser's computed styles on a page the server rendered.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { browserTest, veltoForFile } from "./harness.mjs";

const { velto, browser } = veltoForFile();

// Each case: markup added to the page, the element to measure, and the
// computed properties it must have.
const cases = [
  ["hidden wins over a display rule", '<div class="connect-options" hidden></div>', ".connect-options", { display: "none" }],
  ["hidden wins over an open menu panel", '<details class="manage-menu" open><summary>m</summary><div class="create-row" hidden>x</div></details>', ".create-row", { display: "none" }],
  ["an open menu shows its panel", '<details class="manage-menu" open><summary>m</summary><div class="create-row">x</div></details>', ".create-row", { display: "flex" }],
  ["a closed menu hides its panel", '<details class="manage-menu"><summary>m</summary><div class="manage-actions">x</div></details>', ".manage-actions", { display: "none" }],
  ["audio on is green", '<button class="button audio-toggle is-on">a</button>', ".audio-toggle", { backgroundColor: "rgb(63, 185, 80)" }],
  ["audio off is red", '<button class="button audio-toggle is-off">a</button>', ".audio-toggle", { backgroundColor: "rgb(218, 54, 51)" }],
  ["a source toggle off is red", '<button class="button audio-source-toggle is-off">a</button>', ".audio-source-toggle", { backgroundColor: "rgb(218, 54, 51)" }],
  ["a dashboard quick action off is neutral", '<button class="button audio-source-toggle viewer-icon-button is-off">a</button>', ".audio-source-toggle", { backgroundColor: "rgb(28, 33, 40)", color: "rgb(125, 133, 144)" }],
  ["an unavailable source toggle is muted", '<button class="button audio-source-toggle is-unavailable">a</button>', ".audio-source-toggle", { backgroundColor: "rgb(125, 133, 144)", color: "rgb(255, 255, 255)" }],
  ["the active language link", '<nav class="lang-switch"><a class="active" href="#">JP</a></nav>', ".lang-switch a", { backgroundColor: "rgb(47, 129, 247)", color: "rgb(255, 255, 255)" }],
  ["the hidden OBS overlay", '<div class="obs-status is-hidden" id="x-status"></div>', "#x-status", { display: "none" }],
  ["the OBS overlay covers the viewport", '<div class="obs-status" id="x-status"><strong>Velto</strong></div>', "#x-status", { display: "grid", position: "fixed", backgroundColor: "rgb(0, 0, 0)" }],
  ["the overlay's brand lettering", '<div class="obs-status"><strong id="brand">Velto</strong></div>', "#brand", { fontFamily: '"Oleo Script", cursive' }],
  ["a filtered camera video stays laid out", '<div class="phone-preview"><video class="filter-source-active"></video></div>', ".phone-preview video", { opacity: "0", display: "block" }],
  ["the fullscreen source takes no pointer", '<div class="phone-preview"><video class="fullscreen-preview-source"></video></div>', ".phone-preview video", { opacity: "0", pointerEvents: "none" }],
  ["an avatar link never shows", '<a id="connect-avatar" href="#">a</a>', "#connect-avatar", { display: "none" }],
  ["an avatar URL row never shows", '<div class="information-url-item" id="row"><a id="avatar-obs-url">u</a></div>', "#row", { display: "none" }],
  ["an avatar panel never shows", '<section class="camera-mode-panel active" data-camera-view-panel="avatar-viewer"></section>', "section", { display: "none" }],
  ["settings stay gated without access", '<main class="dashboard-page admin-gated"><div id="protected-settings"></div></main>', "#protected-settings", { display: "none" }],
  ["settings show with access", '<main class="dashboard-page"><div id="protected-settings"></div></main>', "#protected-settings", { display: "grid" }],
  ["the embedded viewer has one row", '<main class="receiver-page embedded" id="m"></main>', "#m", { display: "grid", gridTemplateRows: "720px" }],
];

browserTest("state classes have the effects the scripts expect", browser, async ({ page }) => {
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(`${velto.http}/obs/style/camera`);
  for (const [name, markup, selector, want] of cases) {
    const got = await page.evaluate(
      ({ markup, selector, keys }) => {
        document.body.innerHTML = markup;
        const style = getComputedStyle(document.body.querySelector(selector));
        return Object.fromEntries(keys.map((k) => [k, style[k]]));
      },
      { markup, selector, keys: Object.keys(want) },
    );
    assert.deepEqual(got, want, name);
  }
});

browserTest("the served OBS page starts with its overlay over a black stage", browser, async ({ page }) => {
  // With the receiver key the page polls the relay and keeps waiting for a phone.
  const key = fs.readFileSync(path.join(velto.dataDir, "receiver.key"), "utf8").trim();
  await page.goto(`${velto.http}/obs/style/camera?key=${key}`);
  const overlay = await page.locator("#obs-status").boundingBox();
  const viewport = page.viewportSize();
  assert.deepEqual([overlay.width, overlay.height], [viewport.width, viewport.height]);
  assert.equal(await page.locator("#status").textContent(), "Camera waiting");
  await page.evaluate(() => document.getElementById("obs-status").classList.add("is-hidden"));
  assert.equal(await page.locator("#obs-status").isVisible(), false);
});
