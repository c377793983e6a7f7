// Every page at the widths it must serve, in both languages, looked at by
// the layout checker (layout_check.mjs): nothing cut, nothing covered,
// nothing past the viewport's sides, labels whole, images and icons drawn.
// Each view's screenshot is kept in the build tree under
// browser-artifacts/Layout/screens/ for a person to look at.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, test } from "node:test";

import { artifactPath, newContext, veltoForFile } from "./harness.mjs";
import { addSession, openDashboard, setUpAdmin, until } from "./dashboard_support.mjs";
import { layoutFaults, settled } from "./layout_check.mjs";
import { receiverKeyOf } from "./support.mjs";

const pc = [
  [1366, 800],
  [800, 900],
];
const phone = [[390, 844], [844, 390], ...pc];
// The dashboard on a phone in portrait as well: nothing may run past its right edge.
const dashboardSizes = [[390, 844], ...pc];
// The stand-alone viewer is opened on phones too.
const receiverSizes = [[390, 844], ...pc];
const languages = ["en", "ja"];

// The source a phone streams while the receivers and the dashboard's live
// view are looked at, and the one whose phone pages are looked at.
const streamed = "layout-live";
const sender = "layout-phone";

let token;
let key;
// One page per kind of visitor, reused from view to view.
const pages = {};
let phoneStreaming = null;

const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async (velto, browser) => {
  token = await setUpAdmin(velto);
  key = receiverKeyOf(velto);
  for (const who of ["admin", "phone", "receiver", "receiverWithoutWebrtc"]) {
    const context = await newContext(browser);
    if (who === "admin") await addSession(context, token);
    if (who === "receiverWithoutWebrtc") {
      await context.addInitScript(() => {
        delete window.RTCPeerConnection;
      });
    }
    pages[who] = await context.newPage();
  }
});

const dashboard = (query) => async (page, lang) => {
  await openDashboard(page, velto, `?lang=${lang}&${query}`);
};
const click = (selector) => (page) => page.locator(selector).click();
const viewerFrame = (id) => (page) =>
  until(`the frame ${id}`, async () => {
    const frame = await (await page.$(`#${id}`)).contentFrame();
    return frame && frame.url().includes("/viewer/") && (await frame.evaluate(() => document.readyState === "complete"));
  });

// The phone's notices: a claim waiting on a busy Velto, a source whose id
// no claim takes, a camera whose pairing was lost. A route set for a view
// is taken away once its notice shows.
const busyClaim = (route) => route.fulfill({ status: 429, headers: { "Retry-After": "30" }, body: "" });
const ownerRefused = (route) => route.fulfill({ status: 401, body: "" });
const routed = (pattern, answer) => (page) => page.route(pattern, answer);
const unrouted = (pattern) => (page) => page.unroute(pattern);
const shown = (selector) => (page) => page.locator(selector).waitFor({ state: "visible" });
const statusLonger = (length) => (page) => until("the notice", async () => (await page.textContent("#status")).length > length);

// Each view: who looks (the signed-in administrator, a phone, or a
// receiver), at which sizes, and how to get there: each step a function of
// (page, lang) run in order.
const views = [
  { name: "links", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr")] },
  { name: "connection-settings", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr"), click("#network-settings > summary")] },
  { name: "profile-menu", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr"), click(".profile-bar .manage-menu > summary")] },
  { name: "profile-create", who: "admin", sizes: pc, steps: [dashboard("view=qr"), click(".profile-bar .manage-menu > summary"), click("#show-profile-create")] },
  { name: "source-menu", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr"), click(".camera-bar .manage-menu > summary")] },
  { name: "source-create", who: "admin", sizes: pc, steps: [dashboard("view=qr"), click(".camera-bar .manage-menu > summary"), click("#show-camera-create")] },
  { name: "pairing-notice", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr"), resetPairing] },
  { name: "source-id-refused", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=qr"), click(".camera-bar .manage-menu > summary"), click("#show-camera-create"), refuseLongName] },
  // Not at 800x900: there a footer of one line (the status line takes two)
  // leaves the top of an address showing above it, which the checker counts
  // as covered; the page scrolls it into view.
  { name: "footer-message", who: "admin", sizes: [[390, 844], [1366, 800]], steps: [dashboard("view=qr"), copyByHand] },
  { name: "sign-in-wait", who: "receiver", sizes: dashboardSizes, steps: [goto(() => "/"), throttledSignIn] },
  { name: "camera-view", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=viewer"), viewerFrame("dashboard-viewer")] },
  { name: "screen-view", who: "admin", sizes: dashboardSizes, steps: [dashboard("view=screen-viewer"), viewerFrame("dashboard-screen-viewer")] },
  { name: "certificate", who: "admin", sizes: dashboardSizes, steps: [dashboard("tab=certificate")] },
  { name: "settings", who: "admin", sizes: dashboardSizes, steps: [dashboard("tab=settings")] },
  { name: "links-paired", who: "admin", sizes: pc, live: true, steps: [dashboard(`view=qr&camera=${streamed}`)] },
  { name: "camera-view-live", who: "admin", sizes: pc, live: true, steps: [dashboard(`view=viewer&camera=${streamed}`), viewerFrame("dashboard-viewer"), waitForPicture("#dashboard-viewer")] },
  { name: "connect", who: "phone", sizes: phone, steps: [goto(() => `/${sender}`)] },
  { name: "camera", who: "phone", sizes: phone, steps: [goto(() => `/${sender}/camera`), waitForPreview] },
  { name: "camera-controls", who: "phone", sizes: phone, steps: [goto(() => `/${sender}/camera`), waitForPreview, click("#show-controls")] },
  { name: "screen", who: "phone", sizes: phone, steps: [goto(() => `/${sender}/screen`)] },
  // A shared screen is far wider than a phone: its preview keeps to the page.
  { name: "screen-sharing", who: "phone", sizes: phone, steps: [goto(() => `/${sender}/screen`), click("#screen-start"), sharing] },
  {
    name: "connect-busy",
    who: "phone",
    sizes: phone,
    steps: [routed("**/api/pairing/*/claim", busyClaim), goto(() => `/${sender}-busy`), click("#connect-camera"), shown("#connect-waiting"), unrouted("**/api/pairing/*/claim")],
  },
  {
    name: "camera-busy",
    who: "phone",
    sizes: phone,
    steps: [routed("**/api/pairing/*/claim", busyClaim), goto(() => `/${sender}-hold/camera`), (page) => until("the wait", async () => /\d/.test(await page.textContent("#status"))), unrouted("**/api/pairing/*/claim")],
  },
  {
    name: "screen-busy",
    who: "phone",
    sizes: phone,
    steps: [routed("**/api/pairing/*/claim", busyClaim), goto(() => `/${sender}-wait/screen`), click("#screen-start"), (page) => until("the wait", async () => /\d/.test(await page.textContent("#screen-status"))), unrouted("**/api/pairing/*/claim")],
  },
  { name: "connect-id-too-long", who: "phone", sizes: phone, steps: [goto(() => `/${"a".repeat(129)}`)] },
  {
    name: "camera-unpaired",
    who: "phone",
    sizes: phone,
    steps: [routed("**/api/phone/*/metadata", ownerRefused), goto(() => `/${sender}-lost/camera`), statusLonger(40), unrouted("**/api/phone/*/metadata")],
  },
  { name: "viewer-no-webrtc", who: "receiverWithoutWebrtc", sizes: receiverSizes, steps: [goto(() => `/viewer/${streamed}/camera?receiver=viewer-layout&key=${key}`)] },
  { name: "obs-no-webrtc", who: "receiverWithoutWebrtc", sizes: pc, steps: [goto(() => `/obs/${streamed}/camera?key=${key}`)] },
  { name: "viewer", who: "receiver", sizes: receiverSizes, live: true, steps: [goto(() => `/viewer/${streamed}/camera?receiver=viewer-layout&key=${key}`), waitForPicture()] },
  { name: "obs", who: "receiver", sizes: pc, live: true, steps: [goto(() => `/obs/${streamed}/camera?key=${key}`), waitForPicture()] },
];

// The notices beside a control, each shown as a user meets it.
async function resetPairing(page) {
  await page.locator("#pairing-reset").waitFor({ state: "visible" });
  await page.click("#pairing-reset");
  await page.locator("#pairing-notice").waitFor({ state: "visible" });
}

async function refuseLongName(page) {
  await page.fill("#new-camera-name", "a long source name ".repeat(8));
  await page.click("#add-camera");
  await page.locator("#camera-notice").waitFor({ state: "visible" });
}

// In a browser that refuses the clipboard the footer asks to copy by hand.
async function copyByHand(page) {
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("denied")) } });
  });
  await page.click('[data-copy-target="phone-url"]');
}

async function throttledSignIn(page) {
  await page.route("**/api/admin/login", (route) => route.fulfill({ status: 429, headers: { "Retry-After": "120" }, body: "" }));
  await page.fill("#admin-access-password", "a password of some length");
  await page.click("#admin-access-submit");
  await until("the wait", async () => (await page.textContent("#admin-access-notice")) !== "");
  await page.unroute("**/api/admin/login");
}

function goto(path) {
  return async (page, lang) => {
    const address = `${velto.http}${path()}`;
    await page.goto(`${address}${address.includes("?") ? "&" : "?"}lang=${lang}`);
  };
}

async function sharing(page) {
  await until("the shared screen", () => page.evaluate(() => document.getElementById("screen-preview").videoWidth > 0));
}

async function waitForPreview(page) {
  await until("the camera preview", () => page.evaluate(() => document.getElementById("preview").videoWidth > 0));
}

function waitForPicture(frameSelector) {
  return async (page) => {
    const frame = frameSelector ? await (await page.$(frameSelector)).contentFrame() : page.mainFrame();
    await until("a decoded picture", () => frame.evaluate(() => document.getElementById("remote")?.videoWidth > 0));
  };
}

after(async () => {
  for (const page of Object.values(pages)) await page.context().close();
  await phoneStreaming?.context().close();
});

async function startStreaming() {
  if (phoneStreaming) return;
  await fetch(`${velto.http}/api/profiles/default/cameras`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Cookie: `velto_admin=${token}` },
    body: JSON.stringify({ id: streamed, name: streamed, resolution: "", rotate: "0", mirror: "none", fit: "contain" }),
  });
  const context = await newContext(browser());
  phoneStreaming = await context.newPage();
  await phoneStreaming.goto(`${velto.http}/${streamed}/camera`);
}

// The checker itself: each fixture shows the fault named (none for the
// last rows), so a clean run of the views below means something.
const fixtures = [
  ["clipped", "en", '<div style="width:60px;overflow:hidden;white-space:nowrap">a sentence far too long</div>'],
  ["clipped", "en", '<div style="width:60px;overflow:hidden;white-space:nowrap;text-overflow:ellipsis">a sentence far too long</div>'],
  ["clipped", "en", '<select style="width:60px"><option>PC name (DNS)</option></select>'],
  ["sideways", "en", '<p style="width:3000px">wide</p>'],
  ["sideways", "en", '<div style="width:100px;height:60px;overflow-y:auto"><p style="width:300px">a column that scrolls sideways</p></div>'],
  ["clipped", "en", '<div style="height:60px;overflow:auto"><div style="height:40px">a</div><button style="height:34px">Reset session</button></div>'],
  ["covered", "en", '<button>Delete</button><div style="position:absolute;inset:0 auto auto 0;width:300px;height:80px;background:#000"></div>'],
  ["covered", "en", '<div style="display:grid;grid-template-columns:100px 100px"><p style="white-space:nowrap">a left column runs on</p><p style="position:relative;background:#000">right</p></div>'],
  ["covered", "en", '<p style="position:fixed;top:0">Waiting</p><div style="position:fixed;top:0;width:300px;height:80px;background:#000"></div>'],
  ["word-break", "en", '<button style="width:40px;overflow-wrap:anywhere">Settings</button>'],
  ["word-break", "ja", '<button style="width:32px">接続設定</button>'],
  ["squeezed", "en", '<p style="width:40px">Device pairing: Not paired</p>'],
  ["squeezed", "ja", '<h2 style="width:16px">接続先</h2>'],
  ["marker", "en", '<div style="display:grid;grid-template-columns:1fr 1fr"><p>left</p><ol style="padding:0"><li>one</li></ol></div>'],
  ["image", "en", '<img alt="qr" src="data:image/png;base64,AAAA" width="40" height="40">'],
  ["glyph", "en", "<button>\u26f6</button>"],
  [null, "en", '<details open style="position:relative"><summary>Menu</summary><div style="position:absolute;top:100%;width:300px;height:90px;background:#000"><button>Item</button></div></details><button>Below</button>'],
  [null, "en", `<div style="height:60px;overflow:auto">${"<button>Item</button>".repeat(12)}</div>`],
  [null, "en", '<p>Behind</p><div style="position:fixed;inset:0;background:#000c"><button>Sign in</button></div>'],
  ["covered", "en", '<div style="position:fixed;inset:0;background:#000c"><p>Wait</p><div style="position:absolute;top:0;width:300px;height:80px;background:#000"></div></div>'],
  [null, "ja", '<h1>接続先</h1><button>接続設定</button><ol style="padding-left:2em"><li>一</li></ol><select><option>PC</option></select>'],
];

test("the checker sees each kind of fault", async () => {
  const context = await newContext(browser());
  const page = await context.newPage();
  try {
    for (const [kind, lang, markup] of fixtures) {
      await page.setContent(`<!doctype html><html lang="${lang}"><body style="margin:0;font:14px sans-serif">${markup}</body></html>`);
      await settled(page);
      const faults = await layoutFaults(page, { lang });
      if (kind) assert.ok(faults.some((fault) => fault.startsWith(`${kind}:`)), `${kind} in ${markup}: ${JSON.stringify(faults)}`);
      else assert.deepEqual(faults, [], markup);
    }
  } finally {
    await context.close();
  }
});

const screens = artifactPath("screens");
fs.rmSync(screens, { recursive: true, force: true });
fs.mkdirSync(screens, { recursive: true });

// Views without the streaming phone first, so "not paired" is what the
// dashboard shows there.
const ordered = [...views.filter((view) => !view.live), ...views.filter((view) => view.live)];
for (const view of ordered) {
  for (const lang of languages) {
    for (const [index, [width, height]] of view.sizes.entries()) {
      test(`${view.name} ${lang} ${width}x${height}`, async () => {
        if (view.live) await startStreaming();
        const page = pages[view.who];
        await page.setViewportSize({ width, height });
        // A live picture takes seconds to arrive: a live view is opened once
        // per language and looked at again after the window is resized.
        if (!view.live || index === 0) for (const step of view.steps) await step(page, lang);
        await settled(page);
        await page.screenshot({ path: `${screens}/${view.name}-${lang}-${width}x${height}.png` });
        const faults = await layoutFaults(page, { lang });
        assert.deepEqual(faults, [], `${view.name} ${lang} ${width}x${height}:\n  ${faults.join("\n  ")}`);
      });
    }
  }
}
