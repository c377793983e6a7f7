// Lint rules for the page scripts (classic browser scripts, filled in by the
// server) and for the browser test bench (Node modules).
import js from "@eslint/js";
import globals from "globals";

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
    files: ["tests/browser/**/*.mjs", "web/dev/**/*.mjs"],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: "module",
      // Callbacks handed to page.evaluate run in the browser.
      globals: { ...globals.node, ...globals.browser },
    },
  },
];
