// Lint rules for the page scripts (classic browser scripts, filled in by the
// server) and for the browser test bench (Node modules).
import js from "@eslint/js";
import globals from "globals";

// What assets/templates/common.js gives every page script (the server puts
// it ahead of each in the same script element).
const commonHelpers = Object.fromEntries(
  [
    "storageGet",
    "storageSet",
    "randomUuid",
    "ownerIdOf",
    "loadOwnerCredential",
    "errorMessage",
    "parseResolution",
    "estimateBitrate",
    "stopTracks",
    "relayFailureText",
    "relayGetJson",
    "relayPostJson",
    "waitForIceGatheringComplete",
  ].map((name) => [name, "readonly"]),
);

export default [
  js.configs.recommended,
  {
    files: ["assets/templates/**/*.js"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "script",
      globals: { ...globals.browser },
    },
    rules: {
      // Each page script is one classic script: its top-level names are
      // read by the later parts of the same page.
      "no-unused-vars": ["error", { vars: "local", args: "after-used" }],
    },
  },
  {
    files: ["assets/templates/**/*.js"],
    ignores: ["assets/templates/common.js"],
    languageOptions: { globals: commonHelpers },
  },
  {
    files: ["tests/browser/**/*.mjs", "web/dev/**/*.mjs", "bench/**/*.mjs", "assets/tools/**/*.mjs"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      // Callbacks handed to page.evaluate run in the browser.
      globals: { ...globals.node, ...globals.browser },
    },
  },
];
