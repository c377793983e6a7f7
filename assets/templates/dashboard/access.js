// ---------------------------------------------------------------------------
// Access overlay and administrator password
// ---------------------------------------------------------------------------

// The wait a refused password request asks for, in words: a 429 of the
// sign-in is its throttle after failed tries; a 503 (and a 429 of anything
// else) is a full hashing lane. None for other answers.
function passwordWaitText(response, signingIn) {
  if (response.status !== 429 && response.status !== 503) {
    return null;
  }
  const seconds = retryAfterWait(response);
  if (signingIn && response.status === 429) {
    return seconds === null ? signInWaitTexts.throttledSoon : signInWaitTexts.throttled(seconds);
  }
  return seconds === null ? signInWaitTexts.busySoon : signInWaitTexts.busy(seconds);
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
    if (adminAccessNotice) {
      adminAccessNotice.textContent =
        passwordWaitText(response, !setupMode) ||
        (response.status === 400 ? adminAccessText.passwordTooShort : adminAccessText.failed);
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
  showNotice(adminPasswordNotice, passwordWaitText(response, false) || adminAccessText.passwordChangeFailed);
  reloadWhenSignedOut(response.status);
}
