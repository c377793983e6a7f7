// ---------------------------------------------------------------------------
// The source this page sends (joined into the camera and the screen sender,
// after each page's own `labels`): its id, its owner credential, access and
// the claim, the words for a failed request, and closing one receiver's
// connection
// ---------------------------------------------------------------------------

const deviceId = "__DEVICE_ID__";
// "no" when the source's id is longer than a claim accepts: no phone can
// ever pair it.
const sourceClaimable = "__SOURCE_CLAIMABLE__" !== "no";
const devicePath = encodeURIComponent(deviceId);
// A screen or avatar source is owned by the credential of its camera device.
const ownerDeviceId = ownerIdOf(deviceId);
const ownerCredential = loadOwnerCredential(ownerDeviceId);

function ownerHeaders(extra = {}) {
  return { ...extra, "X-Velto-Owner": ownerCredential };
}

// A refused access check or claim: `taken` when another credential holds
// the source, else the refusal in words; a server fault is worth a new try.
function accessRefusal(status) {
  const taken = status === 403;
  const error = new Error(taken ? labels.accessDenied : refusalText(status, labels));
  error.status = status;
  error.taken = taken;
  error.retryable = status >= 500;
  return error;
}

function pairingRequest(kind, method, onBusy) {
  return relayFetchPaced(
    `/api/pairing/${devicePath}/${kind}`,
    { method, cache: "no-store", headers: ownerHeaders() },
    { onBusy, attempts: Infinity },
  );
}

// Access to the source for this device's credential; a source nobody owns
// is claimed first. A busy server is waited out, `onBusy(seconds)` told of
// each wait, however long it stays busy. After a claim only the access check
// says whether another credential holds the source. Throws `accessRefusal`
// errors, or an `unreachable` one when a request gets no answer.
async function ensureOwnAccess(onBusy) {
  if (!sourceClaimable) {
    throw new Error(labels.idTooLong);
  }
  let access = await pairingRequest("access", "GET", onBusy);
  if (access.status === 403) {
    const claim = await pairingRequest("claim", "POST", onBusy);
    if (!claim.ok && claim.status !== 403) {
      throw accessRefusal(claim.status);
    }
    access = await pairingRequest("access", "GET", onBusy);
  }
  if (!access.ok) {
    throw accessRefusal(access.status);
  }
}

// A failure in the page's words: the server out of reach, another device
// holding the source, this device no longer the source's owner (the PC
// reset the pairing, or another phone claimed it since), a refusal's status,
// else the error's own message.
function failureText(error) {
  if (error && error.unreachable) {
    return labels.serverUnavailable;
  }
  if (error && error.taken) {
    return labels.accessDenied;
  }
  if (error && error.status === 401) {
    return labels.unpaired;
  }
  if (error && error.status) {
    return refusalText(error.status, labels);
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
