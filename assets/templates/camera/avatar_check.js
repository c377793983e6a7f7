// ---------------------------------------------------------------------------
// Avatar drawing check (the page opened with ?avatar-validation): draws the
// test expressions of both sample avatars for download. The live avatar is
// off on this page; nothing of the sender starts for the check.
// ---------------------------------------------------------------------------

const expressionNames = [
  "eyeBlinkLeft",
  "eyeBlinkRight",
  "browInnerUp",
  "browOuterUpLeft",
  "browOuterUpRight",
  "browDownLeft",
  "browDownRight",
  "jawOpen",
  "mouthSmileLeft",
  "mouthSmileRight",
  "mouthFrownLeft",
  "mouthFrownRight",
  "mouthFunnel",
  "eyeWideLeft",
  "eyeWideRight",
  "eyeSquintLeft",
  "eyeSquintRight",
];

// Rectangles (x, y, width, height) in pixels of the base picture of the
// given size; crops in pixels of their overlay picture.
const avatarDefinitions = {
  male: {
    base: "male-v5-base.png",
    size: { width: 1280, height: 1536 },
    rects: {
      brow: [473, 400, 335, 85],
      leftEye: [483, 440, 145, 105],
      rightEye: [653, 440, 145, 105],
      smilingEyes: [478, 455, 325, 90],
      wholeEyes: [478, 430, 325, 120],
      mouth: [523, 575, 235, 160],
      mouthExpression: [513, 610, 260, 115],
    },
    crops: { mouthOpen: [26, 53, 184, 65], mouthSmallOpen: [34, 46, 190, 60] },
  },
  female: {
    base: "female-v4-base.png",
    size: { width: 1254, height: 1254 },
    rects: {
      brow: [420, 315, 420, 95],
      leftEye: [360, 330, 260, 170],
      rightEye: [635, 330, 260, 170],
      smilingEyes: [415, 370, 430, 110],
      wholeEyes: [415, 335, 430, 155],
      mouth: [500, 500, 255, 150],
      mouthExpression: [480, 510, 290, 115],
    },
    crops: { mouthOpen: [56, 42, 144, 65], mouthSmallOpen: [70, 45, 150, 60] },
  },
};

const avatarOverlayParts = [
  "left-eye-closed",
  "right-eye-closed",
  "mouth-open",
  "brow-worried",
  "brow-angry",
  "eyes-smile",
  "eyes-wide",
  "eyes-narrow",
  "mouth-smile",
  "mouth-frown",
  "mouth-round",
  "mouth-small-open",
];

const avatarTestCases = [
  ["neutral", {}],
  ["blink", { eyeBlinkLeft: 0.9, eyeBlinkRight: 0.9 }],
  ["left-wink", { eyeBlinkLeft: 0.9 }],
  ["right-wink", { eyeBlinkRight: 0.9 }],
  ["brow-up", { browOuterUpLeft: 0.7, browOuterUpRight: 0.7 }],
  ["brow-down", { browDownLeft: 0.7, browDownRight: 0.7 }],
  ["left-brow-up", { browOuterUpLeft: 0.7 }],
  ["right-brow-up", { browOuterUpRight: 0.7 }],
  ["left-brow-down", { browDownLeft: 0.7 }],
  ["right-brow-down", { browDownRight: 0.7 }],
  ["worried", { browInnerUp: 0.8 }],
  ["angry", { browDownLeft: 0.8, browDownRight: 0.8 }],
  ["small-open", { jawOpen: 0.3 }],
  ["big-open", { jawOpen: 0.85 }],
  ["smile", { mouthSmileLeft: 0.8, mouthSmileRight: 0.8 }],
  ["frown", { mouthFrownLeft: 0.8, mouthFrownRight: 0.8 }],
  ["round", { mouthFunnel: 0.8 }],
];

// Where the synthetic face sits, as fractions of the canvas: centred for the
// picture, then moved and resized three times for the placement verdict.
const centredFace = { x: 0.5, y: 0.45, size: 0.3, tilt: 0 };
const movedFaces = [
  { x: 0.22, y: 0.75, size: 0.12, tilt: 0 },
  { x: 0.75, y: 0.28, size: 0.5, tilt: 0 },
  { x: 0.5, y: 0.5, size: 0.18, tilt: 0.35 },
];

// Decoded pictures per avatar id, kept for the page's life.
const avatarImages = new Map();
const avatarBaseline = {};
let avatarPlacement = null;
let avatarPose = neutralPose();

function neutralPose() {
  return {
    leftEyeClosed: false,
    rightEyeClosed: false,
    leftBrowUp: false,
    rightBrowUp: false,
    leftBrowDown: false,
    rightBrowDown: false,
    worried: false,
    wideEyes: false,
    narrowEyes: false,
    smilingEyes: false,
    bigOpenMouth: false,
    smallOpenMouth: false,
    roundMouth: false,
    smile: false,
    frown: false,
  };
}

function resetAvatarPose() {
  avatarPose = neutralPose();
  for (const name of expressionNames) {
    avatarBaseline[name] = 0;
  }
}

function expressionScores(faceResult) {
  const listed = {};
  const shapes = faceResult && faceResult.faceBlendshapes && faceResult.faceBlendshapes[0];
  for (const category of (shapes && shapes.categories) || []) {
    listed[category.categoryName] = Number(category.score) || 0;
  }
  const scores = {};
  for (const name of expressionNames) {
    scores[name] = Math.max(0, (listed[name] || 0) - (avatarBaseline[name] || 0));
  }
  return scores;
}

function poseFromScores(s) {
  return {
    leftEyeClosed: s.eyeBlinkLeft >= 0.18,
    rightEyeClosed: s.eyeBlinkRight >= 0.18,
    leftBrowUp: s.browOuterUpLeft >= 0.14,
    rightBrowUp: s.browOuterUpRight >= 0.14,
    leftBrowDown: s.browDownLeft >= 0.16,
    rightBrowDown: s.browDownRight >= 0.16,
    worried: s.browInnerUp >= 0.16,
    wideEyes: Math.min(s.eyeWideLeft, s.eyeWideRight) >= 0.18,
    narrowEyes: Math.min(s.eyeSquintLeft, s.eyeSquintRight) >= 0.18,
    smilingEyes: Math.min(s.eyeSquintLeft, s.eyeSquintRight, s.mouthSmileLeft, s.mouthSmileRight) >= 0.15,
    bigOpenMouth: s.jawOpen >= 0.28,
    smallOpenMouth: s.jawOpen >= 0.07,
    roundMouth: s.mouthFunnel >= 0.16,
    smile: Math.min(s.mouthSmileLeft, s.mouthSmileRight) >= 0.16,
    frown: Math.min(s.mouthFrownLeft, s.mouthFrownRight) >= 0.16,
  };
}

function loadAvatarPicture(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`${url} could not be loaded`));
    image.src = url;
  });
}

async function loadAvatarImages(avatarId) {
  if (avatarImages.has(avatarId)) {
    return avatarImages.get(avatarId);
  }
  const definition = avatarDefinitions[avatarId];
  const [base, ...overlays] = await Promise.all([
    loadAvatarPicture(`/avatars/${definition.base}`),
    ...avatarOverlayParts.map((part) => loadAvatarPicture(`/avatars/${avatarId}-v3-${part}.png`)),
  ]);
  const images = { base, overlays: new Map(avatarOverlayParts.map((part, index) => [part, overlays[index]])) };
  avatarImages.set(avatarId, images);
  return images;
}

// Depends on the canvas and the base picture only, never on the face.
function placeAvatar(avatarId, width, height, base) {
  const signature = { avatarId, width, height, baseWidth: base.naturalWidth, baseHeight: base.naturalHeight };
  const same =
    avatarPlacement && JSON.stringify(avatarPlacement.signature) === JSON.stringify(signature);
  if (!same) {
    const aspect = signature.baseHeight / signature.baseWidth;
    const drawnWidth = Math.min(width * 0.92, (height / aspect) * 0.98);
    const drawnHeight = drawnWidth * aspect;
    avatarPlacement = {
      signature,
      x: (width - drawnWidth) / 2,
      y: height - drawnHeight,
      width: drawnWidth,
      height: drawnHeight,
      rotation: 0,
    };
  }
  return avatarPlacement;
}

function overlayRect(definition, placement, name) {
  const [x, y, width, height] = definition.rects[name];
  const size = definition.size;
  return {
    x: placement.x + placement.width * (x / size.width),
    y: placement.y + placement.height * (y / size.height),
    width: placement.width * (width / size.width),
    height: placement.height * (height / size.height),
  };
}

function drawWholeOverlay(context, image, rect) {
  context.drawImage(image, rect.x, rect.y, rect.width, rect.height);
}

// Only the crop is drawn, where it would lie with the whole picture
// stretched over the rectangle, so the artwork around it never covers the
// base picture.
function drawCroppedOverlay(context, image, rect, crop) {
  const [x, y, width, height] = crop;
  const scaleX = rect.width / image.naturalWidth;
  const scaleY = rect.height / image.naturalHeight;
  context.drawImage(image, x, y, width, height, rect.x + x * scaleX, rect.y + y * scaleY, width * scaleX, height * scaleY);
}

function drawHalfOverlay(context, image, rect, side) {
  const half = rect.width / 2;
  context.save();
  context.beginPath();
  context.rect(side === "left" ? rect.x : rect.x + half, rect.y, half, rect.height);
  context.clip();
  drawWholeOverlay(context, image, rect);
  context.restore();
}

function drawAvatarOverlays(context, definition, images, placement, pose) {
  const overlay = (part) => images.overlays.get(part);
  const rect = (name) => overlayRect(definition, placement, name);

  const brow = rect("brow");
  if (pose.leftBrowDown && pose.rightBrowDown) {
    drawWholeOverlay(context, overlay("brow-angry"), brow);
  } else if (pose.worried) {
    drawWholeOverlay(context, overlay("brow-worried"), brow);
  } else {
    for (const side of ["left", "right"]) {
      const down = side === "left" ? pose.leftBrowDown : pose.rightBrowDown;
      const up = side === "left" ? pose.leftBrowUp : pose.rightBrowUp;
      if (down) {
        drawHalfOverlay(context, overlay("brow-angry"), brow, side);
      } else if (up) {
        drawHalfOverlay(context, overlay("brow-worried"), brow, side);
      }
    }
  }

  if (pose.leftEyeClosed) {
    drawWholeOverlay(context, overlay("left-eye-closed"), rect("leftEye"));
  }
  if (pose.rightEyeClosed) {
    drawWholeOverlay(context, overlay("right-eye-closed"), rect("rightEye"));
  }
  if (!pose.leftEyeClosed && !pose.rightEyeClosed) {
    if (pose.smilingEyes) {
      drawWholeOverlay(context, overlay("eyes-smile"), rect("smilingEyes"));
    } else if (pose.wideEyes) {
      drawWholeOverlay(context, overlay("eyes-wide"), rect("wholeEyes"));
    } else if (pose.narrowEyes) {
      drawWholeOverlay(context, overlay("eyes-narrow"), rect("wholeEyes"));
    }
  }

  if (pose.bigOpenMouth) {
    drawCroppedOverlay(context, overlay("mouth-open"), rect("mouth"), definition.crops.mouthOpen);
  } else if (pose.smallOpenMouth) {
    drawCroppedOverlay(context, overlay("mouth-small-open"), rect("mouthExpression"), definition.crops.mouthSmallOpen);
  } else if (pose.roundMouth) {
    drawWholeOverlay(context, overlay("mouth-round"), rect("mouthExpression"));
  } else if (pose.smile) {
    drawWholeOverlay(context, overlay("mouth-smile"), rect("mouthExpression"));
  } else if (pose.frown) {
    drawWholeOverlay(context, overlay("mouth-frown"), rect("mouthExpression"));
  }
}

// Draws the avatar chosen by the hidden avatar-id input for a face result
// (landmarks and expression scores, as the face landmarker gives them).
function drawAvatar(context, width, height, faceResult) {
  const hasFace = Boolean(faceResult && faceResult.faceLandmarks && faceResult.faceLandmarks.length > 0);
  avatarPose = hasFace ? poseFromScores(expressionScores(faceResult)) : neutralPose();
  const avatarId = avatarIdInput.value;
  const definition = avatarDefinitions[avatarId];
  const images = avatarImages.get(avatarId);
  if (!definition || !images || !images.base) {
    return;
  }
  const placement = placeAvatar(avatarId, width, height, images.base);
  context.drawImage(images.base, placement.x, placement.y, placement.width, placement.height);
  drawAvatarOverlays(context, definition, images, placement, avatarPose);
}

// A face with the given scores whose landmarks outline a square box at the
// given place, size and tilt (fractions of the canvas).
function syntheticFace(scores, box) {
  const corners = [
    [-1, -1],
    [1, -1],
    [1, 1],
    [-1, 1],
    [0, 0],
  ];
  const cos = Math.cos(box.tilt);
  const sin = Math.sin(box.tilt);
  const landmarks = corners.map(([dx, dy]) => ({
    x: box.x + ((dx * cos - dy * sin) * box.size) / 2,
    y: box.y + ((dx * sin + dy * cos) * box.size) / 2,
    z: 0,
  }));
  return {
    faceLandmarks: [landmarks],
    faceBlendshapes: [{ categories: expressionNames.map((name) => ({ categoryName: name, score: scores[name] || 0 })) }],
  };
}

function samePlacement(a, b) {
  return Boolean(a && b) && ["x", "y", "width", "height", "rotation"].every((key) => a[key] === b[key]);
}

function validationCanvas() {
  const canvas = document.createElement("canvas");
  canvas.width = 960;
  canvas.height = 540;
  const context = canvas.getContext("2d");
  context.fillStyle = "#00ff00";
  context.fillRect(0, 0, canvas.width, canvas.height);
  return { canvas, context };
}

async function drawAvatarValidation() {
  const panel = document.createElement("main");
  panel.style.cssText = "background:#222;color:#fff;padding:16px;min-height:100vh;box-sizing:border-box";
  const heading = document.createElement("h1");
  heading.textContent = "Avatar validation";
  const layout = document.createElement("pre");
  layout.id = "avatar-validation-layout";
  const output = document.createElement("div");
  output.id = "avatar-validation-output";
  output.style.cssText = "display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:12px";
  panel.append(heading, layout, output);
  document.body.replaceChildren(panel);

  for (const avatarId of Object.keys(avatarDefinitions)) {
    avatarIdInput.value = avatarId;
    await loadAvatarImages(avatarId);
    for (const [name, scores] of avatarTestCases) {
      resetAvatarPose();
      const shown = validationCanvas();
      drawAvatar(shown.context, 960, 540, syntheticFace(scores, centredFace));
      const kept = { ...avatarPlacement };
      let stable = true;
      for (const box of movedFaces) {
        avatarPlacement = null;
        const moved = validationCanvas();
        drawAvatar(moved.context, 960, 540, syntheticFace(scores, box));
        stable = stable && samePlacement(kept, avatarPlacement);
      }
      const link = document.createElement("a");
      link.style.cssText = "display:block;color:inherit";
      link.href = shown.canvas.toDataURL("image/png");
      link.download = `avatar-${avatarId}-${name}.png`;
      shown.canvas.style.cssText = "display:block;width:100%";
      link.append(`${avatarId} / ${name} (${stable ? "layout stable" : "layout changed"})`, shown.canvas);
      output.append(link);
    }
  }
  layout.textContent = JSON.stringify({ placement: avatarPlacement, cases: avatarTestCases.map(([name]) => name) }, null, 2);
}

function runAvatarValidation() {
  drawAvatarValidation().catch((error) => console.error("Avatar validation failed:", error));
}
