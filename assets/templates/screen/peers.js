// ---------------------------------------------------------------------------
// Peer connections
// ---------------------------------------------------------------------------

function postCandidate(receiverId, candidate) {
  postJson(phoneUrl("ice", receiverId), { candidate }).catch((error) => console.error("Failed to post ICE candidate:", error));
}

async function createPeer(receiverId) {
  closePeer(receiverId);
  const peer = new RTCPeerConnection({ iceServers: [] });
  // Candidates wait for the offer: storing an offer empties the receiver's
  // candidate lists in the relay, so an earlier one would be lost.
  const entry = { peer, answerKey: null, ice: new Set(), videoSender: null, audioSender: null, offerPosted: false, waiting: [] };
  peers.set(receiverId, entry);
  entry.videoSender = peer.addTransceiver("video", { direction: "sendonly" }).sender;
  entry.audioSender = peer.addTransceiver("audio", { direction: "sendonly" }).sender;
  await entry.videoSender.replaceTrack(sharedVideoTrack());
  await entry.audioSender.replaceTrack(mixTrack());
  peer.onicecandidate = (event) => {
    if (!event.candidate) {
      return;
    }
    const candidate = event.candidate.toJSON();
    if (entry.offerPosted) {
      postCandidate(receiverId, candidate);
    } else {
      entry.waiting.push(candidate);
    }
  };
  peer.onconnectionstatechange = () => {
    const state = peer.connectionState;
    if ((state === "failed" || state === "closed") && peers.get(receiverId) === entry) {
      closePeer(receiverId);
      sync().catch((error) => console.error("Screen pass failed:", error));
    }
  };
  const offer = await peer.createOffer();
  await peer.setLocalDescription(offer);
  if (peers.get(receiverId) !== entry) {
    return entry;
  }
  const local = peer.localDescription;
  await postJson(phoneUrl("offer", receiverId), { type: local.type, sdp: local.sdp });
  entry.offerPosted = true;
  for (const candidate of entry.waiting.splice(0)) {
    postCandidate(receiverId, candidate);
  }
  return entry;
}

// One pass at a time; a tick during a pass does nothing.
async function sync() {
  if (!displayStream || passInFlight) {
    return;
  }
  passInFlight = true;
  try {
    await syncPass();
  } finally {
    passInFlight = false;
  }
}

async function syncPass() {
  const [receivers, status] = await Promise.all([
    getJson(`/api/receivers/${devicePath}`),
    getJson(`/api/status/${devicePath}`),
  ]);
  const offered = new Set((status.receivers || []).filter((row) => row.has_offer).map((row) => row.id));
  for (const receiver of receivers) {
    if (!displayStream) {
      return;
    }
    const receiverId = receiver.id;
    let entry = peers.get(receiverId);
    if (!entry || !offered.has(receiverId)) {
      entry = await createPeer(receiverId);
    }
    const answer = await getJson(phoneUrl("answer", receiverId));
    if (peers.get(receiverId) !== entry) {
      continue;
    }
    const key = answer && typeof answer === "object" ? JSON.stringify(answer) : null;
    if (entry.answerKey !== null && key !== entry.answerKey) {
      // The answer vanished or changed (the receiver reloaded): start afresh.
      await createPeer(receiverId);
      continue;
    }
    if (key !== null && entry.answerKey === null) {
      await entry.peer.setRemoteDescription({ type: answer.type, sdp: answer.sdp });
      entry.answerKey = key;
    }
    // Receiver candidates need the answer in place first; one added before
    // would fail and, being remembered, never be tried again.
    if (entry.answerKey === null) {
      continue;
    }
    const candidates = await getJson(phoneUrl("ice", receiverId));
    for (const item of candidates) {
      const candidateKey = JSON.stringify(item.candidate);
      if (entry.ice.has(candidateKey)) {
        continue;
      }
      entry.ice.add(candidateKey);
      try {
        await entry.peer.addIceCandidate(item.candidate);
      } catch (error) {
        console.warn("Failed to add ICE candidate:", error);
      }
    }
  }
}
