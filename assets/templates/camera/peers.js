// ---------------------------------------------------------------------------
// Peer connections and bitrate
// ---------------------------------------------------------------------------

let receiverPassInFlight = false;
// The sender's repeating work (receiver passes, settings poll, camera
// report); stopped for good once the source refuses this phone
// (`senderStopped`).
const senderTimers = [];
// Set while the server does not answer; the next good pass clears it.
let serverUnreachable = false;
// Counts receiver-list reads begun; an offer remembers the count at the time
// it was stored, so only a list read afterwards can say it is missing.
let receiverListReads = 0;

function isCurrentEntry(receiverId, entry) {
  return peers.get(receiverId) === entry && entry.peer.signalingState !== "closed";
}

// One pass at a time: a pass that finds another running returns at once, so
// a slow negotiation is never torn down by the next tick. Says whether it ran.
async function syncReceivers() {
  if (receiverPassInFlight || senderStopped) {
    return false;
  }
  receiverPassInFlight = true;
  try {
    await receiverPass();
    return true;
  } finally {
    receiverPassInFlight = false;
    // Sending stopped while this pass ran: what it made goes too.
    if (senderStopped) {
      closeAllPeers();
    }
  }
}

// A pass that nothing awaits (the interval, a connection's state change):
// its failure goes to the status line instead of becoming an unhandled
// rejection.
async function runReceiverPass() {
  let ran;
  try {
    ran = await syncReceivers();
  } catch (error) {
    senderWorkFailed("Receiver pass failed:", error);
    return;
  }
  // A pass skipped for the one still running is no news of the work: that
  // one's failure, if it fails, is the same failure going on.
  if (!ran) {
    return;
  }
  failureEnded("Receiver pass failed:");
  if (serverUnreachable && !senderStopped) {
    serverUnreachable = false;
    const live = Array.from(peers.values()).find((entry) => entry.peer.connectionState === "connected");
    setStatus(live ? `${live.label}: connected` : labels.waitingReceivers);
  }
}

// One turn of repeating work other than the receiver pass.
async function runSenderWork(what, work) {
  try {
    await work();
  } catch (error) {
    senderWorkFailed(what, error);
    return;
  }
  failureEnded(what);
}

// The failure of repeating work: the server gone says so and the work goes
// on (the next answer clears it); a refused owner credential stops sending,
// since only a new claim (a reload) can make this phone the owner again;
// anything else is reported (once while it lasts) and the next turn tries
// again.
function senderWorkFailed(what, error) {
  if (senderStopped) {
    return;
  }
  if (error && error.status === 401) {
    setStatus(labels.unpaired);
    stopSending();
    reportClientEvent("pairing-access-denied", "401");
    return;
  }
  if (error && error.unreachable) {
    serverUnreachable = true;
    setStatus(labels.serverUnavailable);
    return;
  }
  console.error(what, error);
  reportFailureOnce("sender-work-failed", errorMessage(error), what);
}

function stopSending() {
  senderStopped = true;
  for (const timer of senderTimers.splice(0)) {
    clearInterval(timer);
  }
  closeAllPeers();
}

function closeAllPeers() {
  for (const receiverId of Array.from(peers.keys())) {
    closePeer(receiverId);
  }
}

async function receiverPass() {
  receiverListReads += 1;
  const listRead = receiverListReads;
  const receivers = await getJson(`/api/receivers/${devicePath}`);
  const listed = new Set(receivers.map((receiver) => receiver.id));
  // Receivers the relay no longer lists (a reset session, a closed viewer)
  // get nothing more from this phone.
  for (const receiverId of Array.from(peers.keys())) {
    if (!listed.has(receiverId)) {
      closePeer(receiverId);
    }
  }
  for (const receiver of receivers) {
    if (senderStopped) {
      return;
    }
    let entry = peers.get(receiver.id);
    if (entry && ["failed", "closed"].includes(entry.peer.connectionState)) {
      closePeer(receiver.id);
      entry = null;
    }
    const offerLost = entry && entry.offerPosted && listRead > entry.offerListReads && !receiver.has_offer;
    const answerLost = entry && entry.remoteAnswerApplied && !receiver.has_answer;
    const neverOffered = entry && !entry.offerPosted;
    if (offerLost || answerLost || neverOffered || !entry) {
      await createPeer(receiver);
    } else {
      await pollAnswerAndIce(receiver);
    }
  }
}

function forceEncodingParameters(sender) {
  setTimeout(async () => {
    try {
      const parameters = sender.getParameters();
      if (!parameters.encodings || parameters.encodings.length === 0) {
        return;
      }
      parameters.encodings[0].maxBitrate = 10000000;
      parameters.encodings[0].scaleResolutionDownBy = 1.0;
      try {
        await sender.setParameters(parameters);
        console.log("WebRTC parameters forced: 10Mbps, no scale down");
      } catch (error) {
        console.warn("Failed to set WebRTC parameters:", error);
      }
    } catch (error) {
      console.log("Error setting WebRTC parameters:", error);
    }
  }, 100);
}

async function createPeer(receiver) {
  const receiverId = receiver.id;
  const label = receiver.label || receiverId;
  closePeer(receiverId);
  const peer = new RTCPeerConnection({ iceServers: [] });
  const entry = {
    peer,
    label,
    remoteAnswerApplied: false,
    remoteAnswerKey: null,
    sentReceiverIce: new Set(),
    videoSender: null,
    audioSender: null,
    offerPosted: false,
    offerListReads: 0,
  };
  peers.set(receiverId, entry);

  peer.onicecandidate = (event) => {
    if (!event.candidate) {
      return;
    }
    postJson(phoneUrl("ice", receiverId), { candidate: event.candidate.toJSON() }).catch((error) =>
      console.error("Failed to post ICE candidate:", error),
    );
  };
  peer.onconnectionstatechange = () => {
    const state = peer.connectionState;
    setStatus(`${label}: ${state}`);
    if (state === "connected") {
      setTimeout(() => {
        applyDynamicBitrate(peer, receiverId).catch((error) => console.error("Dynamic bitrate failed:", error));
      }, 1000);
    } else if (state === "failed" || state === "closed") {
      setTimeout(() => {
        if (peers.get(receiverId) === entry) {
          closePeer(receiverId);
        }
        runReceiverPass();
      }, 0);
    }
  };

  entry.videoSender = peer.addTransceiver("video", { direction: "sendonly" }).sender;
  entry.audioSender = peer.addTransceiver("audio", { direction: "sendonly" }).sender;
  await entry.videoSender.replaceTrack(activeVideoTrack());
  if (microphoneEnabled) {
    await entry.audioSender.replaceTrack(firstAudioTrack(microphoneStream));
  }
  forceEncodingParameters(entry.videoSender);

  const offer = await peer.createOffer();
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  await peer.setLocalDescription(offer);
  await waitForIceGatheringComplete(peer);
  // A creation that another one replaced meanwhile posts nothing: its offer
  // would overwrite the newer one in the relay.
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  const local = peer.localDescription;
  await postJson(phoneUrl("offer", receiverId), { type: local.type, sdp: local.sdp });
  entry.offerPosted = true;
  entry.offerListReads = receiverListReads;
  setStatus(`${labels.offerSent} ${label}.`);
}

async function reportAnswerFailure(receiverId, error) {
  if (!currentMetadata) {
    return;
  }
  const stack = (error && error.stack) || "";
  const metadata = {
    ...currentMetadata,
    camera_label: `DEBUG_ERROR [${receiverId}]: ${errorMessage(error)} @ ${stack}`,
  };
  currentMetadata = metadata;
  await postMetadata(metadata);
}

async function pollAnswerAndIce(receiver) {
  const receiverId = receiver.id;
  const entry = peers.get(receiverId);
  if (!entry) {
    return;
  }
  const peer = entry.peer;
  if (peer.signalingState === "closed") {
    closePeer(receiverId);
    return;
  }
  const answer = await getJson(phoneUrl("answer", receiverId));
  if (!isCurrentEntry(receiverId, entry)) {
    return;
  }
  if (answer && typeof answer === "object") {
    const key = JSON.stringify(answer);
    if (entry.remoteAnswerApplied && key !== entry.remoteAnswerKey) {
      // The receiver page was reloaded and answered again: negotiate afresh.
      await createPeer(receiver);
      return;
    }
    if (!entry.remoteAnswerApplied) {
      try {
        await peer.setRemoteDescription({ type: answer.type, sdp: answer.sdp });
      } catch (error) {
        await reportAnswerFailure(receiverId, error);
        throw error;
      }
      entry.remoteAnswerApplied = true;
      entry.remoteAnswerKey = key;
      setStatus(`${labels.connectingTo} ${receiverId}.`);
    }
  }
  if (!entry.remoteAnswerApplied) {
    return;
  }
  const candidates = await getJson(phoneUrl("ice", receiverId));
  for (const item of candidates) {
    if (!isCurrentEntry(receiverId, entry)) {
      return;
    }
    const key = JSON.stringify(item.candidate);
    if (entry.sentReceiverIce.has(key)) {
      continue;
    }
    entry.sentReceiverIce.add(key);
    try {
      await peer.addIceCandidate(item.candidate);
    } catch (error) {
      console.warn("Failed to add ICE candidate:", error);
    }
  }
}

const bitrateCaps = [
  [307200, 1500000],
  [1555200, 3500000],
  [2073600, 6000000],
  [3686400, 10000000],
];

function baseBitrateCap(pixels) {
  const row = bitrateCaps.find(([limit]) => pixels <= limit);
  return row ? row[1] : 20000000;
}

async function applyDynamicBitrate(peer, receiverId) {
  const entry = peers.get(receiverId);
  if (!entry || entry.peer !== peer || peer.connectionState !== "connected") {
    return;
  }
  const sender = peer.getSenders().find((candidate) => candidate.track && candidate.track.kind === "video");
  if (!sender) {
    return;
  }
  const settings = sender.track.getSettings();
  const width = settings.width || 1920;
  const height = settings.height || 1080;
  let frameRate = settings.frameRate || 30;
  let codec = "h264";
  try {
    const stats = await peer.getStats();
    stats.forEach((report) => {
      if (report.type !== "outbound-rtp" || report.kind !== "video") {
        return;
      }
      if (report.framesPerSecond) {
        frameRate = report.framesPerSecond;
      }
      const codecReport = report.codecId ? stats.get(report.codecId) : null;
      if (codecReport && codecReport.mimeType) {
        codec = codecReport.mimeType.toLowerCase();
      }
    });
  } catch (error) {
    console.warn("Failed to get WebRTC stats for dynamic bitrate:", error);
  }
  const frameRateFactor = Math.min(2.0, Math.max(0.5, frameRate / 30));
  let codecFactor = 1.0;
  if (codec.includes("av1")) {
    codecFactor = 0.6;
  } else if (codec.includes("vp9")) {
    codecFactor = 0.7;
  }
  const cap = Math.round(baseBitrateCap(width * height) * frameRateFactor * codecFactor);
  try {
    const parameters = sender.getParameters();
    parameters.encodings[0].maxBitrate = cap;
    await sender.setParameters(parameters);
    console.log(
      `[Velto] Dynamic maxBitrate applied: ${Math.round(cap / 1000)}kbps (codec=${codec}, fps=${frameRate}, factor=${codecFactor})`,
    );
  } catch (error) {
    console.warn("Failed to set dynamic maxBitrate parameters:", error);
  }
}

async function refreshVideoTrack() {
  const track = activeVideoTrack();
  syncFullscreenPreview();
  for (const entry of Array.from(peers.values())) {
    const sender =
      entry.videoSender || entry.peer.getSenders().find((candidate) => candidate.track && candidate.track.kind === "video");
    if (sender && entry.peer.signalingState !== "closed") {
      await sender.replaceTrack(track);
    }
  }
}

async function replaceAudioTrack(track) {
  for (const entry of Array.from(peers.values())) {
    if (entry.audioSender && entry.peer.signalingState !== "closed") {
      await entry.audioSender.replaceTrack(track || null);
    }
  }
}
