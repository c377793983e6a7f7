// What the dashboard's browser tests share: an administrator session made
// through the real setup endpoint, requests with it from the test itself,
// waiting for a page state, the files Velto keeps, and QR codes read back
// from the screen with zbarimg.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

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
export async function adminApi(velto, token, method, route, body) {
  const headers = { Cookie: `velto_admin=${token}` };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(`${velto.http}${route}`, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, json: text ? JSON.parse(text) : null, text };
}

const navigationError = /context was destroyed|navigat|Target closed|frame was detached/i;

// Polls `probe` until it gives a truthy value; a page that is reloading
// meanwhile counts as "not yet".
export async function until(what, probe, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      if (!navigationError.test(String(error))) throw error;
      last = String(error);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`timed out waiting for ${what} (last seen: ${JSON.stringify(last)})`);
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

export function receiverKeyOf(velto) {
  return fs.readFileSync(path.join(velto.dataDir, "receiver.key"), "utf8").trim();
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
