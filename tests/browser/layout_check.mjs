// Looks at a rendered page as a person would and lists what is wrong with
// its layout:
//   clipped      text cut by a box that hides its overflow (or an ellipsis),
//                a select too narrow for the option it shows
//   sideways     the page, a text or a control reaching past the viewport's sides
//   covered      a control or a text hidden under another element where it
//                is drawn (an open menu may cover what lies under it, not its own
//                items; a fixed layer over the whole viewport, the page under it)
//   word-break   a tab or button label broken inside a word
//   squeezed     a short text or an address given so little width that it
//                runs over three or more lines of a few characters
//   marker       list numbers hanging outside their list's box, into whatever
//                is beside it
//   image        an image that did not load
//   glyph        a symbol drawn from whatever font the system has (the page
//                ships none for symbols: icons are SVG)
// Scroll containers are looked at twice, scrolled to the start and to the
// end; iframes are looked at as pages of their own.
//
//   const faults = await layoutFaults(page, { lang: "ja" });
//   assert.deepEqual(faults, []);

// Runs in the page. Self-contained: Playwright sends its source.
function inspectPage({ lang }) {
  const faults = new Set();
  const style = (element) => getComputedStyle(element);
  const viewport = { left: 0, top: 0, right: document.documentElement.clientWidth, bottom: innerHeight };

  const describe = (element) => {
    if (!element) return "nothing";
    let name = element.tagName.toLowerCase();
    if (element.id) name += `#${element.id}`;
    else if (element.classList.length) name += `.${[...element.classList].slice(0, 2).join(".")}`;
    const text = (element.getAttribute("aria-label") || element.textContent || "").trim().replace(/\s+/g, " ");
    return text ? `${name} "${text.slice(0, 40)}"` : name;
  };

  const shown = (element) => {
    if (!element.checkVisibility({ opacityProperty: true, visibilityProperty: true })) return false;
    for (let a = element; a; a = a.parentElement) {
      const s = style(a);
      if (s.position === "absolute" && s.clip !== "auto") return false;
      if (s.clipPath !== "none") return false;
    }
    return true;
  };

  // An ancestor that makes a containing block even for fixed boxes.
  const containsFixed = (s) =>
    s.transform !== "none" || s.filter !== "none" || s.backdropFilter !== "none" || /paint|layout|strict|content/.test(s.contain);
  const clipsIn = (value) => value !== "visible";
  const scrollsIn = (value) => value === "auto" || value === "scroll";

  // The boxes that clip `element`, innermost first: each with its padding
  // box and, per axis, whether it clips there and whether it scrolls.
  const clippers = (element, self = false) => {
    const out = [];
    let position = self ? "static" : style(element).position;
    for (let a = self ? element : element.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = style(a);
      if (position === "fixed" && !containsFixed(s)) continue;
      if (position === "absolute" && s.position === "static" && !containsFixed(s)) continue;
      const x = clipsIn(s.overflowX) || /paint|strict|content/.test(s.contain);
      const y = clipsIn(s.overflowY) || /paint|strict|content/.test(s.contain);
      if ((x || y) && a !== document.body) {
        const r = a.getBoundingClientRect();
        const box = {
          element: a,
          left: r.left + a.clientLeft,
          top: r.top + a.clientTop,
          right: r.left + a.clientLeft + a.clientWidth,
          bottom: r.top + a.clientTop + a.clientHeight,
          x,
          y,
          scrollX: scrollsIn(s.overflowX),
          scrollY: scrollsIn(s.overflowY),
        };
        out.push(box);
      }
      position = s.position === "absolute" || s.position === "fixed" ? s.position : "static";
    }
    return out;
  };

  // Where `rect` stands against the boxes that clip it: { cut } by a box
  // that hides its overflow, { away } when scrolled out of sight (the other
  // pass sees it), else the part in view and the scroller whose edge cuts it.
  const against = (rect, boxes) => {
    const view = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
    let edge = null;
    for (const box of boxes) {
      // Outer boxes see only what the inner scrollers leave in view.
      const outX = box.x && (view.left < box.left - 1 || view.right > box.right + 1);
      const outY = box.y && (view.top < box.top - 1 || view.bottom > box.bottom + 1);
      if (!outX && !outY) continue;
      if ((outX && !box.scrollX) || (outY && !box.scrollY)) return { cut: box.element };
      if (box.x) {
        view.left = Math.max(view.left, box.left);
        view.right = Math.min(view.right, box.right);
      }
      if (box.y) {
        view.top = Math.max(view.top, box.top);
        view.bottom = Math.min(view.bottom, box.bottom);
      }
      edge = edge || box;
      if (view.right - view.left < 1 || view.bottom - view.top < 1) return { away: true };
    }
    if (view.right - view.left < 1 || view.bottom - view.top < 1) return { away: true };
    return { view, edge };
  };

  // With a pixel to spare: client sizes are rounded, rectangles are not.
  const inside = (x, y, box) => x >= box.left + 1 && x <= box.right - 1 && y >= box.top + 1 && y <= box.bottom - 1;

  // An open menu (a details element) may cover what lies outside it.
  const coveredByMenu = (hit, element) => {
    const menu = hit.closest("details[open]");
    return menu && !menu.contains(element) && !hit.closest("summary");
  };

  // A fixed layer over the whole viewport (the dashboard's sign-in) hides
  // the page under it on purpose; what it holds is looked at as usual.
  const coveredByLayer = (hit, element) => {
    for (let a = hit; a && a !== document.body; a = a.parentElement) {
      if (style(a).position !== "fixed") continue;
      if (a.contains(element)) return false;
      const r = a.getBoundingClientRect();
      return r.left <= viewport.left && r.top <= viewport.top && r.right >= viewport.right && r.bottom >= viewport.bottom;
    }
    return false;
  };

  const hitsOwn = (element, x, y) => {
    const hit = document.elementFromPoint(x, y);
    if (!hit) return { ok: true };
    if (element.contains(hit) || hit.contains(element)) return { ok: true };
    if (element.control && element.control === hit) return { ok: true };
    if (coveredByMenu(hit, element)) return { ok: true };
    if (coveredByLayer(hit, element)) return { ok: true };
    return { ok: false, hit };
  };

  const textNodes = () => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const out = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const parent = node.parentElement;
      if (!parent || parent.closest("select, script, style, template, noscript")) continue;
      if (!shown(parent)) continue;
      out.push(node);
    }
    return out;
  };

  const rectsOf = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return [...range.getClientRects()].filter((r) => r.width > 0.5 && r.height > 0.5);
  };

  // The lines a text takes: for each character its line's top.
  const linesOf = (element) => {
    const chars = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent;
      for (let i = 0; i < text.length; i += 1) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const r = [...range.getClientRects()].find((c) => c.width > 0);
        if (!r) {
          chars.push({ char: text[i], top: null });
          continue;
        }
        chars.push({ char: text[i], top: r.top, height: r.height });
      }
    }
    return chars;
  };

  const space = /\s/;
  // Where a Japanese label may break without splitting a word.
  const breakAfter = /[\s、。・:：）)」/／-]/;
  const breakBefore = /[\s（(「]/;

  const checkText = () => {
    const squeezedSeen = new Set();
    for (const node of textNodes()) {
      const parent = node.parentElement;
      const boxes = clippers(parent, true);
      const s = style(parent);
      const snippet = node.textContent.trim().replace(/\s+/g, " ").slice(0, 40);
      for (const rect of rectsOf(node)) {
        const where = against(rect, boxes);
        if (where.away) continue;
        if (where.cut) {
          faults.add(`clipped: "${snippet}" in ${describe(parent)} is cut by ${describe(where.cut)}`);
          continue;
        }
        const { view } = where;
        if (view.left < viewport.left - 1 || view.right > viewport.right + 1) {
          faults.add(`sideways: "${snippet}" in ${describe(parent)} reaches past the viewport (${Math.round(view.left)} to ${Math.round(view.right)} of ${viewport.right})`);
          continue;
        }
        if (s.pointerEvents === "none") continue;
        // Both ends and the middle of each line: a column laid over
        // another hides the ends of its lines.
        const y = (view.top + view.bottom) / 2;
        if (!inside(view.left + 1, y, viewport) || !inside(view.left + 1, y, view)) continue;
        for (const x of [view.left + 1.5, (view.left + view.right) / 2, view.right - 1.5]) {
          const seen = hitsOwn(parent, x, y);
          if (!seen.ok) {
            faults.add(`covered: "${snippet}" in ${describe(parent)} is under ${describe(seen.hit)}`);
            break;
          }
        }
      }
      if (s.textOverflow === "ellipsis" && parent.scrollWidth > parent.clientWidth + 1) {
        faults.add(`clipped: "${snippet}" in ${describe(parent)} is cut with an ellipsis`);
      }
      // A short text, or an address, squeezed into a narrow column.
      const owner = parent.closest("a, code, span, strong, label, h1, h2, h3, p, dt, dd, li, button, summary, legend") || parent;
      if (!squeezedSeen.has(owner) && owner.textContent.trim().length <= 80) {
        squeezedSeen.add(owner);
        const chars = linesOf(owner).filter((c) => c.top !== null && !space.test(c.char));
        const tops = [];
        for (const c of chars) {
          if (!tops.some((t) => Math.abs(t - c.top) < c.height / 2)) tops.push(c.top);
        }
        if (tops.length >= 3 && chars.length / tops.length < 10) {
          faults.add(`squeezed: "${owner.textContent.trim().replace(/\s+/g, " ").slice(0, 40)}" in ${describe(owner)} takes ${tops.length} lines of ${Math.round(chars.length / tops.length)} characters`);
        }
      }
    }
  };

  const controlSelector =
    'a[href], button, select, input:not([type="hidden"]), textarea, summary, [tabindex]:not([tabindex="-1"]), label.copy-button';

  const checkControls = (first) => {
    for (const element of document.querySelectorAll(controlSelector)) {
      if (!shown(element)) continue;
      if (style(element).pointerEvents === "none") continue;
      const rect = element.getBoundingClientRect();
      if (rect.width < 4 || rect.height < 4) continue;
      const boxes = clippers(element);
      const where = against(rect, boxes);
      if (where.away) continue;
      if (where.cut) {
        faults.add(`clipped: ${describe(element)} is cut by ${describe(where.cut)}`);
        continue;
      }
      const { view, edge } = where;
      if (view.left < viewport.left - 1 || view.right > viewport.right + 1) {
        faults.add(`sideways: ${describe(element)} reaches past the viewport (${Math.round(view.left)} to ${Math.round(view.right)} of ${viewport.right})`);
        continue;
      }
      // A scroller that overflows by less than the control it cuts was
      // meant to hold it: there is nothing else to scroll to.
      if (edge && first) {
        const cutY = view.top > rect.top + 1 || view.bottom < rect.bottom - 1;
        const by = cutY ? edge.element.scrollHeight - edge.element.clientHeight : edge.element.scrollWidth - edge.element.clientWidth;
        if (by <= (cutY ? rect.height : rect.width) + 16) {
          faults.add(`clipped: ${describe(element)} is cut by the edge of ${describe(edge.element)}, which scrolls by only ${by} px`);
        }
      }
      const inset = Math.min(3, rect.width / 4, rect.height / 4);
      const cx = (view.left + view.right) / 2;
      const cy = (view.top + view.bottom) / 2;
      const points = [
        ["centre", cx, cy],
        ["top edge", cx, rect.top + inset],
        ["bottom edge", cx, rect.bottom - inset],
        ["left edge", rect.left + inset, cy],
        ["right edge", rect.right - inset, cy],
      ];
      for (const [name, x, y] of points) {
        if (!inside(x, y, viewport) || !inside(x, y, view)) continue;
        const seen = hitsOwn(element, x, y);
        if (!seen.ok) {
          faults.add(`covered: ${describe(element)} is under ${describe(seen.hit)} at its ${name}`);
          break;
        }
      }
    }
  };

  // Labels of tabs, buttons and navigation links break only between words.
  const checkLabels = () => {
    const labels = document.querySelectorAll(
      'button, summary, [data-tab], [role="tab"], a.button, a.copy-button, label.copy-button, nav a, .footer-links a',
    );
    for (const element of labels) {
      if (!shown(element)) continue;
      const chars = linesOf(element);
      let last = null;
      let gap = false;
      for (let i = 0; i < chars.length; i += 1) {
        const here = chars[i];
        if (here.top === null || space.test(here.char)) {
          gap = gap || space.test(here.char);
          continue;
        }
        if (last && Math.abs(here.top - last.top) >= Math.min(here.height, last.height) / 2) {
          const between = gap || (lang === "ja" ? breakAfter.test(last.char) || breakBefore.test(here.char) : /[-/]/.test(last.char));
          if (!between) {
            const text = chars.map((c) => c.char).join("").trim();
            const at = chars.slice(0, i).map((c) => c.char).join("").trimStart().length;
            faults.add(`word-break: ${describe(element)} breaks as "${text.slice(0, at)}/${text.slice(at)}"`);
            break;
          }
        }
        last = here;
        gap = false;
      }
    }
  };

  // Outside markers stand left of their item: the list must keep room for them.
  const checkMarkers = () => {
    const canvas = document.createElement("canvas").getContext("2d");
    for (const item of document.querySelectorAll("li")) {
      if (!shown(item)) continue;
      const s = style(item);
      if (s.display !== "list-item" || s.listStyleType === "none" || s.listStylePosition !== "outside") continue;
      const list = item.parentElement;
      const items = [...list.children].filter((c) => c.tagName === "LI");
      const marker = /decimal|alpha|roman|cjk|japanese/.test(s.listStyleType) ? `${items.length}. ` : "• ";
      canvas.font = `${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const width = canvas.measureText(marker).width;
      const left = item.getBoundingClientRect().left + parseFloat(s.paddingLeft) - width;
      const listLeft = list.getBoundingClientRect().left;
      if (left < listLeft - 1) {
        faults.add(`marker: the numbers of ${describe(list)} stand ${Math.round(listLeft - left)} px outside the list`);
      }
    }
  };

  const checkImages = () => {
    for (const image of document.images) {
      if (!shown(image)) continue;
      if (!image.complete || image.naturalWidth === 0) faults.add(`image: ${describe(image)} (${image.getAttribute("src")?.slice(0, 60)}) is broken`);
    }
  };

  // Symbols and pictographs: no font the pages ship has them.
  const symbol = /[\u2190-\u21ff\u2300-\u23ff\u2460-\u27bf\u2900-\u2bff\ue000-\uf8ff\u{1f000}-\u{1faff}]|(?=\p{So})[\u2000-\u{10ffff}]/u;
  const checkGlyphs = () => {
    for (const node of textNodes()) {
      const match = node.textContent.match(symbol);
      if (match) {
        const code = match[0].codePointAt(0).toString(16).toUpperCase().padStart(4, "0");
        faults.add(`glyph: U+${code} "${match[0]}" in ${describe(node.parentElement)} needs a font the page does not ship (use SVG)`);
      }
    }
    for (const element of document.body.querySelectorAll("*")) {
      for (const pseudo of ["::before", "::after"]) {
        const content = getComputedStyle(element, pseudo).content;
        if (content && content !== "none" && content !== "normal" && symbol.test(content) && shown(element)) {
          faults.add(`glyph: ${pseudo} of ${describe(element)} draws ${content} from a system font (use SVG)`);
        }
      }
    }
  };

  // Selects show their chosen option cut when narrower than it.
  const checkSelects = () => {
    for (const select of document.querySelectorAll("select")) {
      if (!shown(select) || select.multiple || select.size > 1) continue;
      const option = select.selectedOptions[0];
      if (!option || !option.text.trim()) continue;
      const probe = select.cloneNode(false);
      probe.removeAttribute("id");
      probe.append(new Option(option.text));
      Object.assign(probe.style, { position: "absolute", visibility: "hidden", width: "auto", minWidth: "0", maxWidth: "none", flex: "none", left: "0", top: "0" });
      select.parentElement.append(probe);
      const need = probe.getBoundingClientRect().width;
      probe.remove();
      const have = select.getBoundingClientRect().width;
      if (need > have + 1) faults.add(`clipped: ${describe(select)} shows "${option.text.slice(0, 40)}" in ${Math.round(have)} px of the ${Math.round(need)} it needs`);
    }
  };

  const scrollers = () =>
    [document.scrollingElement, ...document.querySelectorAll("*")].filter((element) => {
      if (element !== document.scrollingElement) {
        const s = style(element);
        if (!scrollsIn(s.overflowX) && !scrollsIn(s.overflowY)) return false;
      }
      return element.scrollHeight > element.clientHeight + 1 || element.scrollWidth > element.clientWidth + 1;
    });

  const all = (first) => {
    checkText();
    checkControls(first);
    checkLabels();
    checkSelects();
  };

  const page = document.scrollingElement;
  if (page.scrollWidth > page.clientWidth + 1) {
    faults.add(`sideways: the page is ${page.scrollWidth} px wide in a ${page.clientWidth} px viewport`);
  }
  for (const element of document.body.querySelectorAll("*")) {
    const st = style(element);
    if (scrollsIn(st.overflowX) && scrollsIn(st.overflowY) && element.scrollWidth > element.clientWidth + 1 && shown(element)) {
      faults.add(`sideways: ${describe(element)} scrolls sideways by ${element.scrollWidth - element.clientWidth} px`);
    }
  }
  checkMarkers();
  checkImages();
  checkGlyphs();
  all(true);
  const moved = scrollers();
  if (moved.length) {
    const kept = moved.map((element) => [element, element.scrollLeft, element.scrollTop]);
    for (const element of moved) {
      element.scrollTop = element.scrollHeight;
      element.scrollLeft = element.scrollWidth;
    }
    all(false);
    for (const [element, left, top] of kept) {
      element.scrollLeft = left;
      element.scrollTop = top;
    }
  }
  return [...faults];
}

// The faults of the page and of every iframe shown in it, each iframe's
// prefixed with its address.
export async function layoutFaults(page, { lang = "en" } = {}) {
  const faults = [];
  for (const frame of page.frames()) {
    if (frame !== page.mainFrame()) {
      const element = await frame.frameElement().catch(() => null);
      if (!element || !(await element.isVisible().catch(() => false))) continue;
      if (frame.url() === "about:blank" || frame.url() === "") continue;
    }
    const found = await frame.evaluate(inspectPage, { lang }).catch((error) => [`check failed in ${frame.url()}: ${error.message}`]);
    const prefix = frame === page.mainFrame() ? "" : `[${new URL(frame.url()).pathname}] `;
    faults.push(...found.map((fault) => `${prefix}${fault}`));
  }
  return faults;
}

// Waits until the page's fonts and images are in and two frames were drawn.
export async function settled(page) {
  for (const frame of page.frames()) {
    await frame
      .evaluate(async () => {
        await document.fonts.ready;
        await Promise.all(
          [...document.images].map((image) =>
            image.complete ? null : new Promise((resolve) => {
              image.addEventListener("load", resolve, { once: true });
              image.addEventListener("error", resolve, { once: true });
              setTimeout(resolve, 5000);
            }),
          ),
        );
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      })
      .catch(() => {});
  }
  // Transitions of buttons and panels run for up to 0.15 s.
  await page.waitForTimeout(250);
}
