// What the dashboard's browser tests share: an administrator session made
// through the real setup endpoint, requests with it from the test itself,
// waiting for a page state, the files Velto keeps, and QR codes read back
// from the screen with zbarimg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { requestWithCookie, until } from "./support.mjs";

export { receiverKeyOf, recordTexts, requestsSeen, until } from "./support.mjs";

export const adminPassword = "correct horse battery";

// Sets the first password from this PC (the test runs on loopback) and
// returns the session cookie's value.
export async function setUpAdmin(velto, password = adminPassword) {
  const response = await fetch(`${velto.http}/api/admin/setup`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password }),
  });
  assert.equal(response.status, 204);
  return response.headers.get("set-cookie").split(";")[0].split("=")[1];
}

export async function signIn(velto, password = adminPassword) {
  const response = await fetch(`${velto.http}/api/admin/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ password }),
  });
  assert.equal(response.status, 204);
  return response.headers.get("set-cookie").split(";")[0].split("=")[1];
}

export async function addSession(context, token) {
  await context.addCookies([{ name: "velto_admin", value: token, domain: "127.0.0.1", path: "/" }]);
}

// A request as the administrator, from the test.
export function adminApi(velto, token, method, route, body) {
  return requestWithCookie(velto, `velto_admin=${token}`, method, route, body);
}

// The dashboard once the profiles answer is shown and the addresses are
// rebuilt from it.
export async function openDashboard(page, velto, query = "") {
  await page.goto(`${velto.http}/${query}`);
  await until("the dashboard's sources", () =>
    page.evaluate(() => document.querySelectorAll("#camera-tabs button").length > 0),
  );
}

export function readSettings(velto) {
  return JSON.parse(fs.readFileSync(path.join(velto.configDir, "settings.json"), "utf8"));
}

// The text of the QR code an element shows on screen.
export async function readQr(locator) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "velto-qr-")), "qr.png");
  try {
    await until("the QR image", () => locator.evaluate((image) => image.complete && image.naturalWidth > 0));
    await locator.screenshot({ path: file });
    return execFileSync("zbarimg", ["--quiet", "--raw", file], { encoding: "utf8" }).trim();
  } finally {
    fs.rmSync(path.dirname(file), { recursive: true, force: true });
  }
}
