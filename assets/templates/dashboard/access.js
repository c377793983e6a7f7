// ---------------------------------------------------------------------------
// Access overlay and administrator password
// ---------------------------------------------------------------------------

// A refused password request in words when it is not about the password:
// the sign-in throttle after failed tries (a 429 with its own body), too
// many tries of this browser at once in the hashing lane (a 429 without) and
// a full lane (503), each with the wait; a body too large or not JSON. None
// for the other answers, which the callers word themselves.
async function passwordRefusalText(response, signingIn) {
  const seconds = retryAfterWait(response);
  const wait = (inSeconds, soon) => (seconds === null ? soon : inSeconds(seconds));
  if (response.status === 429) {
    const body = signingIn ? await response.text().catch(() => "") : "";
    if (body.trim() === signInThrottledBody) {
      return wait(signInWaitTexts.throttled, signInWaitTexts.throttledSoon);
    }
    return wait(signInWaitTexts.tooMany, signInWaitTexts.tooManySoon);
  }
  if (response.status === 503) {
    return wait(signInWaitTexts.busy, signInWaitTexts.busySoon);
  }
  if (response.status === 413 || response.status === 415) {
    return statusText(response.status);
  }
  return null;
}

function initializeAdminAccess() {
  if (adminAccess || !adminAccessPanel) {
    return;
  }
  adminAccessPanel.hidden = false;
  const setupMode = adminSetupRequired;
  if (adminAccessHeading) {
    adminAccessHeading.textContent = setupMode ? adminAccessText.setupHeading : adminAccessText.heading;
  }
  if (adminAccessSummary) {
    if (setupMode) {
      adminAccessSummary.textContent = localSetupAllowed ? adminAccessText.setupLocal : adminAccessText.setupRemote;
    } else {
      adminAccessSummary.textContent = adminAccessText.loginSummary;
    }
  }
  if (adminAccessPassword) {
    adminAccessPassword.autocomplete = setupMode ? "new-password" : "current-password";
  }
  // First setup is offered only to a page opened on the PC itself; the
  // server refuses it from elsewhere as well.
  if (setupMode && !localSetupAllowed) {
    if (adminAccessPassword) {
      adminAccessPassword.disabled = true;
    }
    if (adminAccessSubmit) {
      adminAccessSubmit.disabled = true;
    }
  } else if (adminAccessPassword) {
    adminAccessPassword.focus();
  }
  if (!adminAccessForm) {
    return;
  }
  adminAccessForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const url = setupMode ? "/api/admin/setup" : "/api/admin/login";
    let response;
    try {
      response = await sendPassword(url, adminAccessPassword ? adminAccessPassword.value : "");
    } catch {
      if (adminAccessNotice) {
        adminAccessNotice.textContent = failureTexts.unreachable;
      }
      return;
    }
    if (response.ok) {
      // The answer set the session cookie: the reloaded page has access.
      window.location.reload();
      return;
    }
    const refusal = await passwordRefusalText(response, !setupMode);
    if (adminAccessNotice) {
      adminAccessNotice.textContent =
        refusal || (response.status === 400 ? adminAccessText.passwordTooShort : adminAccessText.failed);
    }
  });
}

async function changeAdminPassword() {
  let response;
  try {
    response = await sendPassword("/api/admin/password", adminPasswordInput ? adminPasswordInput.value : "");
  } catch {
    showNotice(adminPasswordNotice, failureTexts.unreachable);
    return;
  }
  if (response.ok) {
    showNotice(adminPasswordNotice, adminAccessText.passwordChanged);
    if (adminPasswordInput) {
      adminPasswordInput.value = "";
    }
    return;
  }
  showNotice(adminPasswordNotice, (await passwordRefusalText(response, false)) || adminAccessText.passwordChangeFailed);
  reloadWhenSignedOut(response.status);
}
