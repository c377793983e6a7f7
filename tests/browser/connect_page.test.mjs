// The connect page's script in a real browser: support checks, the owner
// credential in local storage, the claim and what follows it.
import assert from "node:assert/strict";

import { browserTest, newContext, veltoForFile } from "./harness.mjs";

const { velto, browser } = veltoForFile();

const uuidPair = /^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}){2}$/;

// Answers the claims with `status` and records them, each with the path of
// the page that sent it. A list of answers is used one per claim, the last
// for the rest; an answer may be {status, retryAfter}.
async function fakeClaims(page, status) {
  const claims = [];
  const answers = Array.isArray(status) ? status : [status];
  await page.route("**/api/pairing/*/claim", async (route) => {
    const request = route.request();
    claims.push({
      from: new URL(request.frame().url()).pathname,
      url: new URL(request.url()).pathname,
      method: request.method(),
      owner: request.headers()["x-velto-owner"],
    });
    const answer = answers[Math.min(claims.length, answers.length) - 1];
    if (answer === "abort") await route.abort("connectionreset");
    else if (typeof answer === "object") await route.fulfill({ status: answer.status, headers: { "Retry-After": answer.retryAfter }, body: "" });
    else await route.fulfill({ status: answer });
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

// A claim that cannot go through shows only the blocked notice, with why
// in the page's language: "already connected" only when the access check
// after the claim says another credential holds the source.
const blockedClaims = [
  { answer: "refused", status: 403, lang: "en", words: "This source is already connected on another device." },
  { answer: "failed", status: "abort", lang: "ja", words: "Veltoサーバーに一時的に接続できません。" },
  { answer: "full", status: 409, lang: "ja", words: "Veltoはこれ以上の送信元をペアリングできません。PCで使っていない送信元のペアリングをリセットしてください。" },
  { answer: "faulty", status: 500, lang: "en", words: "Velto could not carry out the request. See velto.log on the PC." },
  { answer: "too large", status: 413, lang: "ja", words: "要求が大きすぎるため、Veltoが受け付けませんでした。" },
];
for (const { answer, status, lang, words } of blockedClaims) {
  browserTest(`a ${answer} claim shows only the blocked notice, in words (${lang})`, browser, async ({ page }) => {
    await fakeClaims(page, status);
    await page.goto(`${velto.http}/taken?lang=${lang}`);
    await page.click("#connect-camera");
    await page.locator("#connect-blocked").waitFor({ state: "visible" });
    assert.equal((await page.textContent("#connect-blocked")).trim(), words);
    assert.equal(await visible(page, ".connect-options"), false);
    assert.equal(await visible(page, "#connect-unsupported"), false);
    assert.equal(new URL(page.url()).pathname, "/taken");
  });
}

// A phone that comes while Velto is busy waits as it is told, says so, and
// gets in without a reload.
const busyClaims = [
  { status: 429, retryAfter: "1", lang: "en", waiting: "Velto is busy. Trying again in 1 s." },
  { status: 503, retryAfter: "2", lang: "ja", waiting: "Veltoが混み合っています。2秒後にもう一度試します。" },
];
for (const { status, retryAfter, lang, waiting } of busyClaims) {
  browserTest(`a claim answered ${status} waits, says so and opens the camera page (${lang})`, browser, async ({ page }) => {
    const claims = await fakeClaims(page, [{ status, retryAfter }, 204]);
    // The page's clock is the test's and stands still: the wait lasts until
    // the test has tapped again, however slow the machine.
    await page.clock.install();
    await page.goto(`${velto.http}/busy${status}?lang=${lang}`);
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.click("#connect-camera");
    await page.locator("#connect-waiting").waitFor({ state: "visible" });
    assert.equal(await page.textContent("#connect-waiting"), waiting);
    // A second tap meanwhile claims nothing more.
    await page.click("#connect-camera");
    await page.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/connect-busy-${lang}.png` });
    await page.clock.runFor(Number(retryAfter) * 1000);
    await page.waitForURL(`${velto.http}/busy${status}/camera?lang=${lang}`);
    assert.equal(claims.filter((claim) => claim.from === `/busy${status}`).length, 2);
  });
}

// A source id longer than a claim accepts can never be paired: the page
// says so at once and claims nothing.
for (const [lang, words] of [
  ["en", "This source's id is too long to pair. Give the source a shorter id on the PC."],
  ["ja", "この送信元のIDは長すぎるためペアリングできません。PCで送信元に短いIDを付けてください。"],
]) {
  browserTest(`a source id too long to claim is said and not claimed (${lang})`, browser, async ({ page }) => {
    const claims = await fakeClaims(page, 204);
    const longest = "a".repeat(128);
    await page.goto(`${velto.http}/${longest}b?lang=${lang}`);
    assert.equal((await page.textContent("#connect-blocked")).trim(), words);
    assert.equal(await visible(page, ".connect-options"), false);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.screenshot({ path: `${process.env.VELTO_ARTIFACTS}/connect-id-too-long-${lang}.png` });
    // The longest id that fits is offered as usual.
    await page.goto(`${velto.http}/${longest}?lang=${lang}`);
    assert.equal(await visible(page, "#connect-camera"), true);
    assert.equal(await visible(page, "#connect-blocked"), false);
    assert.deepEqual(claims, []);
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
