// The served documents in a real browser: the attribution document in both
// variants (the application's page and the manual's), and the manual's
// navigation, which folds behind a toggle on narrow screens.
import assert from "node:assert/strict";

import { browserTest, veltoForFile } from "./harness.mjs";

const { velto, browser } = veltoForFile();

// What a reader finds in an attribution document, with the styles that
// decide how it reads.
function readDocument(page) {
  return page.evaluate(() => {
    const style = (element, property) => (element ? getComputedStyle(element)[property] : null);
    const text = (element) => element.textContent.trim();
    const tables = [...document.querySelectorAll(".license-table-wrap > table.license-table")].map((table) => ({
      headings: [...table.querySelectorAll("thead th")].map(text),
      rows: [...table.querySelectorAll("tbody tr")].map((row) => [...row.cells].map(text)),
      visible: table.getBoundingClientRect().height > 0,
      minWidth: style(table, "minWidth"),
      fontSize: style(table, "fontSize"),
    }));
    const texts = [...document.querySelectorAll("details.license-text")].map((details) => ({
      summary: text(details.querySelector("summary")),
      length: details.querySelector("pre")?.textContent.length ?? 0,
      open: details.open,
    }));
    const header = document.querySelector(".license-page-header");
    return {
      title: document.title,
      h1: text(document.querySelector("main.license-page h1")),
      sections: [...document.querySelectorAll("main.license-page > section > h2")].map(text),
      tables,
      texts,
      links: header ? [...header.querySelectorAll("a")].map((a) => [a.className, a.getAttribute("href"), text(a)]) : [],
      headerDisplay: style(header, "display"),
      bodyBackground: style(document.body, "backgroundColor"),
      preWrap: style(document.querySelector("details.license-text pre"), "whiteSpace"),
      pageScrollsSideways: document.documentElement.scrollWidth > window.innerWidth,
    };
  });
}

function checkTables(doc) {
  assert.equal(doc.tables.length, 2);
  for (const table of doc.tables) {
    assert.ok(table.visible);
    assert.ok(table.rows.length > 0);
    for (const row of table.rows) assert.equal(row.length, table.headings.length, JSON.stringify(row));
    for (const row of table.rows) assert.ok(row.every((cell) => cell.length > 0), JSON.stringify(row));
  }
  const components = doc.tables[0].rows.map((row) => row[0]);
  for (const name of ["MediaPipe Tasks Vision for Web", "Oleo Script"]) assert.ok(components.includes(name), name);
  assert.ok(doc.texts.length > 0);
  for (const t of doc.texts) {
    assert.ok(t.summary.length > 0 && t.length > 200, JSON.stringify(t));
    assert.equal(t.open, false, t.summary);
  }
  assert.equal(doc.preWrap, "pre-wrap");
  assert.equal(doc.pageScrollsSideways, false, "wide tables scroll inside their frame");
}

// The two variants of the document side by side, on a wide and on a phone's screen.
const widths = [1280, 375];

for (const width of widths) {
  browserTest(`the licences pages at ${width}px: Japanese in the application's style, English in the manual's`, browser,
    async ({ page, console }) => {
      await page.setViewportSize({ width, height: 900 });
      // The language query changes nothing: the page is headed in Japanese.
      await page.goto(`${velto.http}/third-party-licenses?lang=en`);
      const app = await readDocument(page);
      assert.equal(app.title, "Third-party licenses");
      assert.equal(app.h1, "サードパーティーライセンス");
      assert.deepEqual(app.sections, ["同梱コンポーネント", "依存関係", "ライセンス本文"]);
      assert.deepEqual(app.tables[0].headings, ["名前", "バージョン", "ライセンス", "ファイル", "入手元"]);
      assert.deepEqual(app.tables[1].headings, ["名前", "バージョン", "ライセンス", "入手元"]);
      checkTables(app);
      // The application stylesheet: its header row, its brand font, loaded from the served file.
      assert.deepEqual(app.links, [["license-page-brand", "/", "Velto"], ["", "/", "ダッシュボードに戻る"]]);
      assert.equal(app.headerDisplay, "flex");
      const faces = await page.evaluate(async () =>
        (await document.fonts.load("24px 'Oleo Script'")).map((face) => [face.family.replace(/['"]/g, ""), face.status]));
      assert.deepEqual(faces, [["Oleo Script", "loaded"]]);

      await page.goto(`${velto.http}/manual/third-party-licenses.html`);
      const manual = await readDocument(page);
      assert.equal(manual.title, "Velto Third-party licenses | Brindle Works");
      assert.equal(manual.h1, "Third-party licenses");
      assert.equal(manual.sections.length, 3);
      checkTables(manual);
      // The manual stylesheet: its paper background, its own header instead of the document's.
      assert.equal(manual.bodyBackground, "rgb(247, 246, 241)");
      assert.equal(manual.headerDisplay, "none");
      assert.equal(await page.locator(".site-header .brand").isVisible(), true);
      for (const table of manual.tables) assert.deepEqual([table.minWidth, table.fontSize], ["680px", "13px"]);

      // Same rows and texts in both variants: only headings and link texts are translated.
      for (const i of [0, 1]) {
        assert.deepEqual(manual.tables[i].rows.map((row) => row.slice(0, 3)), app.tables[i].rows.map((row) => row.slice(0, 3)));
      }
      assert.deepEqual(manual.texts, app.texts);
      assert.deepEqual(console.filter((m) => m.startsWith("[pageerror]") || m.startsWith("[error]")), []);
    });
}

browserTest("a licence text opens and closes from its summary", browser, async ({ page }) => {
  await page.goto(`${velto.http}/third-party-licenses`);
  const first = page.locator("details.license-text").first();
  const pre = first.locator("pre");
  assert.equal(await pre.isVisible(), false);
  await first.locator("summary").click();
  assert.equal(await pre.isVisible(), true);
  assert.ok((await pre.evaluate((element) => element.getBoundingClientRect().height)) > 100);
  await first.locator("summary").click();
  assert.equal(await pre.isVisible(), false);
});

// Every manual document, its toggle's text, and an in-page link of its navigation (if it has one).
const manualPages = [
  ["index.html", "Menu", "#setup"],
  ["ja/index.html", "メニュー", "#setup"],
  ["terms.html", "Menu", null],
  ["ja/terms.html", "メニュー", null],
  ["third-party-licenses.html", "Menu", null],
];

function navState(page) {
  return page.evaluate(() => {
    const toggle = document.querySelector(".nav-toggle");
    const nav = document.querySelector(".site-nav");
    const shown = (element) => getComputedStyle(element).display !== "none" && element.getBoundingClientRect().height > 0;
    return {
      toggle: shown(toggle),
      nav: shown(nav),
      expanded: toggle.getAttribute("aria-expanded"),
      open: nav.classList.contains("is-open"),
    };
  });
}

const closed = { toggle: true, nav: false, expanded: "false", open: false };
const opened = { toggle: true, nav: true, expanded: "true", open: true };

for (const [file, label, inPageLink] of manualPages) {
  browserTest(`the manual's ${file} folds its navigation at 920px and below`, browser, async ({ page, console }) => {
    await page.setViewportSize({ width: 920, height: 800 });
    await page.goto(`${velto.http}/manual/${file}`);
    const toggle = page.locator(".nav-toggle");
    assert.equal((await toggle.textContent()).trim(), label);
    assert.deepEqual(await navState(page), closed);

    await toggle.click();
    assert.deepEqual(await navState(page), opened);
    // Opened, the links stand in one full-width column under the header's top row.
    const layout = await page.evaluate(() => {
      const nav = document.querySelector(".site-nav");
      const links = [...nav.querySelectorAll("a")].map((a) => a.getBoundingClientRect());
      return {
        column: links.every((r, i) => i === 0 || r.top >= links[i - 1].bottom - 1),
        width: nav.getBoundingClientRect().width,
        header: document.querySelector(".site-header").clientWidth,
      };
    });
    assert.equal(layout.column, true);
    assert.ok(layout.width > layout.header * 0.8, JSON.stringify(layout));
    await toggle.click();
    assert.deepEqual(await navState(page), closed);

    if (inPageLink) {
      await toggle.click();
      await page.locator(`.site-nav a[href="${inPageLink}"]`).click();
      assert.deepEqual(await navState(page), closed);
      assert.equal(new URL(page.url()).hash, inPageLink);
    }

    // One pixel wider: the navigation stands in the header, without a toggle.
    await page.setViewportSize({ width: 921, height: 800 });
    assert.deepEqual(await navState(page), { toggle: false, nav: true, expanded: "false", open: false });
    await page.setViewportSize({ width: 375, height: 800 });
    assert.deepEqual(await navState(page), closed);
    assert.deepEqual(console.filter((m) => m.startsWith("[pageerror]") || m.startsWith("[error]")), []);
  });
}
