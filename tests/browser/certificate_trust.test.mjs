// The camera page over HTTPS as a phone that trusts Velto's CA sees it:
// the CA certificate in a throwaway NSS database (the store Chromium reads
// on Linux, under $HOME/.pki/nssdb) and certificate errors not ignored, so
// Chromium itself verifies the server certificate for each address.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";

import { launchBrowser, newContext, startVelto } from "./harness.mjs";
import { until } from "./support.mjs";

// A home folder whose NSS database trusts `caFile` for TLS servers, or
// nothing when none is given.
function nssHome(caFile) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "velto-nss-"));
  const db = `sql:${path.join(home, ".pki", "nssdb")}`;
  fs.mkdirSync(path.join(home, ".pki", "nssdb"), { recursive: true });
  execFileSync("certutil", ["-N", "-d", db, "--empty-password"]);
  if (caFile) execFileSync("certutil", ["-A", "-d", db, "-n", "Velto Local CA", "-t", "C,,", "-i", caFile]);
  return home;
}

let velto;
const homes = [];
const browsers = {};
before(async () => {
  velto = await startVelto();
  const ca = path.join(velto.dataDir, "certificates", "velto-ca.pem");
  for (const [name, caFile] of [["trusting", ca], ["untrusting", null]]) {
    const home = nssHome(caFile);
    homes.push(home);
    browsers[name] = await launchBrowser({ env: { HOME: home } });
  }
});
after(async () => {
  for (const browser of Object.values(browsers)) await browser.close();
  await velto?.stop();
  for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
});

async function verifyingPage(browser) {
  const context = await newContext(browser, { ignoreHTTPSErrors: false });
  return { context, page: await context.newPage() };
}

test("the camera page opens by each name in the certificate and gets the camera", async () => {
  for (const host of ["127.0.0.1", "localhost", "[::1]"]) {
    const { context, page } = await verifyingPage(browsers.trusting);
    try {
      const response = await page.goto(`https://${host}:46393/trusted-${host.replace(/\W/g, "")}/camera?lang=en`);
      assert.equal(response.status(), 200, host);
      const security = await response.securityDetails();
      assert.equal(security.issuer, "Velto Local CA", host);
      assert.equal(security.subjectName, "Velto Local Server", host);
      assert.ok(["TLS 1.2", "TLS 1.3"].includes(security.protocol), security.protocol);
      assert.equal(await page.evaluate(() => window.isSecureContext), true, host);
      await until(`the camera on ${host}`, () => page.evaluate(() => document.getElementById("preview").videoWidth > 0));
    } finally {
      await context.close();
    }
  }
});

test("a browser without the CA refuses the certificate", async () => {
  const { context, page } = await verifyingPage(browsers.untrusting);
  try {
    await assert.rejects(page.goto("https://127.0.0.1:46393/untrusted/camera"), /ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await context.close();
  }
});
