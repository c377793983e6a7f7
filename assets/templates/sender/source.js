// ---------------------------------------------------------------------------
// The source this page sends (joined into the camera and the screen sender,
// after each page's own `labels`): its id, its owner credential, the words
// for a failed request, and closing one receiver's connection
// ---------------------------------------------------------------------------

const deviceId = "__DEVICE_ID__";
const devicePath = encodeURIComponent(deviceId);
// A screen or avatar source is owned by the credential of its camera device.
const ownerDeviceId = ownerIdOf(deviceId);
const ownerCredential = loadOwnerCredential(ownerDeviceId);

function ownerHeaders(extra = {}) {
  return { ...extra, "X-Velto-Owner": ownerCredential };
}

// A failure in the page's words: the server out of reach, this device no
// longer the source's owner (the PC reset the pairing, or another phone
// claimed it since), else the error's own message.
function failureText(error) {
  if (error && error.unreachable) {
    return labels.serverUnavailable;
  }
  if (error && error.status === 401) {
    return labels.unpaired;
  }
  return errorMessage(error);
}

function settingsUrl() {
  return `/api/device/${devicePath}/settings`;
}

function phoneUrl(kind, receiverId) {
  return `/api/phone/${devicePath}/${kind}/${encodeURIComponent(receiverId)}`;
}

// Per receiver id in `peers`: an entry whose `peer` is its connection.
function closePeer(receiverId) {
  const entry = peers.get(receiverId);
  if (!entry) {
    return;
  }
  entry.peer.onicecandidate = null;
  entry.peer.onconnectionstatechange = null;
  entry.peer.close();
  peers.delete(receiverId);
}
