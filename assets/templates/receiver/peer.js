// ---------------------------------------------------------------------------
// Peer connection
// ---------------------------------------------------------------------------

function onVideoSize() {
  if (!hasVideoTrack) {
    return;
  }
  if (infoVideo) {
    infoVideo.textContent = `${video.videoWidth}x${video.videoHeight}`;
  }
  if (obsMode) {
    revealObsVideo();
  } else {
    applyDisplayTransform();
  }
}

function createPeer() {
  const created = new RTCPeerConnection({ iceServers: [] });
  created.ontrack = (event) => {
    const track = event.track;
    if (!remoteStream) {
      remoteStream = new MediaStream();
    }
    if (!remoteStream.getTracks().some((existing) => existing.id === track.id)) {
      remoteStream.addTrack(track);
    }
    if (video.srcObject !== remoteStream) {
      video.srcObject = remoteStream;
    }
    video.muted = true;
    if (track.kind === "audio") {
      postEvent("received audio track");
      startPlayback("audio");
      return;
    }
    hasVideoTrack = true;
    postEvent("received video track");
    startPlayback("video");
    markConnected(true);
    if (!obsMode) {
      setStatus(labels.receivingVideo);
    }
  };
  created.onicecandidate = (event) => {
    if (event.candidate) {
      postJson(`${receiverApiBase}/ice`, { candidate: event.candidate.toJSON() }).catch((error) =>
        console.error("Failed to post ICE candidate:", error),
      );
    }
  };
  created.onconnectionstatechange = () => {
    const state = created.connectionState;
    postEvent(`connection state: ${state}`);
    if (state === "connected") {
      markConnected(true);
      if (!obsMode) {
        setStatus(labels.connectedState);
      }
    } else if (state === "failed" || state === "closed") {
      markConnected(false);
      setStatus(labels.connectionFailed);
      setTimeout(() => {
        resetPeer(`connection state: ${state}`);
        pollOnce().catch((error) => console.error("Receiver pass failed:", error));
        if (fullViewer) {
          refreshStreamDetails().catch((error) => console.error("Stream details failed:", error));
        }
      }, 0);
    } else if (state === "disconnected") {
      if (!hasVideoTrack) {
        markConnected(false);
      }
      setStatus(labels.disconnectedState);
    } else {
      if (!hasVideoTrack) {
        markConnected(false);
      }
      setStatus(labels.connecting);
    }
  };
  peer = created;
  return created;
}

function resetPeer(reason) {
  postEvent(`reset peer: ${reason}`);
  if (peer) {
    peer.ontrack = null;
    peer.onicecandidate = null;
    peer.onconnectionstatechange = null;
    peer.close();
  }
  peer = null;
  localAnswerPosted = false;
  currentOfferKey = "";
  lastPostedAnswer = null;
  sentPhoneIce = new Set();
  answerInProgress = false;
  hasVideoTrack = false;
  obsVideoVisible = false;
  playbackRequested = false;
  cancelObsReveal();
  video.style.visibility = "visible";
  video.srcObject = null;
  remoteStream = null;
  markConnected(false);
}

// ---------------------------------------------------------------------------
// Polling pass
// ---------------------------------------------------------------------------

async function pollOnce() {
  if (pollInProgress) {
    return;
  }
  pollInProgress = true;
  try {
    await pollPass();
  } finally {
    pollInProgress = false;
  }
}

async function answerOffer(connection, offer) {
  answerInProgress = true;
  try {
    await connection.setRemoteDescription({ type: offer.type, sdp: offer.sdp });
    const answer = await connection.createAnswer();
    await connection.setLocalDescription(answer);
    await waitForIceGatheringComplete(connection);
    // A reset meanwhile belongs to a newer offer; this answer is stale.
    if (peer !== connection) {
      return;
    }
    const local = connection.localDescription;
    const posted = { type: local.type, sdp: local.sdp };
    lastPostedAnswer = posted;
    await postJson(`${receiverApiBase}/answer`, posted);
    if (peer !== connection) {
      return;
    }
    localAnswerPosted = true;
    if (obsMode) {
      sessionRemove(obsReloadKey);
    }
    markConnected(false);
    setStatus(obsMode ? labels.connecting : labels.connectingPhone);
  } finally {
    if (peer === connection) {
      answerInProgress = false;
    }
  }
}

async function repostLostAnswer() {
  const status = await getJson(`/api/status/${encodeURIComponent(deviceId)}`);
  const summary = (status.receivers || []).find((receiver) => receiver.id === receiverId);
  if (summary && summary.has_offer && !summary.has_answer && lastPostedAnswer) {
    await postJson(`${receiverApiBase}/answer`, lastPostedAnswer);
  }
}

async function addPhoneCandidates(connection) {
  const candidates = await getJson(`${receiverApiBase}/ice`);
  for (const item of candidates) {
    if (peer !== connection) {
      return;
    }
    const key = JSON.stringify(item.candidate);
    if (sentPhoneIce.has(key)) {
      continue;
    }
    try {
      await connection.addIceCandidate(item.candidate);
      sentPhoneIce.add(key);
    } catch (error) {
      console.warn("Failed to add ICE candidate:", error);
    }
  }
}

async function pollPass() {
  const connection = peer || createPeer();
  const offer = await getJson(`${receiverApiBase}/offer`);
  if (peer !== connection) {
    return;
  }
  if (!offer) {
    if (localAnswerPosted || video.srcObject) {
      resetPeer("offer missing");
      if (obsMode && reloadObsOnce()) {
        return;
      }
    }
    markConnected(false);
    setStatus(labels.waitingPhone);
    return;
  }
  const offerKey = JSON.stringify(offer);
  if (currentOfferKey && currentOfferKey !== offerKey) {
    resetPeer("new offer");
    currentOfferKey = offerKey;
    return;
  }
  currentOfferKey = offerKey;
  if (!localAnswerPosted && !answerInProgress) {
    if (connection.signalingState !== "stable") {
      resetPeer("new offer");
      currentOfferKey = offerKey;
      return;
    }
    await answerOffer(connection, offer);
  } else if (localAnswerPosted) {
    await repostLostAnswer();
  }
  if (peer !== connection || !connection.remoteDescription) {
    return;
  }
  await addPhoneCandidates(connection);
}

function runStreamDetailsRefresh() {
  refreshStreamDetails().catch((error) => console.error("Stream details failed:", error));
}

function startPass() {
  pollOnce().catch(pollErrorStatus);
  if (fullViewer) {
    runStreamDetailsRefresh();
  }
}
