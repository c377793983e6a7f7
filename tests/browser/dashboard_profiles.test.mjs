// Profiles and sources from the dashboard: creating never replaces an
// entry, selecting moves the server's selection and every address, the
// built-in default cannot be deleted, import takes both layouts, export
// downloads the stored document, and a failed request leaves the controls
// agreeing with each other.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";

import { artifactPath, browserTest, veltoForFile } from "./harness.mjs";
import { layoutFaults } from "./layout_check.mjs";
import { addSession, adminApi, openDashboard, recordTexts, requestsSeen, setUpAdmin, until } from "./dashboard_support.mjs";

let token;
const { velto, browser } = veltoForFile({ settings: { language: "en" } }, async () => {
  token = await setUpAdmin(velto);
});
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "velto-profiles-"));
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

const stored = async () => (await adminApi(velto, token, "GET", "/api/profiles")).json;
const restoreDefault = () => adminApi(velto, token, "POST", "/api/profiles/import", { selected_profile_id: "default", profiles: [] });

const source = (id, name, settings = {}) => ({ id, name, resolution: "", rotate: "0", mirror: "none", fit: "contain", ...settings });

// Only the built-in default and, stored beside it, a profile with these
// sources (its first selected); the default stays the selected profile.
async function defaultAnd(id, name, cameras) {
  await restoreDefault();
  await adminApi(velto, token, "POST", "/api/profiles", { id, name, selected_camera_id: cameras[0].id, cameras });
  await adminApi(velto, token, "POST", "/api/profiles/default/select");
}

function controls(page) {
  return page.evaluate(() => ({
    profiles: Array.from(document.querySelectorAll("#profile-select option")).map((o) => [o.value, o.textContent]),
    profile: document.getElementById("profile-select").value,
    tabs: Array.from(document.querySelectorAll("#camera-tabs button")).map((b) => b.textContent),
    activeTab: document.querySelector("#camera-tabs button.active")?.textContent,
    camera: document.getElementById("camera-select").value,
    deviceId: document.getElementById("device-id").value,
    phone: document.getElementById("phone-url").getAttribute("href"),
    deleteProfile: document.getElementById("delete-profile").disabled,
    deleteCamera: document.getElementById("delete-camera").disabled,
    query: window.location.search,
  }));
}

async function create(page, kind, name) {
  const details = kind === "profile" ? ".profile-bar details" : ".camera-bar details";
  await page.evaluate((selector) => {
    document.querySelector(selector).open = true;
  }, details);
  if (await page.isHidden(`#${kind}-create`)) await page.click(`#show-${kind}-create`);
  await page.fill(`#new-${kind}-name`, name);
  const answered = page.waitForResponse((response) => response.request().method() === "POST" && response.url().endsWith(kind === "profile" ? "/api/profiles" : "/cameras"));
  await page.click(`#add-${kind}`);
  const response = await answered;
  assert.equal(response.status(), 200);
  const sent = response.request().postDataJSON();
  // The page shows the server's answer, the new entry selected, a moment
  // after the answer arrives.
  const shown = kind === "profile" ? "#profile-select" : "#device-id";
  await until(`the new ${kind} on the page`, async () => (await page.inputValue(shown)) === sent.id);
  return sent;
}

browserTest("new profiles and sources get fresh ids instead of replacing one", browser, async ({ page, context }) => {
  await restoreDefault();
  await addSession(context, token);
  await openDashboard(page, velto);
  const before = await stored();

  // A name of Japanese letters alone would sanitise to "default".
  const first = await create(page, "profile", "配信用");
  assert.deepEqual([first.id, first.name], ["profile-2", "配信用"]);
  assert.deepEqual(first.cameras, [source("default", "default")]);
  const again = await create(page, "profile", " 配信用 ");
  assert.deepEqual([again.id, again.name], ["profile-3", "配信用"]);
  const studio = await create(page, "profile", "  Studio  A!! ");
  assert.deepEqual([studio.id, studio.name], ["Studio-A", "Studio  A!!"]);
  const taken = await create(page, "profile", "Studio A");
  assert.equal(taken.id, "profile-4");

  const doc = await stored();
  assert.deepEqual(doc.profiles.find((p) => p.id === "default"), before.profiles.find((p) => p.id === "default"));
  assert.equal(doc.selected_profile_id, "profile-4");
  const shown = await controls(page);
  assert.equal(shown.profile, "profile-4");
  assert.deepEqual(shown.profiles.map(([id]) => id), ["default", "profile-2", "profile-3", "Studio-A", "profile-4"]);

  // Sources of the new profile: "default" is taken there as well.
  const empty = await create(page, "camera", "");
  assert.deepEqual([empty.id, empty.name], ["source-2", "source-2"]);
  const named = await create(page, "camera", "My Camera");
  assert.deepEqual(named, source("My-Camera", "My Camera"));
  const japanese = await create(page, "camera", "カメラ");
  assert.deepEqual([japanese.id, japanese.name], ["source-3", "カメラ"]);
  const sources = (await stored()).profiles.find((p) => p.id === "profile-4");
  assert.deepEqual(sources.cameras.map((c) => c.id), ["default", "source-2", "My-Camera", "source-3"]);
  assert.equal(sources.selected_camera_id, "source-3");
  const after = await controls(page);
  assert.deepEqual(after.tabs, ["default", "source-2", "My Camera", "カメラ"]);
  assert.equal(after.activeTab, "カメラ");
  assert.equal(after.deviceId, "source-3");
  assert.match(after.phone, /\/source-3\?lang=en$/);
  assert.equal(await page.isHidden("#camera-create"), true);
  assert.equal(await page.inputValue("#new-camera-name"), "");
});

browserTest("selecting a profile and a source moves the server and every address", browser, async ({ page, context }) => {
  await defaultAnd("stage", "Stage", [source("front", "Front", { resolution: "1280x720", rotate: "90", mirror: "h" }), source("side", "")]);
  await addSession(context, token);
  await openDashboard(page, velto);
  assert.equal((await controls(page)).deleteProfile, true);
  assert.equal((await controls(page)).deleteCamera, true);

  await page.selectOption("#profile-select", "stage");
  await until("the stage profile", async () => (await controls(page)).deviceId === "front");
  let shown = await controls(page);
  assert.deepEqual(shown.tabs, ["Front", "side"]);
  assert.match(shown.phone, /\/front\?lang=en$/);
  assert.match(shown.query, /profile=stage&camera=front/);
  const display = [await page.inputValue("#dashboard-rotate"), await page.inputValue("#dashboard-mirror"), await page.inputValue("#dashboard-fit")];
  assert.deepEqual(display, ["90", "h", "contain"]);
  assert.equal((await stored()).selected_profile_id, "stage");
  // Selecting the profile asked the phone for its source's settings.
  assert.equal((await adminApi(velto, token, "GET", "/api/device/front/settings")).json.resolution, "1280x720");

  await page.click('#camera-tabs button:text("side")');
  await until("the side source", async () => (await controls(page)).deviceId === "side");
  shown = await controls(page);
  assert.equal(shown.activeTab, "side");
  assert.equal(shown.deleteProfile, false);
  assert.equal(shown.deleteCamera, false);
  assert.equal((await stored()).profiles.find((p) => p.id === "stage").selected_camera_id, "side");
  assert.match(await page.getAttribute("#obs-url", "href"), /\/obs\/side\/camera\?lang=en&key=/);

  // The address bar brings a reload back to the same place.
  await page.reload();
  await until("the sources", async () => (await controls(page)).tabs.length === 2);
  assert.equal((await controls(page)).deviceId, "side");
});

browserTest("the address bar preselects a profile and source without asking the server", browser, async ({ page, context }) => {
  await defaultAnd("other", "Other", [source("a", "A"), source("b", "B", { rotate: "180", mirror: "v" })]);
  await addSession(context, token);
  const posts = [];
  page.on("request", (request) => {
    if (request.method() !== "GET" && request.url().includes("/api/profiles")) posts.push(request.url());
  });
  await openDashboard(page, velto, "?profile=other&camera=b");
  const shown = await controls(page);
  assert.deepEqual([shown.profile, shown.deviceId, shown.activeTab], ["other", "b", "B"]);
  assert.equal(await page.inputValue("#dashboard-rotate"), "180");
  assert.deepEqual(posts, []);
  assert.equal((await stored()).selected_profile_id, "default");

  // Ids that do not exist change nothing.
  await openDashboard(page, velto, "?profile=nope&camera=nope");
  assert.deepEqual([(await controls(page)).profile, (await controls(page)).deviceId], ["default", "default"]);
});

browserTest("deleting profiles and sources, never the built-in default", browser, async ({ page, context }) => {
  await restoreDefault();
  await addSession(context, token);
  await openDashboard(page, velto);
  await create(page, "profile", "Temporary");
  await create(page, "camera", "Extra");
  assert.equal((await controls(page)).deviceId, "Extra");

  await page.evaluate(() => {
    document.querySelector(".camera-bar details").open = true;
  });
  await page.click("#delete-camera");
  await until("the source gone", async () => !(await controls(page)).tabs.includes("Extra"));
  assert.deepEqual((await stored()).profiles.find((p) => p.id === "Temporary").cameras.map((c) => c.id), ["default"]);

  await page.evaluate(() => {
    document.querySelector(".profile-bar details").open = true;
  });
  await page.click("#delete-profile");
  await until("the profile gone", async () => (await controls(page)).profile === "default");
  const doc = await stored();
  assert.deepEqual(doc.profiles.map((p) => p.id), ["default"]);
  assert.equal(doc.selected_profile_id, "default");

  // The default's buttons are disabled, and their handlers send nothing.
  const sent = [];
  page.on("request", (request) => {
    if (request.method() === "DELETE") sent.push(request.url());
  });
  await page.evaluate(() => {
    document.getElementById("delete-profile").disabled = false;
    document.getElementById("delete-profile").click();
    document.getElementById("delete-camera").disabled = false;
    document.getElementById("delete-camera").click();
  });
  await requestsSeen(page);
  assert.deepEqual(sent, []);
});

browserTest("import takes both layouts and export downloads the stored document", browser, async ({ page, context }) => {
  await restoreDefault();
  await addSession(context, token);
  await openDashboard(page, velto);
  const importFile = async (name, text) => {
    const file = path.join(scratch, name);
    fs.writeFileSync(file, text);
    await page.setInputFiles("#import-profiles", file);
  };

  await importFile(
    "current.json",
    JSON.stringify({
      version: 1,
      selected_profile_id: "show",
      profiles: [
        {
          id: "show",
          name: "Show",
          selected_camera_id: "wide",
          cameras: [{ id: "wide", name: "Wide", resolution: "1920x1080", rotate: "0", mirror: "none", fit: "contain" }],
        },
      ],
    }),
  );
  await until("the imported profile", async () => (await controls(page)).deviceId === "wide");
  assert.deepEqual((await controls(page)).profiles, [
    ["default", "defaultProfile"],
    ["show", "Show"],
  ]);
  // The same file can be chosen again.
  assert.equal(await page.inputValue("#import-profiles"), "");

  await importFile(
    "older.json",
    JSON.stringify({
      selected_profile_id: "desk",
      profiles: [{ id: "desk", name: "Desk", resolution: "1280x720", rotate: "270", mirror: "h", fit: "cover" }],
    }),
  );
  await until("the older layout's source", async () => (await controls(page)).tabs.includes("Desk"));
  const older = (await stored()).profiles.flatMap((p) => p.cameras).find((c) => c.id === "desk");
  assert.deepEqual([older.resolution, older.rotate, older.mirror, older.fit], ["1280x720", "270", "h", "cover"]);
  assert.equal((await stored()).profiles.some((p) => p.id === "show"), false);

  // Not JSON: nothing is sent, and the menu says so in words.
  const imports = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/api/profiles/import")) imports.push(request.url());
  });
  await importFile("broken.json", "{ not json");
  await until("the refusal", async () => (await page.textContent("#profile-notice")) === "Could not import: this file is not a Velto profiles file.");
  assert.deepEqual(imports, []);

  const [download] = await Promise.all([
    page.waitForEvent("download"),
    page.evaluate(() => {
      document.querySelector(".profile-bar details").open = true;
      document.getElementById("export-profiles").click();
    }),
  ]);
  assert.equal(download.suggestedFilename(), "velto-profiles.json");
  const text = fs.readFileSync(await download.path(), "utf8");
  assert.deepEqual(JSON.parse(text), await stored());
  assert.match(text, /\n {2}"profiles": \[/);
});

// A phone's claim takes source ids of at most 128 characters: a new source
// with a longer one is refused on the dashboard, in words. A file that brings
// one (the store loads and exports such files) is imported whole, and the
// page marks the source, saying why no phone can pair with it.
const tooLong = {
  en: {
    name: "This name is too long for a source: its id would be longer than 128 characters, and no phone could pair with it.",
    imported: "Imported. No phone can pair with this source, whose id is longer than 128 characters: Desk",
    marked: "No phone can pair with this source: its id is longer than 128 characters. Add a source with a shorter name instead.",
  },
  ja: {
    name: "この名前は送信元には長すぎます。IDが128文字を超えるため、スマートフォンとペアリングできません。",
    imported: "インポートしました。次の送信元はIDが128文字を超えるため、スマートフォンとペアリングできません: Desk",
    marked: "この送信元はIDが128文字を超えるため、スマートフォンとペアリングできません。短い名前で送信元を追加してください。",
  },
};

for (const lang of ["en", "ja"]) {
  browserTest(`a source id no phone could pair with is refused when new and marked when imported (${lang})`, browser, async ({ page, context }) => {
    await restoreDefault();
    await addSession(context, token);
    await openDashboard(page, velto, `?lang=${lang}`);
    const writes = [];
    page.on("request", (request) => {
      if (request.method() === "POST" && /\/api\/profiles\/default\/cameras$/.test(request.url())) writes.push(request.url());
    });
    const before = await stored();

    // Spaces count once: "a b" is the id "a-b".
    const name = `${"x".repeat(100)} ${"y".repeat(28)}`;
    await page.evaluate(() => {
      document.querySelector(".camera-bar details").open = true;
    });
    await page.click("#show-camera-create");
    await page.fill("#new-camera-name", name);
    await page.click("#add-camera");
    await until("the refusal", async () => (await page.textContent("#camera-notice")) === tooLong[lang].name);
    assert.equal(await page.isVisible("#camera-notice"), true);
    assert.equal(await page.inputValue("#new-camera-name"), name, "the row keeps the name");
    await requestsSeen(page);
    assert.deepEqual(writes, []);
    assert.deepEqual(await stored(), before);

    // One character less is an id a phone can claim, and is not marked.
    const fits = await create(page, "camera", name.slice(0, -1));
    assert.equal(fits.id.length, 128);
    assert.equal(await page.isHidden("#camera-notice"), true);
    assert.equal(await page.isHidden("#source-notice"), true);

    // The older layout, beside a source a phone can claim: the file goes in
    // whole, and its export goes in again.
    const longId = "d".repeat(129);
    const file = path.join(scratch, `long-${lang}.json`);
    fs.writeFileSync(
      file,
      JSON.stringify({
        selected_profile_id: "desk",
        profiles: [
          { id: "front", name: "Front", resolution: "", rotate: "0", mirror: "none", fit: "contain" },
          { id: longId, name: "Desk", resolution: "", rotate: "0", mirror: "none", fit: "contain" },
        ],
      }),
    );
    await page.evaluate(() => {
      document.querySelector(".profile-bar details").open = true;
    });
    await page.setInputFiles("#import-profiles", file);
    await until("the import's notice", async () => (await page.textContent("#profile-notice")) === tooLong[lang].imported);
    const kept = await stored();
    assert.ok(kept.profiles.flatMap((p) => p.cameras).some((c) => c.id === longId), JSON.stringify(kept));
    const exported = await adminApi(velto, token, "GET", "/api/profiles/export");
    assert.equal((await adminApi(velto, token, "POST", "/api/profiles/import", exported.json)).status, 200);

    // Only that source's tab is marked; selected, its reason stands on the page.
    const marks = () =>
      page.$$eval("#camera-tabs button", (all) => all.map((b) => [b.textContent, b.classList.contains("is-unclaimable"), b.title]));
    await until("the imported sources", async () => (await marks()).length === 2);
    assert.deepEqual(await marks(), [
      ["Front", false, ""],
      ["Desk", true, tooLong[lang].marked],
    ]);
    await page.keyboard.press("Escape");
    await page.click("#camera-tabs button:has-text('Desk')");
    await until("the reason under the tool bar", async () => (await page.isVisible("#source-notice")) && (await page.textContent("#source-notice")) === tooLong[lang].marked);
    for (const [width, height] of [[1366, 768], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.screenshot({ path: artifactPath(`profiles-unclaimable-${lang}-${width}.png`) });
      assert.deepEqual(await layoutFaults(page, { lang }), [], `${width}x${height}`);
    }
    await page.click("#camera-tabs button:has-text('Front')");
    await until("the reason gone", () => page.isHidden("#source-notice"));
  });
}

browserTest("a refused profile selection leaves the select on the profile the sources show", browser, async ({ page, context }) => {
  await defaultAnd("second", "Second", [source("cam", "Cam")]);
  await addSession(context, token);
  await openDashboard(page, velto);
  await page.route("**/api/profiles/second/select", (route) => route.fulfill({ status: 500, body: "" }));
  // The failure gives way to the status line after a while.
  const footer = await recordTexts(page, "#footer-notification");
  await page.selectOption("#profile-select", "second");
  await footer.shown("the failure", "The server could not carry it out; see velto.log (500)");
  const shown = await controls(page);
  assert.deepEqual([shown.profile, shown.deviceId, shown.tabs], ["default", "default", ["default"]]);
});

// The drop-down menus lie over the page, so none may be left open over it.
const dropDowns = [
  ["the profile menu", ".profile-bar .manage-menu"],
  ["the source menu", ".camera-bar .manage-menu"],
  ["the connection settings", "#network-settings"],
];

browserTest("a drop-down menu closes on a press outside it, on Escape and when another opens", browser, async ({ page, context }) => {
  await addSession(context, token);
  await openDashboard(page, velto, "?view=qr");
  const open = () => page.evaluate((all) => all.map(([, selector]) => document.querySelector(selector).open), dropDowns);
  const only = (i) => dropDowns.map((_, j) => j === i);
  const none = dropDowns.map(() => false);
  for (const [i, [name, selector]] of dropDowns.entries()) {
    const summary = page.locator(`${selector} > summary`);
    await summary.click();
    assert.deepEqual(await open(), only(i), `${name} opens`);
    await page.locator(".app-brand h1").click();
    assert.deepEqual(await open(), none, `${name} after a press outside`);
    await summary.click();
    await page.keyboard.press("Escape");
    assert.deepEqual(await open(), none, `${name} after Escape`);
    assert.equal(await summary.evaluate((element) => element === document.activeElement), true, `${name} gives focus back`);
  }
  await page.locator(`${dropDowns[0][1]} > summary`).click();
  await page.locator(`${dropDowns[1][1]} > summary`).click();
  assert.deepEqual(await open(), only(1), "opening one closes the other");
  // Pressing inside the open menu keeps it open.
  await page.locator("#show-camera-create").click();
  await page.locator("#new-camera-name").fill("kept");
  assert.deepEqual(await open(), only(1), "a press inside");
});
