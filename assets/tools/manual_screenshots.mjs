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

  const context = await newContext(browser, { viewport: { width: 1024, height: 603 }, deviceScaleFactor: 1 });
  await addSession(context, token);
  const page = await context.newPage();

  await openDashboard(page, velto, "?view=qr");
  await until("the phone's QR code", () => page.evaluate(() => document.getElementById("phone-qr").complete));
  await page.screenshot({ path: path.join(out, "velto-preview-connect.png"), omitBackground: true });

  await page.setViewportSize({ width: 1024, height: 604 });
  await openDashboard(page, velto, "?view=viewer");
  const frame = await until("the camera viewer", async () => {
    const found = await (await page.$("#dashboard-viewer")).contentFrame();
    return found && found.url().includes("/viewer/") ? found : null;
  });
  await assertPlaying(frame);
  // The side bar shows the phone's report once a status has been read.
  await until("the phone's report", async () => !(await page.textContent("#footer-notification")).includes("Resolution: -"), 30000);
  await page.screenshot({ path: path.join(out, "velto-preview-camera.png"), omitBackground: true });
} finally {
  await browser.close();
  await velto.stop();
}
