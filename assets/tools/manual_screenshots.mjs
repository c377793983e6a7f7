// The manual's dashboard screenshots, taken from Velto's own pages: started
// by take_manual_screenshots.py inside network namespaces of its own, with
// VELTO_BINARY and VELTO_SCREENSHOT_DIR set. Uses the browser tests' bench.
import path from "node:path";

import { launchBrowser, newContext, startVelto } from "../../tests/browser/harness.mjs";
import { addSession, adminApi, openDashboard, setUpAdmin } from "../../tests/browser/dashboard_support.mjs";
import { assertPlaying, until } from "../../tests/browser/support.mjs";

const out = process.env.VELTO_SCREENSHOT_DIR;
if (!out) throw new Error("VELTO_SCREENSHOT_DIR is not set (run take_manual_screenshots.py)");

const source = { id: "desk", name: "Desk camera", resolution: "1280x720", frame_rate: "30", rotate: "0", mirror: "none", fit: "contain" };

const velto = await startVelto({ settings: { language: "en" } });
const browser = await launchBrowser();
try {
  const token = await setUpAdmin(velto);
  await adminApi(velto, token, "POST", "/api/profiles/default/cameras", source);
  await adminApi(velto, token, "POST", `/api/profiles/default/cameras/${source.id}/select`);

  // The phone: Chromium's fake camera, a moving test picture.
  const phone = await (await newContext(browser)).newPage();
  await phone.goto(`${velto.http}/${source.id}/camera`);
  await until("the phone's start", async () => (await phone.textContent("#status")).includes("OBS"), 60000);

  // Each picture is the dashboard in a window large enough for what its
  // caption names, drawn at the size the manual shows (1024 pixels wide):
  // the phone's QR code with the OBS and viewer addresses below it, and the
  // camera viewer with its whole side bar down to the session reset.
  const shot = async (name, viewport, scale, query) => {
    const context = await newContext(browser, { viewport, deviceScaleFactor: scale });
    await addSession(context, token);
    const page = await context.newPage();
    await openDashboard(page, velto, query);
    return { page, file: path.join(out, name), done: () => context.close() };
  };

  const links = await shot("velto-preview-connect.png", { width: 1463, height: 861 }, 0.7, "?view=qr");
  await until("the phone's QR code", () => links.page.evaluate(() => document.getElementById("phone-qr").complete));
  // Scrolled just enough for the viewer's first address, the QR code whole.
  const shown = await links.page.evaluate(() => {
    const line = document.getElementById("viewer-https-url").closest(".information-url-line");
    line.scrollIntoView({ block: "end" });
    const footer = document.querySelector(".app-footer").getBoundingClientRect().top;
    const panel = document.querySelector("[data-camera-view-panel=qr]").getBoundingClientRect().top;
    const qr = document.getElementById("phone-qr").getBoundingClientRect();
    return line.getBoundingClientRect().bottom <= footer && qr.top >= panel;
  });
  if (!shown) throw new Error("the links view has no room for the QR code and the viewer addresses");
  await links.page.screenshot({ path: links.file, omitBackground: true });
  await links.done();

  const camera = await shot("velto-preview-camera.png", { width: 1280, height: 755 }, 0.8, "?view=viewer");
  const page = camera.page;
  const frame = await until("the camera viewer", async () => {
    const found = await (await page.$("#dashboard-viewer")).contentFrame();
    return found && found.url().includes("/viewer/") ? found : null;
  });
  await assertPlaying(frame);
  // The side bar shows the phone's report once a status has been read.
  await until("the phone's report", async () => !(await page.textContent("#footer-notification")).includes("Resolution: -"), 30000);
  await until("the session reset in view", () =>
    page.evaluate(() => {
      const reset = document.getElementById("reset-session").getBoundingClientRect();
      return reset.height > 0 && reset.bottom <= document.querySelector(".app-footer").getBoundingClientRect().top;
    }),
  );
  await page.screenshot({ path: camera.file, omitBackground: true });
  await camera.done();
} finally {
  await browser.close();
  await velto.stop();
}
