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
    "waitForIceGatheringComplete",
  ].map((name) => [name, "readonly"]),
);

// A long page script is a folder, assets/templates/<page>/, whose files the
// build joins into one script; each file may use what the others declare at
// the top level. Their names are read from the files themselves, so no-undef
// still catches a name that no part of the page declares.
const templatesDir = fileURLToPath(new URL("../../assets/templates/", import.meta.url));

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

const pagePartConfigs = fs
  .readdirSync(templatesDir, { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .flatMap((folder) => {
    const dir = path.join(templatesDir, folder.name);
    const parts = fs.readdirSync(dir).filter((name) => name.endsWith(".js")).sort();
    const declared = new Map(parts.map((name) => [name, topLevelNames(path.join(dir, name))]));
    return parts.map((name) => ({
      files: [`assets/templates/${folder.name}/${name}`],
      languageOptions: {
        globals: Object.assign({}, ...parts.filter((other) => other !== name).map((other) => declared.get(other))),
      },
    }));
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
