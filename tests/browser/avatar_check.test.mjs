// The camera page's avatar drawing check (?avatar-validation): every test
// expression of both sample avatars is drawn for download, and the drawn
// overlays sit where the avatars' rectangles put them. The expected pixels
// come from drawing the same pictures at the rectangles worked out here from
// the avatars' measures; a few points of each rectangle are compared.
import assert from "node:assert/strict";

import { browserTest, veltoForFile } from "./harness.mjs";
import { until } from "./support.mjs";

const { velto, browser } = veltoForFile();

const caseNames = [
  "neutral", "blink", "left-wink", "right-wink", "brow-up", "brow-down", "left-brow-up", "right-brow-up",
  "left-brow-down", "right-brow-down", "worried", "angry", "small-open", "big-open", "smile", "frown", "round",
];

// The two avatars' measures side by side: the base picture, its size,
// where it lands on the 960x540 check canvas (x, y, width, height), its
// rectangles (base picture pixels) and the mouth crops (overlay pixels).
const measures = {
  //                     male                          female
  base:               ["male-v5-base.png",             "female-v4-base.png"],
  size:               [[1280, 1536],                   [1254, 1254]],
  placement:          [[259.5, 10.8, 441, 529.2],      [215.4, 10.8, 529.2, 529.2]],
  brow:               [[473, 400, 335, 85],            [420, 315, 420, 95]],
  leftEye:            [[483, 440, 145, 105],           [360, 330, 260, 170]],
  rightEye:           [[653, 440, 145, 105],           [635, 330, 260, 170]],
  mouth:              [[523, 575, 235, 160],           [500, 500, 255, 150]],
  mouthExpression:    [[513, 610, 260, 115],           [480, 510, 290, 115]],
  "mouth-open":       [[26, 53, 184, 65],              [56, 42, 144, 65]],
  "mouth-small-open": [[34, 46, 190, 60],              [70, 45, 150, 60]],
};
const rectNames = ["brow", "leftEye", "rightEye", "mouth", "mouthExpression"];
const cropNames = ["mouth-open", "mouth-small-open"];
const avatars = Object.fromEntries(
  ["male", "female"].map((avatar, column) => {
    const [x, y, width, height] = measures.placement[column];
    const pick = (names) => Object.fromEntries(names.map((name) => [name, measures[name][column]]));
    return [avatar, {
      base: measures.base[column],
      size: measures.size[column],
      placement: { x, y, width, height },
      rects: pick(rectNames),
      crops: pick(cropNames),
    }];
  }),
);

// What a case must show: overlays (part, rectangle, optional half or crop)
// and rectangles that must show the bare base picture.
const expectations = [
  { avatar: "male", name: "neutral", overlays: [], bare: ["leftEye", "rightEye", "brow", "mouth"] },
  { avatar: "male", name: "blink", overlays: [["left-eye-closed", "leftEye"], ["right-eye-closed", "rightEye"]], bare: ["mouth"] },
  { avatar: "female", name: "left-wink", overlays: [["left-eye-closed", "leftEye"]], bare: ["rightEye"] },
  { avatar: "male", name: "left-brow-up", overlays: [["brow-worried", "brow", { half: "left" }]], bare: [["brow", { half: "right" }]] },
  { avatar: "female", name: "brow-up", overlays: [["brow-worried", "brow"]], bare: [] },
  { avatar: "female", name: "angry", overlays: [["brow-angry", "brow"]], bare: ["mouth"] },
  { avatar: "male", name: "right-brow-down", overlays: [["brow-angry", "brow", { half: "right" }]], bare: [["brow", { half: "left" }]] },
  // jawOpen 0.3 reaches the big-open threshold: the open mouth's crop.
  { avatar: "male", name: "small-open", overlays: [["mouth-open", "mouth", { crop: true }]], bare: ["leftEye"] },
  { avatar: "female", name: "big-open", overlays: [["mouth-open", "mouth", { crop: true }]], bare: [] },
  { avatar: "female", name: "smile", overlays: [["mouth-smile", "mouthExpression"]], bare: ["leftEye"] },
  { avatar: "male", name: "round", overlays: [["mouth-round", "mouthExpression"]], bare: [] },
  { avatar: "female", name: "frown", overlays: [["mouth-frown", "mouthExpression"]], bare: [] },
];

// The rectangle on the check canvas, whole or one half, or the part of it a
// crop covers.
function area(avatar, rectName, options = {}, overlaySize) {
  const a = avatars[avatar];
  const [x, y, w, h] = a.rects[rectName];
  const p = a.placement;
  let box = {
    x: p.x + (p.width * x) / a.size[0],
    y: p.y + (p.height * y) / a.size[1],
    width: (p.width * w) / a.size[0],
    height: (p.height * h) / a.size[1],
  };
  if (options.crop) {
    const [cx, cy, cw, ch] = a.crops[options.part];
    const sx = box.width / overlaySize[0];
    const sy = box.height / overlaySize[1];
    box = { x: box.x + cx * sx, y: box.y + cy * sy, width: cw * sx, height: ch * sy, full: box, crop: [cx, cy, cw, ch] };
  }
  if (options.half) {
    box = { ...box, full: { ...box }, width: box.width / 2, x: options.half === "left" ? box.x : box.x + box.width / 2 };
  }
  return box;
}

// A grid of points inside a box, off its edges; thin strokes such as the
// brows need it this fine.
function pointsIn(box) {
  const points = [];
  for (let fx = 0.1; fx < 0.95; fx += 0.1) {
    for (let fy = 0.1; fy < 0.95; fy += 0.1) points.push([Math.round(box.x + box.width * fx), Math.round(box.y + box.height * fy)]);
  }
  return points;
}

browserTest("the avatar check draws every test expression of both avatars where their rectangles say", browser, async ({ page }) => {
  await page.goto(`${velto.http}/av1/camera?avatar-validation`);
  await until("every picture", async () => (await page.locator("#avatar-validation-output a").count()) === 34);
  await until("the layout report", async () => (await page.textContent("#avatar-validation-layout")).length > 0);

  const links = await page.$$eval("#avatar-validation-output a", (all) =>
    all.map((link) => ({ text: link.textContent, download: link.download, href: link.href.slice(0, 22), canvas: link.querySelector("canvas") !== null })),
  );
  const expectedNames = ["male", "female"].flatMap((avatar) => caseNames.map((name) => [avatar, name]));
  assert.deepEqual(
    links.map((link) => [link.text, link.download, link.href, link.canvas]),
    expectedNames.map(([avatar, name]) => [`${avatar} / ${name} (layout stable)`, `avatar-${avatar}-${name}.png`, "data:image/png;base64,", true]),
  );
  const layout = JSON.parse(await page.textContent("#avatar-validation-layout"));
  assert.deepEqual(layout.cases, caseNames);
  for (const key of ["x", "y", "width", "height"]) assert.ok(Math.abs(layout.placement[key] - avatars.female.placement[key]) < 1e-9, key);
  assert.equal(layout.placement.rotation, 0);

  for (const expectation of expectations) {
    const { avatar, name } = expectation;
    const overlaySizes = await page.evaluate(
      (urls) =>
        Promise.all(
          urls.map(async (url) => {
            const image = new Image();
            image.src = url;
            await image.decode();
            return [image.naturalWidth, image.naturalHeight];
          }),
        ),
      expectation.overlays.map(([part]) => `/avatars/${avatar}-v3-${part}.png`),
    );
    const layers = expectation.overlays.map(([part, rect, options = {}], index) => ({
      url: `/avatars/${avatar}-v3-${part}.png`,
      box: area(avatar, rect, { ...options, part }, overlaySizes[index]),
    }));
    const bareBoxes = expectation.bare.map((entry) => (Array.isArray(entry) ? area(avatar, entry[0], entry[1]) : area(avatar, entry)));

    // Draws the expected picture (base, then the case's overlays) and reads
    // the check's canvas, both at the given points.
    const result = await page.evaluate(
      async ({ download, base, placement, layers: overlayLayers, groups }) => {
        const load = async (url) => {
          const image = new Image();
          image.src = url;
          await image.decode();
          return image;
        };
        const canvas = (draw) => {
          const c = document.createElement("canvas");
          c.width = 960;
          c.height = 540;
          const context = c.getContext("2d");
          context.fillStyle = "#00ff00";
          context.fillRect(0, 0, 960, 540);
          draw(context);
          return context;
        };
        const baseImage = await load(base);
        const overlayImages = await Promise.all(overlayLayers.map((layer) => load(layer.url)));
        const drawBase = (context) => context.drawImage(baseImage, placement.x, placement.y, placement.width, placement.height);
        const bare = canvas(drawBase);
        const expected = canvas((context) => {
          drawBase(context);
          overlayLayers.forEach((layer, index) => {
            const box = layer.box;
            const image = overlayImages[index];
            context.save();
            if (box.crop) {
              const [cx, cy, cw, ch] = box.crop;
              context.drawImage(image, cx, cy, cw, ch, box.x, box.y, box.width, box.height);
            } else if (box.full) {
              context.beginPath();
              context.rect(box.x, box.y, box.width, box.height);
              context.clip();
              context.drawImage(image, box.full.x, box.full.y, box.full.width, box.full.height);
            } else {
              context.drawImage(image, box.x, box.y, box.width, box.height);
            }
            context.restore();
          });
        });
        const link = Array.from(document.querySelectorAll("#avatar-validation-output a")).find((a) => a.download === download);
        const drawn = link.querySelector("canvas").getContext("2d");
        const read = (context, [x, y]) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
        return groups.map((points) => points.map((point) => ({ point, drawn: read(drawn, point), expected: read(expected, point), bare: read(bare, point) })));
      },
      {
        download: `avatar-${avatar}-${name}.png`,
        base: `/avatars/${avatars[avatar].base}`,
        placement: avatars[avatar].placement,
        layers,
        groups: [...layers.map((layer) => pointsIn(layer.box)), ...bareBoxes.map(pointsIn)],
      },
    );
    const close = (a, b) => a.every((value, index) => Math.abs(value - b[index]) <= 3);
    result.forEach((samples, group) => {
      const isOverlay = group < layers.length;
      for (const sample of samples) {
        const want = isOverlay ? sample.expected : sample.bare;
        assert.ok(close(sample.drawn, want), `${avatar} ${name}: ${JSON.stringify(sample)}`);
      }
      // The overlay shows: somewhere in its rectangle it differs from the
      // bare base picture.
      if (isOverlay) {
        assert.ok(samples.some((sample) => !close(sample.expected, sample.bare)), `${avatar} ${name}: overlay ${group} invisible`);
      }
    });
  }

  // The check started nothing of the sender: no access, no camera, no events.
  const status = await (await fetch(`${velto.http}/api/status/av1`)).json();
  assert.deepEqual([status.phone_connected, status.phone_metadata, status.last_event], [false, null, "WebRTC signaling is waiting for a phone."]);
});
