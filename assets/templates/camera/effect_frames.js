// --- frames -------------------------------------------------------------------

function scheduleFilterFrame() {
  if (filterFrameRequest === null) {
    filterFrameRequest = requestAnimationFrame(renderFilteredFrame);
  }
}

function renderFilteredFrame() {
  filterFrameRequest = null;
  if (!processingActive) {
    return;
  }
  try {
    composeFrame();
  } catch (error) {
    console.warn("Background filter frame failed:", error);
  }
  scheduleFilterFrame();
}

function resizeCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
}

function watchPresentedFrames() {
  if (typeof previewVideo.requestVideoFrameCallback !== "function") {
    return;
  }
  const onFrame = (now, metadata) => {
    presentedCameraFrames = metadata.presentedFrames;
    presentedCountedAt = performance.now();
    previewVideo.requestVideoFrameCallback(onFrame);
  };
  previewVideo.requestVideoFrameCallback(onFrame);
}

function composeFrame() {
  const width = previewVideo.videoWidth;
  const height = previewVideo.videoHeight;
  // Without a current camera picture (the camera just started again) the
  // person layer would be empty: the last frame stays instead.
  if (!stream || !width || !height || previewVideo.readyState < HTMLMediaElement.HAVE_CURRENT_DATA) {
    return;
  }
  const now = performance.now();
  const counting = presentedCameraFrames >= 0 && now - presentedCountedAt < 250;
  if (counting && presentedCameraFrames === composedCameraFrame) {
    return;
  }
  composedCameraFrame = presentedCameraFrames;
  lastComposedAt = now;
  resizeCanvas(filteredCanvas, width, height);
  resizeCanvas(personLayer.canvas, width, height);
  resizeCanvas(mirrorLayer.canvas, width, height);
  const output = filteredContext;
  output.clearRect(0, 0, width, height);
  const timestamp = now;
  // While the segmenter is still being made, the frame goes on unchanged
  // rather than failing.
  if (needsPersonSegmentation() && imageSegmenter) {
    const result = imageSegmenter.segmentForVideo(previewVideo, timestamp);
    try {
      drawBackground(output, width, height);
      drawMask(result.categoryMask);
      const person = personLayer.context;
      person.globalCompositeOperation = "source-over";
      person.clearRect(0, 0, width, height);
      person.drawImage(previewVideo, 0, 0, width, height);
      person.globalCompositeOperation = "destination-in";
      person.imageSmoothingEnabled = true;
      person.drawImage(maskLayer.canvas, 0, 0, width, height);
      person.globalCompositeOperation = "source-over";
      output.drawImage(personLayer.canvas, 0, 0);
    } finally {
      if (result && typeof result.close === "function") {
        result.close();
      }
    }
  } else {
    output.drawImage(previewVideo, 0, 0, width, height);
  }
  if (isFrontCamera()) {
    const mirror = mirrorLayer.context;
    mirror.clearRect(0, 0, width, height);
    mirror.drawImage(filteredCanvas, 0, 0);
    output.clearRect(0, 0, width, height);
    output.save();
    output.translate(width, 0);
    output.scale(-1, 1);
    output.drawImage(mirrorLayer.canvas, 0, 0);
    output.restore();
  }
}

function drawBackground(context, width, height) {
  const mode = backgroundModeSelect.value;
  if (mode === "blur") {
    drawBlurredBackground(context, width, height);
  } else if (mode === "image" && backgroundImage) {
    drawCover(context, backgroundImage, width, height);
  } else if (mode === "image") {
    context.fillStyle = "#111";
    context.fillRect(0, 0, width, height);
  } else if (mode === "chroma") {
    context.fillStyle = backgroundColorInput.value;
    context.fillRect(0, 0, width, height);
  } else {
    context.drawImage(previewVideo, 0, 0, width, height);
  }
}

// Down and up through a small canvas instead of a canvas blur filter, which
// iPhone Safari lacks.
function blurCanvasSize(width, height, strength) {
  const scale = 1 / (1 + strength * 0.55);
  return {
    width: Math.max(32, Math.round(width * scale)),
    height: Math.max(32, Math.round(height * scale)),
  };
}

function drawBlurredBackground(context, width, height) {
  const strength = Math.min(30, Math.max(1, Number(backgroundBlurInput.value) || 12));
  const size = blurCanvasSize(width, height, strength);
  resizeCanvas(blurLayer.canvas, size.width, size.height);
  const blur = blurLayer.context;
  blur.imageSmoothingEnabled = true;
  blur.drawImage(previewVideo, 0, 0, size.width, size.height);
  context.imageSmoothingEnabled = true;
  context.drawImage(blurLayer.canvas, 0, 0, width, height);
}

function drawCover(context, image, width, height) {
  const imageWidth = image.naturalWidth || image.width;
  const imageHeight = image.naturalHeight || image.height;
  if (!imageWidth || !imageHeight) {
    return;
  }
  const scale = Math.max(width / imageWidth, height / imageHeight);
  const drawnWidth = imageWidth * scale;
  const drawnHeight = imageHeight * scale;
  context.drawImage(image, (width - drawnWidth) / 2, (height - drawnHeight) / 2, drawnWidth, drawnHeight);
}

// Category 0 is the background: transparent; every other category (hair,
// skin, clothes) is the person: white and opaque.
function drawMask(mask) {
  const width = mask.width;
  const height = mask.height;
  resizeCanvas(maskLayer.canvas, width, height);
  if (!maskPixels || maskPixels.width !== width || maskPixels.height !== height) {
    maskPixels = maskLayer.context.createImageData(width, height);
  }
  const categories = mask.getAsUint8Array();
  const words = new Uint32Array(maskPixels.data.buffer);
  for (let i = 0; i < words.length; i += 1) {
    words[i] = categories[i] === 0 ? 0 : 0xffffffff;
  }
  maskLayer.context.putImageData(maskPixels, 0, 0);
}
