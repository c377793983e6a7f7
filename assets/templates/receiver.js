"use strict";

// The receiver's identity and texts, filled in by the server. The receiver
// itself (polling the relay, answering offers, display controls) builds on
// these names.
const receiverId = "__RECEIVER_ID__";
const deviceId = "__DEVICE_ID__";
// The key of this page's own address, sent back with the relay requests.
const receiverKey = "__RECEIVER_KEY__";
const texts = {
  waitingPhone: "__WAITING_PHONE__",
  connecting: "__CONNECTING__",
  connectingPhone: "__CONNECTING_PHONE__",
  receivingVideo: "__RECEIVING_VIDEO__",
  connectedState: "__CONNECTED_STATE__",
  disconnectedState: "__DISCONNECTED_STATE__",
  connectionFailed: "__CONNECTION_FAILED__",
  resolutionFailed: "__RESOLUTION_FAILED__",
  requestedResolution: "__REQUESTED_RESOLUTION__",
  selectMeasuredResolution: "__SELECT_MEASURED_RESOLUTION__",
  selectResolutionToTest: "__SELECT_RESOLUTION_TO_TEST__",
  capabilitiesSummary: "__CAPABILITIES_SUMMARY__",
};

window.veltoReceiverPage = { receiverId, deviceId, receiverKey, texts };
