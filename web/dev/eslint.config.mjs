// Lint rules for the page scripts (classic browser scripts, filled in by the
// server) and for the browser test bench (Node modules).
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import * as espree from "espree";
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
    "relayFetch",
    "relayGetJson",
    "relayPostJson",
    "relayPostEmpty",
    "relayFetchPaced",
    "relayRefusal",
    "isBusyStatus",
    "retryAfterSeconds",
    "refusalText",
    "busyWaitText",
    "waitForIceGatheringComplete",
  ].map((name) => [name, "readonly"]),
);

// A long page script is a list of files, mostly of its own folder
// assets/templates/<page>/, that the build joins into one script (the list is
// src/assets/CMakeLists.txt's `page_script_parts`); each file may use what
// the others of its page declare at the top level. Their names are read from
// the files themselves, so no-undef still catches a name that no part of the
// page declares; a file that several pages share sees only the names that
// every one of those pages declares.
const templatesDir = fileURLToPath(new URL("../../assets/templates/", import.meta.url));
const assetsList = fileURLToPath(new URL("../../src/assets/CMakeLists.txt", import.meta.url));

function patternNames(node, into) {
  if (!node) return;
  switch (node.type) {
    case "Identifier":
      into.push(node.name);
      break;
    case "ObjectPattern":
      for (const p of node.properties) patternNames(p.type === "RestElement" ? p.argument : p.value, into);
      break;
    case "ArrayPattern":
      for (const e of node.elements) patternNames(e, into);
      break;
    case "RestElement":
      patternNames(node.argument, into);
      break;
    case "AssignmentPattern":
      patternNames(node.left, into);
      break;
  }
}

// The top-level names of one part: let and var may be assigned by the
// others, the rest only read.
function topLevelNames(file) {
  let program;
  try {
    program = espree.parse(fs.readFileSync(file, "utf8"), { ecmaVersion: 2022, sourceType: "script" });
  } catch {
    return {};  // ESLint reports the syntax error itself
  }
  const names = {};
  for (const node of program.body) {
    if ((node.type === "FunctionDeclaration" || node.type === "ClassDeclaration") && node.id) {
      names[node.id.name] = "readonly";
    } else if (node.type === "VariableDeclaration") {
      const found = [];
      for (const d of node.declarations) patternNames(d.id, found);
      for (const name of found) names[name] = node.kind === "const" ? "readonly" : "writable";
    }
  }
  return names;
}

// Page name → its parts, as paths below assets/templates/.
function pageParts() {
  const block = /set\(page_script_parts([^)]*)\)/.exec(fs.readFileSync(assetsList, "utf8"));
  if (!block) throw new Error(`no page_script_parts in ${assetsList}`);
  return new Map(
    Array.from(block[1].matchAll(/"([\w-]+):([\w,/-]+)"/g), ([, page, names]) => [
      page,
      names.split(",").map((name) => `${name.includes("/") ? name : `${page}/${name}`}.js`),
    ]),
  );
}

const pages = pageParts();
const declared = new Map();
for (const part of new Set(Array.from(pages.values()).flat())) {
  declared.set(part, topLevelNames(path.join(templatesDir, part)));
}
const pagePartConfigs = Array.from(declared.keys()).map((part) => {
  const seen = Array.from(pages.values())
    .filter((parts) => parts.includes(part))
    .map((parts) => Object.assign({}, ...parts.filter((other) => other !== part).map((other) => declared.get(other))));
  const globals = Object.fromEntries(
    Object.entries(seen[0]).filter(([name]) => seen.every((names) => name in names)),
  );
  return { files: [`assets/templates/${part}`], languageOptions: { globals } };
});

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
  ...pagePartConfigs,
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
