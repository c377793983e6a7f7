// The connect page's script in a real browser: support checks, the owner
// credential in local storage, the claim and what follows it.
import assert from "node:assert/strict";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";

const { velto, browser } = veltoForFile();

const uuidPair = /^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}){2}$/;

// Answers the claims with `status` and records them, each with the path of
// the page that sent it.
async function fakeClaims(page, status) {
  const claims = [];
  await page.route("**/api/pairing/*/claim", async (route) => {
    const request = route.request();
    claims.push({
      from: new URL(request.frame().url()).pathname,
      url: new URL(request.url()).pathname,
      method: request.method(),
      owner: request.headers()["x-velto-owner"],
    });
    if (status === "abort") await route.abort("connectionreset");
    else await route.fulfill({ status });
  });
  return claims;
}

const visible = (page, selector) => page.locator(selector).isVisible();

browserTest("a phone claims the camera and opens the camera page", browser, async ({ page }) => {
  const claims = await fakeClaims(page, 204);
  await page.goto(`${velto.http}/phone1?lang=jp`);
  assert.equal(await visible(page, ".connect-options"), true);
  assert.equal(await visible(page, "#connect-camera"), true);
  assert.equal(await visible(page, "#connect-screen"), true);
  assert.equal(await visible(page, "#connect-unsupported"), false);
  const credential = await page.evaluate(() => localStorage.getItem("velto-owner:phone1"));
  assert.match(credential, uuidPair);

  await page.click("#connect-camera");
  await page.waitForURL(`${velto.http}/phone1/camera?lang=jp`);
  // One claim from the connect page. The camera page may claim as well, as
  // the server never saw the faked claim and refuses it access.
  assert.deepEqual(claims.filter((claim) => claim.from === "/phone1"), [
    { from: "/phone1", url: "/api/pairing/phone1/claim", method: "POST", owner: credential },
  ]);
  // The same credential on the next visit.
  await page.goto(`${velto.http}/phone1`);
  assert.equal(await page.evaluate(() => localStorage.getItem("velto-owner:phone1")), credential);
});

browserTest("the screen option claims the screen source with the device's credential", browser, async ({ page }) => {
  const claims = await fakeClaims(page, 204);
  await page.goto(`${velto.http}/room`);
  const credential = await page.evaluate(() => localStorage.getItem("velto-owner:room"));
  // The screen page may answer anything: the navigation itself is the point.
  const opened = page.waitForRequest(`${velto.http}/room/screen`);
  await page.click("#connect-screen");
  await opened;
  assert.deepEqual(claims, [{ from: "/room", url: "/api/pairing/room-screen/claim", method: "POST", owner: credential }]);
});

browserTest("a credential under the older key is reused and copied", browser, async ({ page, context }) => {
  const old = "0123456789abcdef0123456789abcdef-legacy-owner";
  await context.addInitScript((value) => {
    if (!sessionStorage.getItem("seeded")) {
      localStorage.setItem("velto-device-owner", value);
      sessionStorage.setItem("seeded", "1");
    }
  }, old);
  const claims = await fakeClaims(page, 204);
  await page.goto(`${velto.http}/legacy`);
  assert.equal(await page.evaluate(() => localStorage.getItem("velto-owner:legacy")), old);
  assert.equal(await page.evaluate(() => localStorage.getItem("velto-device-owner")), old);
  await page.click("#connect-camera");
  await page.waitForURL(/\/legacy\/camera$/);
  assert.equal(claims[0].owner, old);
});

for (const [answer, status] of [["refused", 403], ["failed", "abort"]]) {
  browserTest(`a ${answer} claim shows only the blocked notice`, browser, async ({ page }) => {
    await fakeClaims(page, status);
    await page.goto(`${velto.http}/taken`);
    await page.click("#connect-camera");
    await page.locator("#connect-blocked").waitFor({ state: "visible" });
    assert.equal(await visible(page, ".connect-options"), false);
    assert.equal(await visible(page, "#connect-unsupported"), false);
    assert.equal(new URL(page.url()).pathname, "/taken");
  });
}

// Counts the calls of the random sources the credential may come from.
async function countRandomSources(context) {
  await context.addInitScript(() => {
    window.randomCalls = { getRandomValues: 0, random: 0 };
    if (window.crypto) {
      const getRandomValues = Crypto.prototype.getRandomValues;
      Crypto.prototype.getRandomValues = function (array) {
        window.randomCalls.getRandomValues += 1;
        return getRandomValues.call(this, array);
      };
    }
    const random = Math.random;
    Math.random = () => {
      window.randomCalls.random += 1;
      return random();
    };
  });
}

const uuidV4Pair = /^([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}){2}$/;

browserTest("an insecure origin shows the unsupported notice and still makes a credential", browser, async ({ page, context, console }) => {
  await countRandomSources(context);
  await page.goto(`${velto.lanHttp}/lanphone`);
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  await page.locator("#all-unsupported").waitFor({ state: "visible" });
  assert.equal(await visible(page, "#connect-unsupported"), true);
  assert.equal(await visible(page, "#camera-unsupported"), false);
  assert.equal(await visible(page, "#screen-unsupported"), false);
  assert.equal(await visible(page, "#connect-camera"), false);
  assert.equal(await visible(page, "#connect-screen"), false);
  assert.equal(await page.locator(".connect-options").getAttribute("hidden"), null);
  // No randomUUID here, but getRandomValues: the credential comes from it.
  assert.equal(await page.evaluate(() => typeof crypto.randomUUID), "undefined");
  const credential = await page.evaluate(() => localStorage.getItem("velto-owner:lanphone"));
  assert.match(credential, uuidV4Pair);
  const calls = await page.evaluate(() => window.randomCalls);
  assert.ok(calls.getRandomValues > 0, JSON.stringify(calls));
  assert.equal(calls.random, 0);
  assert.deepEqual(console.filter((m) => m.startsWith("[pageerror]")), []);
});

browserTest("without any crypto the credential comes from the clock and Math.random", browser, async ({ page, context, console }) => {
  await context.addInitScript(() => {
    Object.defineProperty(window, "crypto", { value: undefined, configurable: true });
  });
  await countRandomSources(context);
  await page.goto(`${velto.lanHttp}/nocrypto`);
  assert.equal(await page.evaluate(() => window.crypto), undefined);
  const first = await page.evaluate(() => localStorage.getItem("velto-owner:nocrypto"));
  assert.match(first, uuidV4Pair);
  const calls = await page.evaluate(() => window.randomCalls);
  assert.ok(calls.random > 0, JSON.stringify(calls));
  // A second credential made the same way differs from the first.
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  const second = await page.evaluate(() => localStorage.getItem("velto-owner:nocrypto"));
  assert.match(second, uuidV4Pair);
  assert.notEqual(second, first);
  assert.deepEqual(console.filter((m) => m.startsWith("[pageerror]")), []);
});

browserTest("a browser without screen capture offers only the camera", browser, async ({ page, context }) => {
  await context.addInitScript(() => {
    delete MediaDevices.prototype.getDisplayMedia;
  });
  await page.goto(`${velto.http}/cam-only`);
  assert.equal(await visible(page, "#connect-camera"), true);
  assert.equal(await visible(page, "#connect-screen"), false);
  assert.equal(await visible(page, "#screen-unsupported"), true);
  assert.equal(await visible(page, "#camera-unsupported"), false);
  assert.equal(await visible(page, "#all-unsupported"), false);
});

// The owner check as the server keeps it.
async function access(source, credential) {
  const response = await fetch(`${velto.http}/api/pairing/${source}/access`, { headers: { "X-Velto-Owner": credential } });
  return response.status;
}

// Clicks an option and returns the status the real claim got.
async function claimThrough(page, option) {
  const answered = page.waitForResponse((r) => /\/api\/pairing\/[^/]+\/claim$/.test(new URL(r.url()).pathname));
  await page.click(option);
  return (await answered).status();
}

browserTest("a real claim opens the camera page and a second browser is refused", browser, async ({ page }) => {
  await page.goto(`${velto.http}/e2e-phone?lang=ja`);
  const owner = await page.evaluate(() => localStorage.getItem("velto-owner:e2e-phone"));
  assert.equal(await access("e2e-phone", owner), 403, "nobody owns it yet");
  assert.equal(await claimThrough(page, "#connect-camera"), 204);
  await page.waitForURL(`${velto.http}/e2e-phone/camera?lang=ja`);
  await page.locator("#status").waitFor({ state: "attached" });
  assert.equal(await page.title(), "Velto");
  assert.equal(await access("e2e-phone", owner), 204);

  const other = await newContext(browser());
  try {
    const second = await other.newPage();
    await second.goto(`${velto.http}/e2e-phone`);
    const stranger = await second.evaluate(() => localStorage.getItem("velto-owner:e2e-phone"));
    assert.notEqual(stranger, owner);
    for (const option of ["#connect-camera", "#connect-screen"]) {
      await second.goto(`${velto.http}/e2e-phone`);
      assert.equal(await claimThrough(second, option), 403, option);
      await second.locator("#connect-blocked").waitFor({ state: "visible" });
      assert.equal(await visible(second, ".connect-options"), false);
      assert.equal(new URL(second.url()).pathname, "/e2e-phone");
    }
    assert.equal(await access("e2e-phone", stranger), 403);
  } finally {
    await other.close();
  }

  // The owner's browser still gets through, to the screen source as well.
  await page.goto(`${velto.http}/e2e-phone`);
  const screenOpened = page.waitForRequest(`${velto.http}/e2e-phone/screen`);
  assert.equal(await claimThrough(page, "#connect-screen"), 204);
  await screenOpened;
  assert.equal(await access("e2e-phone", owner), 204);
});
