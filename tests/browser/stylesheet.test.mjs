// The stylesheet's state rules, as the page scripts rely on them, measured
// with the browser's computed styles on a page the server rendered.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

import { browserTest, veltoForFile } from "./harness.mjs";
import { addSession, openDashboard, setUpAdmin, until } from "./dashboard_support.mjs";

let token;
const { velto, browser } = veltoForFile({}, async (velto) => {
  token = await setUpAdmin(velto);
});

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
  // Looked at in the same task as the class is set: the page's own status
  // updates, which show the overlay again while it waits, cannot come between.
  const hidden = await page.evaluate(() => {
    const status = document.getElementById("obs-status");
    status.classList.add("is-hidden");
    return getComputedStyle(status).display === "none" && status.getBoundingClientRect().height === 0;
  });
  assert.equal(hidden, true);
});

// Where the stage puts the picture and the side bar, and how the setting
// lists are laid out, for the stage of `view` at the window's size.
function stageLayout(page, view) {
  return page.evaluate((view) => {
    const stage = document.getElementById(view === "viewer" ? "dashboard-viewer-stage" : "dashboard-screen-stage");
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const sidebar = stage.querySelector(".viewer-sidebar");
    const lists = Array.from(stage.querySelectorAll(".viewer-setting-list"), (list) =>
      getComputedStyle(list).gridTemplateColumns.split(" ").length,
    );
    const rootEm = parseFloat(getComputedStyle(document.documentElement).fontSize);
    return {
      panel: box(stage.parentElement),
      stage: box(stage),
      frame: box(stage.querySelector(".viewer-panel-frame")),
      sidebar: box(sidebar),
      sidebarDisplay: getComputedStyle(sidebar).display,
      sidebarOverflow: [getComputedStyle(sidebar).overflowX, getComputedStyle(sidebar).overflowY],
      // Each setting list's columns, and the label texts of the display list.
      lists,
      labels: Array.from(stage.querySelectorAll(".viewer-display-section .viewer-setting-list select"), (s) => s.id),
      rootEm,
    };
  }, view);
}

browserTest("the dashboard's viewer stage: a side column, a row below the picture, the picture alone in full screen", browser, async ({ page, context }) => {
  await addSession(context, token);
  await page.setViewportSize({ width: 1366, height: 800 });
  await openDashboard(page, velto, "?lang=en&view=viewer");

  // The controls column is 28% of the panel, never under 13rem.
  for (const width of [1366, 800, 600]) {
    await page.setViewportSize({ width, height: 800 });
    const got = await stageLayout(page, "viewer");
    const column = Math.max(13 * got.rootEm, 0.28 * got.panel.width);
    assert.ok(Math.abs(got.sidebar.width - column) <= 1, `${width}: side bar ${got.sidebar.width}, want ${column}`);
    assert.ok(Math.abs(got.frame.right - got.sidebar.left) <= 1 && got.sidebar.top === got.frame.top, `${width}: side bar beside the picture`);
    assert.deepEqual(got.sidebarOverflow, ["hidden", "auto"], `${width}`);
    // A wide panel puts each name beside its select; else one column.
    assert.deepEqual(got.lists, [got.panel.width >= 64 * got.rootEm ? 2 : 1], `${width}`);
    assert.deepEqual(got.labels, ["dashboard-rotate", "dashboard-mirror", "dashboard-fit"]);
  }

  // 32rem or narrower: the controls go below the picture in one row that
  // scrolls sideways, the three display selects side by side.
  await page.setViewportSize({ width: 480, height: 800 });
  let got = await stageLayout(page, "viewer");
  assert.ok(got.panel.width <= 32 * got.rootEm, `panel ${got.panel.width}`);
  assert.ok(Math.abs(got.sidebar.top - got.frame.bottom) <= 1 && got.sidebar.width === got.stage.width, "side bar below the picture");
  assert.deepEqual(got.sidebarOverflow, ["auto", "hidden"]);
  assert.deepEqual(got.lists, [3]);
  const row = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#dashboard-viewer-stage .viewer-setting-list label"), (label) => Math.round(label.getBoundingClientRect().top)),
  );
  assert.equal(new Set(row).size, 1, `the display selects share one row: ${row}`);

  // The screen stage's list keeps one column there.
  await page.locator('[data-camera-view="screen-viewer"]').click();
  got = await stageLayout(page, "screen-viewer");
  assert.ok(Math.abs(got.sidebar.top - got.frame.bottom) <= 1);
  assert.deepEqual(got.lists, [1]);

  // Full screen: the stage fills the screen with the picture alone.
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.locator('[data-camera-view="viewer"]').click();
  await page.locator("#dashboard-viewer-fullscreen").click();
  await until("full screen", () => page.evaluate(() => document.fullscreenElement?.id === "dashboard-viewer-stage"));
  got = await stageLayout(page, "viewer");
  const screen = await page.evaluate(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual([got.stage.width, got.stage.height], screen);
  assert.deepEqual([got.frame.width, got.frame.height], screen);
  assert.equal(got.sidebarDisplay, "none");
});
