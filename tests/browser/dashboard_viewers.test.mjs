// The dashboard's live views: the embedded viewer plays a fake phone's
// camera, takes the display settings and the sound switch by window
// message, goes full screen; the side bar shows the phone's status and
// sends resolution, frame rate and microphone; pairing and relay sessions
// are reset from here.
import assert from "node:assert/strict";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";
import { addSession, adminApi, openDashboard, recordTexts, requestsSeen, setUpAdmin, until } from "./dashboard_support.mjs";

let token;
const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async () => {
  token = await setUpAdmin(velto);
});

const owner = "a".repeat(40);
const camera = (id) => ({ id, name: id, resolution: "", rotate: "0", mirror: "none", fit: "contain" });

// A source of the default profile, selected on the server.
async function selectSource(id) {
  await adminApi(velto, token, "POST", "/api/profiles/default/cameras", camera(id));
  await adminApi(velto, token, "POST", `/api/profiles/default/cameras/${id}/select`);
}

// A phone (Chromium's fake camera) streaming the source from its own browser.
async function fakePhone(source) {
  const context = await newContext(browser());
  const phone = await context.newPage();
  await phone.goto(`${velto.http}/${source}/camera`);
  return context;
}

async function viewerFrame(page, id = "dashboard-viewer") {
  return until(`the frame ${id}`, async () => {
    const frame = await (await page.$(`#${id}`)).contentFrame();
    return frame && frame.url().includes("/viewer/") ? frame : null;
  });
}

function button(page, id) {
  return page.evaluate((which) => {
    const element = document.getElementById(which);
    return {
      label: element.getAttribute("aria-label"),
      pressed: element.getAttribute("aria-pressed"),
      classes: ["is-on", "is-off", "is-unavailable"].filter((c) => element.classList.contains(c)),
      disabled: element.disabled,
      text: element.querySelector(".sr-only").textContent,
    };
  }, id);
}

// Every text the footer bar shows, also those a later status line replaces.
async function recordFooter(page) {
  await page.evaluate(() => {
    window.footerTexts = [];
    const footer = document.getElementById("footer-notification");
    new MutationObserver(() => window.footerTexts.push(footer.textContent)).observe(footer, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  return () => page.evaluate(() => window.footerTexts);
}

browserTest("the camera view plays the phone live with sound, display settings and full screen", browser, async ({ page, context }) => {
  const phone = await fakePhone("default");
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  let frame = await viewerFrame(page);
  const receiver = await page.evaluate(() => sessionStorage.getItem("velto-dashboard-viewer-receiver"));
  assert.match(receiver, /^viewer-dashboard-[0-9a-f-]{36}$/);
  assert.equal(frame.url(), `${velto.http}/viewer/default/camera?lang=en&embed=1&receiver=${receiver}`);
  await until("a decoded frame", () => frame.evaluate(() => document.getElementById("remote").videoWidth > 0));
  const rows = (await adminApi(velto, token, "GET", "/api/receivers/default")).json;
  assert.equal(rows.find((row) => row.id === receiver)?.has_answer, true, JSON.stringify(rows));

  // The footer's status line follows the phone's report.
  const line = await until("the connected status line", async () => {
    const text = await page.textContent("#footer-notification");
    return /^State: Connected \| Rotate: 0 \| Mirror: \S.* \| Display: \S.* \| Resolution: \d+x\d+ \| FPS: \d+ fps \| Estimated bitrate: [\d.]+ Mbps$/.test(text) ? text : null;
  });
  const [width, height] = line.match(/Resolution: (\d+)x(\d+)/).slice(1).map(Number);
  const pixels = width * height;
  const expected = pixels <= 307200 ? "1.0" : pixels <= 921600 ? "2.5" : pixels <= 2073600 ? "4.5" : pixels <= 3686400 ? "8.0" : "15.0";
  assert.ok(line.endsWith(`Estimated bitrate: ${expected} Mbps`), line);

  // Sound: the viewer starts silent and says so; the button asks it to switch.
  await until("the viewer's first sound state", async () => (await button(page, "dashboard-viewer-audio")).label === "Audio: OFF");
  await page.click("#dashboard-viewer-audio");
  await until("sound on", async () => (await button(page, "dashboard-viewer-audio")).label === "Audio: ON");
  assert.deepEqual(await button(page, "dashboard-viewer-audio"), {
    label: "Audio: ON",
    pressed: "true",
    classes: ["is-on"],
    disabled: false,
    text: "Audio: ON",
  });
  assert.equal(await frame.evaluate(() => document.getElementById("remote").muted), false);

  // Display settings turn the embedded picture at once and are stored.
  await page.selectOption("#dashboard-rotate", "90");
  await page.selectOption("#dashboard-mirror", "h");
  await until("the turned picture", () =>
    frame.evaluate(() => document.getElementById("remote").style.transform === "rotate(90deg) scale(-1, 1)"),
  );
  await until("the stored display settings", async () => {
    const stored = (await adminApi(velto, token, "GET", "/api/profiles")).json.profiles[0].cameras[0];
    return stored.rotate === "90" && stored.mirror === "h";
  });
  assert.match(await page.textContent("#footer-notification"), /Rotate: 90 \| Mirror: Horizontal/);
  assert.match(new URL(page.url()).search, /view=viewer/);

  // Full screen shows the stage, and the button says it is on.
  await page.click("#dashboard-viewer-fullscreen");
  await until("full screen", () => page.evaluate(() => document.fullscreenElement?.id === "dashboard-viewer-stage"));
  await until("the leave label", async () => (await page.getAttribute("#dashboard-viewer-fullscreen", "aria-pressed")) === "true");
  assert.equal(await page.getAttribute("#dashboard-viewer-fullscreen", "title"), "Exit fullscreen");
  assert.equal(await page.evaluate(() => document.querySelector("#dashboard-viewer-fullscreen .icon-expand").hasAttribute("hidden")), true);
  // Full screen shows the picture alone; the browser's own key leaves it.
  await page.evaluate(() => document.exitFullscreen());
  await until("full screen left", () => page.evaluate(() => document.fullscreenElement === null));
  // The button follows on the fullscreenchange event, a frame later.
  await until("the enter label", async () => (await page.getAttribute("#dashboard-viewer-fullscreen", "title")) === "Fullscreen");

  // The viewer runs only while its view is shown; it comes back as the same receiver.
  await page.click('[data-camera-view="qr"]');
  assert.equal(await page.getAttribute("#dashboard-viewer", "src"), null);
  await until("the viewer unloaded", async () => (await (await page.$("#dashboard-viewer")).contentFrame()).url() === "about:blank");
  await page.click('[data-camera-view="viewer"]');
  frame = await viewerFrame(page);
  assert.ok(frame.url().endsWith(`receiver=${receiver}`));
  await until("the stream again", () => frame.evaluate(() => document.getElementById("remote").videoWidth > 0));
  await until("the picture turned again", () =>
    frame.evaluate(() => document.getElementById("remote").style.transform === "rotate(90deg) scale(-1, 1)"),
  );
  await phone.close();
});

// A second change made while the first is still being stored must not be
// overtaken by it: the display settings stored are the last ones chosen.
browserTest("display changes made while one is being stored are stored as last chosen", browser, async ({ page, context }) => {
  await selectSource("order1");
  await addSession(context, token);
  // Counts the saves the page has started, as it starts them.
  await context.addInitScript(() => {
    const send = window.fetch;
    window.displaySaves = 0;
    window.fetch = (url, init) => {
      if (String(url).endsWith("/display")) window.displaySaves += 1;
      return send(url, init);
    };
  });
  await openDashboard(page, velto, "?view=viewer");
  let releaseFirst;
  const firstHeld = new Promise((resolve) => (releaseFirst = resolve));
  const posted = [];
  let answered = 0;
  await page.route("**/cameras/order1/display", async (route) => {
    posted.push(route.request().postDataJSON());
    if (posted.length === 1) await firstHeld;
    await route.fulfill({ response: await route.fetch() });
    answered += 1;
  });
  await page.selectOption("#dashboard-rotate", "90");
  await until("the first save", () => posted.length === 1);
  await page.selectOption("#dashboard-mirror", "h");
  // Whatever the page started for the change has reached the route before
  // the first save goes on.
  const started = await page.evaluate(() => window.displaySaves);
  await until("the saves started", () => posted.length === started);
  releaseFirst();
  await until("both saves answered", () => answered === posted.length && posted.at(-1).mirror === "h");
  const stored = (await adminApi(velto, token, "GET", "/api/profiles")).json.profiles[0].cameras.find((c) => c.id === "order1");
  assert.deepEqual([stored.rotate, stored.mirror], ["90", "h"], JSON.stringify(posted));
});

browserTest("resolution, frame rate and microphone go from the side bar to the phone", browser, async ({ page, context }) => {
  await selectSource("cam2");
  const phone = await fakePhone("cam2");
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  const footer = await recordFooter(page);

  const resolutionOptions = () =>
    page.$$eval("#dashboard-resolution option", (list) =>
      list.map((o) => ({ value: o.value, text: o.textContent, actual: o.dataset.actual || "" })),
    );
  const options = await until("the resolution list", async () => {
    const all = await resolutionOptions();
    return all.length > 1 ? all : null;
  });
  assert.deepEqual(options[0], { value: "", text: "Select resolution", actual: "" });
  const aspects = { "640x360": "16:9", "640x480": "4:3", "1280x720": "16:9", "1440x1080": "4:3", "1920x1080": "16:9", "2560x1440": "16:9", "3840x2160": "16:9" };
  assert.deepEqual(options.slice(1).map((o) => o.value), Object.keys(aspects));
  for (const option of options.slice(1)) {
    if (option.actual) {
      assert.equal(option.text, option.value);
      assert.match(option.actual, /^→ (\d+x\d+|\?) \((\d+:\d+|\?)\)$/);
    } else {
      assert.equal(option.text, `${option.value} (${aspects[option.value]})`);
    }
  }
  assert.deepEqual(await page.$$eval("#dashboard-fps option", (list) => list.map((o) => o.value)), ["auto", "30", "60"]);
  await until("the microphone as reported", async () => (await button(page, "dashboard-camera-microphone")).label === "Microphone: ON");

  await page.selectOption("#dashboard-resolution", "1280x720");
  // The fake camera runs at its own rate: "auto" is what it can follow.
  await page.selectOption("#dashboard-fps", "auto");
  await page.click("#apply-dashboard-resolution");
  await until("the request message", async () => (await footer()).includes("Requested phone settings (resolution/FPS): 1280x720 @ auto"));
  const desired = (await adminApi(velto, token, "GET", "/api/device/cam2/settings")).json;
  assert.deepEqual([desired.resolution, desired.frame_rate, desired.microphone_enabled], ["1280x720", "auto", true]);
  const stored = (await adminApi(velto, token, "GET", "/api/profiles")).json.profiles[0].cameras.find((c) => c.id === "cam2");
  assert.deepEqual([stored.resolution, stored.frame_rate], ["1280x720", "auto"]);
  let shown = "";
  await until("the phone at 1280x720", async () => {
    shown = await page.textContent("#footer-notification");
    return /Resolution: 1280x720 \| FPS: \d+ fps \| Estimated bitrate: 2\.5 Mbps$/.test(shown);
  }, 60000).catch((error) => assert.fail(`${error.message}; footer: ${shown}`));
  assert.equal(await page.inputValue("#dashboard-resolution"), "1280x720");

  // The microphone button asks for the opposite of what the phone reports.
  await page.click("#dashboard-camera-microphone");
  await until("the PC's wish", async () => (await adminApi(velto, token, "GET", "/api/device/cam2/settings")).json.microphone_enabled === false);
  await until("the phone's microphone off", async () => (await button(page, "dashboard-camera-microphone")).label === "Microphone: OFF");
  await phone.close();
});

browserTest("the resolution list marks the sizes the phone measured", browser, async ({ page, context }) => {
  await selectSource("probe");
  const claim = await fetch(`${velto.http}/api/pairing/probe/claim`, { method: "POST", headers: { "X-Velto-Owner": owner } });
  assert.equal(claim.status, 204);
  const probe = (requested, success, width, height, ratio) => ({
    requested,
    success,
    actual_width: width,
    actual_height: height,
    actual_aspect_ratio: ratio,
    error: success ? "" : "OverconstrainedError",
  });
  const report = await fetch(`${velto.http}/api/phone/probe/capabilities`, {
    method: "POST",
    headers: { "X-Velto-Owner": owner, "Content-Type": "application/json" },
    body: JSON.stringify({
      cameras: [{ device_id: "cam-a", label: "Back camera", kind: "videoinput" }],
      active_device_id: "cam-a",
      active_label: "Back camera",
      ranges: null,
      resolution_results: [
        probe("1280x720", false, null, null, "?"),
        probe("1280x720", true, 1280, 720, "16:9"),
        probe("1920x1080", true, null, null, ""),
        probe("640x480", false, null, null, "?"),
      ],
    }),
  });
  assert.equal(report.status, 204);
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  const options = await until("the probes in the list", async () => {
    const all = await page.$$eval("#dashboard-resolution option", (list) =>
      list.map((o) => [o.value, o.textContent, o.dataset.actual || ""]),
    );
    return all.some(([, , actual]) => actual) ? all : null;
  });
  assert.deepEqual(options, [
    ["", "Select resolution", ""],
    ["640x360", "640x360 (16:9)", ""],
    ["640x480", "640x480 (4:3)", ""],
    ["1280x720", "1280x720", "→ 1280x720 (16:9)"],
    ["1440x1080", "1440x1080 (4:3)", ""],
    ["1920x1080", "1920x1080", "→ ? (?)"],
    ["2560x1440", "2560x1440 (16:9)", ""],
    ["3840x2160", "3840x2160 (16:9)", ""],
  ]);
  await page.selectOption("#dashboard-resolution", "1280x720");
  assert.equal(await page.textContent("#dashboard-resolution-actual"), "→ 1280x720 (16:9)");
  // The first entry sends nothing.
  const sent = [];
  page.on("request", (request) => {
    if (request.method() === "POST") sent.push(request.url());
  });
  await page.selectOption("#dashboard-resolution", "");
  await page.click("#apply-dashboard-resolution");
  await requestsSeen(page);
  assert.deepEqual(sent.filter((url) => url.includes("/api/device/")), []);
});

browserTest("the screen view shows what the screen source reports", browser, async ({ page, context }) => {
  await selectSource("desk");
  const claim = await fetch(`${velto.http}/api/pairing/desk/claim`, { method: "POST", headers: { "X-Velto-Owner": owner } });
  assert.equal(claim.status, 204);
  const report = await fetch(`${velto.http}/api/phone/desk-screen/metadata`, {
    method: "POST",
    headers: { "X-Velto-Owner": owner, "Content-Type": "application/json" },
    body: JSON.stringify({
      camera_label: "screen",
      camera_mode: "screen",
      device_id: "desk-screen",
      requested_resolution: "",
      actual_width: 1920,
      actual_height: 1080,
      actual_aspect_ratio: "16:9",
      frame_rate: 29.6,
      orientation: "landscape",
      microphone_enabled: true,
      system_audio_enabled: true,
      system_audio_available: false,
    }),
  });
  assert.equal(report.status, 204);
  await addSession(context, token);
  await openDashboard(page, velto, "?view=screen-viewer");
  const frame = await viewerFrame(page, "dashboard-screen-viewer");
  const receiver = await page.evaluate(() => sessionStorage.getItem("velto-dashboard-screen-receiver"));
  assert.match(receiver, /^viewer-screen-dashboard-/);
  assert.equal(frame.url(), `${velto.http}/viewer/desk/screen?lang=en&embed=1&receiver=${receiver}`);

  await until("the screen's size", async () => (await page.textContent("#dashboard-screen-actual")) === "1920x1080 / 30 fps");
  assert.equal((await button(page, "dashboard-screen-microphone")).label, "PC microphone: ON");
  assert.deepEqual(await button(page, "dashboard-screen-system-audio"), {
    label: "PC audio: Unavailable",
    pressed: "true",
    classes: ["is-on", "is-unavailable"],
    disabled: true,
    text: "PC audio: Unavailable",
  });
  assert.match(await page.textContent("#footer-notification"), /^State: Connected .*\| Resolution: 1920x1080 \| FPS: 30 fps \| Estimated bitrate: 4\.5 Mbps$/);

  await page.selectOption("#dashboard-screen-fps", "15");
  await page.click("#apply-dashboard-screen-fps");
  await until("the screen's frame rate", async () => (await adminApi(velto, token, "GET", "/api/device/desk-screen/settings")).json.frame_rate === "15");

  // The screen fit goes to the screen viewer by message.
  await page.selectOption("#dashboard-screen-fit", "real");
  await until("the real size", () => frame.evaluate(() => document.getElementById("remote").style.width === "auto"));
});

browserTest("pairing and relay sessions are reset from the dashboard", browser, async ({ page, context }) => {
  await selectSource("pair1");
  const claim = await fetch(`${velto.http}/api/pairing/pair1/claim`, { method: "POST", headers: { "X-Velto-Owner": owner } });
  assert.equal(claim.status, 204);
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  await until("the paired state", async () => (await page.textContent("#pairing-status")) === "Device pairing: Paired");
  assert.equal(await page.isVisible("#pairing-reset"), true);

  // The notice goes after a while.
  const notice = await recordTexts(page, "#pairing-notice");
  await page.click("#pairing-reset");
  await notice.shown("the reset notice", "Device pairing was reset.");
  // A status answer asked for just before the reset may still show
  // "Paired" a moment; the page's own check after the reset follows it.
  await until("the unpaired state", async () => (await page.textContent("#pairing-status")) === "Device pairing: Not paired");
  assert.equal((await adminApi(velto, token, "GET", "/api/pairing/pair1/status")).json.paired, false);

  const footer = await recordFooter(page);
  const before = await page.getAttribute("#dashboard-viewer", "src");
  await page.click("#reset-session");
  // The next status refresh replaces the text within seconds: the recorder
  // sees it even when a slow machine polls later than that.
  await until("the reset text", async () => (await footer()).includes("Session reset. Scan the phone QR again."));
  const reloaded = await page.getAttribute("#dashboard-viewer", "src");
  assert.notEqual(reloaded, before);
  assert.match(reloaded, /&reset=\d+$/);
  assert.equal((await adminApi(velto, token, "GET", "/api/status/pair1")).json.last_event, "Session reset. Scan the phone QR again.");

  await page.click('[data-camera-view="screen-viewer"]');
  await page.evaluate(() => {
    window.footerTexts.length = 0;
    document.getElementById("footer-notification").textContent = "";
  });
  await page.click("#reset-screen-session");
  await until("the screen reset", async () => (await adminApi(velto, token, "GET", "/api/status/pair1-screen")).json.last_event === "Session reset. Scan the phone QR again.");
  await until("the reset text", async () => (await footer()).includes("Session reset. Scan the phone QR again."));
});

browserTest("only the frames' own sound state counts, and a damaged receiver id is replaced", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  await until("the viewer's first sound state", async () => (await button(page, "dashboard-viewer-audio")).label === "Audio: OFF");
  // The dashboard's own window is not one of its frames. Messages arrive in
  // order: once a second one is here, the page has handled the first.
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        window.addEventListener("message", (event) => {
          if (event.data && event.data.type === "test-marker") resolve();
        });
        window.postMessage({ type: "velto-audio-state", enabled: true }, window.location.origin);
        window.postMessage({ type: "test-marker" }, window.location.origin);
      }),
  );
  assert.equal((await button(page, "dashboard-viewer-audio")).label, "Audio: OFF");

  await page.evaluate(() => sessionStorage.setItem("velto-dashboard-viewer-receiver", "viewer-<bad>"));
  await page.reload();
  const frame = await viewerFrame(page);
  const fresh = await page.evaluate(() => sessionStorage.getItem("velto-dashboard-viewer-receiver"));
  assert.match(fresh, /^viewer-dashboard-[0-9a-f-]{36}$/);
  assert.ok(frame.url().endsWith(`receiver=${fresh}`));
});

browserTest("the microphone switch changes only the microphone, also for an imported frame rate and after a reset, and a refusal is shown", browser, async ({ page, context }) => {
  // A source as an older export left it: a frame rate the phone is never
  // asked for, effects of its own.
  const imported = { id: "imp", name: "imp", resolution: "1280x720", frame_rate: "24", rotate: "0", mirror: "none", fit: "contain", background_mode: "blur", background_color: "#00ff00", background_blur: 20 };
  const other = { id: "imported", name: "Imported", selected_camera_id: "imp", cameras: [imported] };
  const answer = await adminApi(velto, token, "POST", "/api/profiles/import", { version: 1, selected_profile_id: "imported", profiles: [other] });
  assert.equal(answer.status, 200, answer.text);
  // Selecting it hands its settings to the relay, the frame rate included.
  assert.equal((await adminApi(velto, token, "POST", "/api/profiles/imported/cameras/imp/select")).status, 200);
  const storedSource = async () => (await adminApi(velto, token, "GET", "/api/profiles")).json.profiles.find((p) => p.id === "imported").cameras[0];
  const kept = (source) => [source.resolution, source.frame_rate, source.background_mode, source.background_blur];
  assert.deepEqual(kept(await storedSource()), ["1280x720", "24", "blur", 20]);
  const wish = async () => (await adminApi(velto, token, "GET", "/api/device/imp/settings")).json.microphone_enabled;

  const phone = await fakePhone("imp");
  await addSession(context, token);
  await openDashboard(page, velto, "?view=viewer");
  const footer = await recordFooter(page);
  await until("the microphone as reported", async () => (await button(page, "dashboard-camera-microphone")).label === "Microphone: ON");
  await page.click("#dashboard-camera-microphone");
  await until("the PC's wish", async () => (await wish()) === false);
  await until("the phone's microphone off", async () => (await button(page, "dashboard-camera-microphone")).label === "Microphone: OFF");
  assert.deepEqual(kept(await storedSource()), ["1280x720", "24", "blur", 20]);

  // A reset leaves the relay with defaults, the microphone on, which the
  // button shows while the phone is away; switching afterwards must not
  // write those defaults into the source.
  assert.equal((await adminApi(velto, token, "POST", "/api/session/reset/imp")).status, 204);
  await phone.close();
  await until("the wish after the reset", async () => (await button(page, "dashboard-camera-microphone")).label === "Microphone: ON");
  await page.click("#dashboard-camera-microphone");
  await until("the PC's wish after the reset", async () => (await wish()) === false);
  assert.deepEqual(kept(await storedSource()), ["1280x720", "24", "blur", 20]);

  // A refused switch says so in the status line.
  await page.route("**/api/device/imp/settings", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status: 403, body: "" }) : route.continue(),
  );
  await page.click("#dashboard-camera-microphone");
  await until("the refusal in the status line", async () => (await footer()).includes("The server refused this value (403)"));
  await adminApi(velto, token, "POST", "/api/profiles/import", { selected_profile_id: "default", profiles: [] });
});

browserTest("every address rebuild loads the screen viewer afresh, the same address included", browser, async ({ page, context }) => {
  await selectSource("shr2");
  await selectSource("shr1");
  await addSession(context, token);
  await openDashboard(page, velto, "?view=screen-viewer");
  const receiver = await page.evaluate(() => sessionStorage.getItem("velto-dashboard-screen-receiver"));
  const address = (source) => `${velto.http}/viewer/${source}/screen?lang=en&embed=1&receiver=${receiver}`;
  // A mark in the frame's document: a load afresh drops it.
  const markFrame = async (source) => {
    const frame = await until("the screen viewer", async () => {
      const found = await (await page.$("#dashboard-screen-viewer")).contentFrame();
      return found && found.url() === address(source) ? found : null;
    });
    await until("the viewer's document", () => frame.evaluate(() => document.readyState === "complete"));
    await frame.evaluate(() => {
      window.rebuildMark = true;
    });
    return frame;
  };
  const reloaded = (frame) =>
    until("the screen viewer loaded afresh", () => frame.evaluate(() => window.rebuildMark === undefined).catch(() => false));

  const rebuilds = [
    ["choosing the shown source again", "shr1", () => page.click("#camera-tabs button.active")],
    [
      "choosing the PC's address again",
      "shr1",
      () => page.evaluate(() => document.getElementById("connection-host").dispatchEvent(new Event("change"))),
    ],
    ["choosing another source", "shr2", () => page.locator("#camera-tabs button", { hasText: /^shr2$/ }).click()],
  ];
  let source = "shr1";
  for (const [name, next, rebuild] of rebuilds) {
    const frame = await markFrame(source);
    await rebuild();
    if (next === source) await reloaded(frame);
    source = next;
    await markFrame(source).catch((error) => assert.fail(`${name}: ${error.message}`));
  }
});
