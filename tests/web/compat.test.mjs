// Page files must run on the desktop web view's engine (Chromium 102): this scan fails on language and
// style features it lacks. Vendor code is built for that target separately and is not scanned.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { WEB_ROOT } from "../support/static-server.mjs";

const JS_RULES = [
  [/\.(toSorted|toReversed|toSpliced)\(/, "change-array-by-copy methods"],
  [/\.with\(/, "Array.prototype.with"],
  [/\b(Object|Map)\.groupBy\b/, "groupBy"],
  [/\bPromise\.withResolvers\b/, "Promise.withResolvers"],
  [/\bAbortSignal\.(timeout|any)\b/, "AbortSignal.timeout/any"],
  [/\bArray\.fromAsync\b/, "Array.fromAsync"],
  [/\.(isWellFormed|toWellFormed)\(/, "well-formed string methods"],
  [/\.(union|intersection|symmetricDifference|isSubsetOf|isSupersetOf|isDisjointFrom)\(/, "Set methods"],
  [/\bimport\b[^;]*\bwith\s*\{/, "import attributes"],
  [/\bIterator\.from\b/, "iterator helpers"],
  [/\bnew RegExp\([^)]*,\s*["'`][a-z]*v/, "RegExp v flag"],
  [/\.checkVisibility\(/, "Element.checkVisibility"],
  [/\bURL\.(canParse|parse)\(/, "URL.canParse/parse"],
];
const CSS_RULES = [
  [/color-mix\(/, "color-mix()"],
  [/light-dark\(/, "light-dark()"],
  [/:has\(/, ":has()"],
  [/@container\b|container-(type|name)\s*:/, "container queries"],
  [/\d(dvh|svh|lvh|dvw|svw|lvw|cqw|cqh|cqi|cqb)\b/, "dynamic viewport or container units"],
  [/@scope\b|@starting-style\b/, "@scope / @starting-style"],
  [/\bsubgrid\b/, "subgrid"],
  [/@media[^{]*\((?:width|height)\s*[<>]=?/, "media range syntax"],
  [/(?:^|[;{\s])(?:translate|rotate|scale)\s*:/, "individual transform properties"],
  [/:modal\b|:popover-open\b/, ":modal / :popover-open"],
  [/\b(?:oklch|oklab|lch|lab)\(/, "newer colour functions"],
  [/\btext-wrap\s*:/, "text-wrap"],
];

const stripComments = (css) => css.replace(/\/\*[\s\S]*?\*\//g, "");

/** Style rules opened inside style rules: CSS nesting. */
function cssNesting(css) {
  const text = stripComments(css).replace(/"[^"]*"|'[^']*'/g, '""');
  const stack = [];
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "{") {
      const prelude = text.slice(start, i).trim();
      if (stack.at(-1) === "rule") return prelude || "(nested block)";
      stack.push(prelude.startsWith("@") ? "at" : "rule");
      start = i + 1;
    } else if (c === "}") {
      stack.pop();
      start = i + 1;
    } else if (c === ";") {
      start = i + 1;
    }
  }
  return null;
}

/** Regex literals carrying the v flag. */
function regexVFlag(js) {
  const re = /(?<![\w)\]$])\/(?![*/])(?:\\.|\[(?:\\.|[^\]\\\n])*\]|[^/\\\n[])+\/([a-z]+)/g;
  for (const m of js.matchAll(re)) if (m[1].includes("v")) return m[0];
  return null;
}

export function findExclusions(name, text) {
  const found = [];
  if (name.endsWith(".css") || name.endsWith(".html")) {
    for (const [re, what] of CSS_RULES) if (re.test(stripComments(text))) found.push(what);
    if (name.endsWith(".css") && cssNesting(text)) found.push("CSS nesting");
  }
  if (name.endsWith(".js") || name.endsWith(".mjs")) {
    for (const [re, what] of JS_RULES) if (re.test(text)) found.push(what);
    if (regexVFlag(text)) found.push("RegExp v flag");
  }
  if (name.endsWith(".html") && /\spopover[\s=>]/.test(text)) found.push("popover attribute");
  return found;
}

test("the scanner catches each exclusion and passes what the engine has", () => {
  const bad = [
    ["a.css", ".a { color: color-mix(in srgb, red 50%, blue); }"],
    ["a.css", ".a { & .b { color: red; } }"],
    ["a.css", ".a { .b { color: red; } }"],
    ["a.css", ".a { @media (min-width: 1px) { color: red; } }"],
    ["a.css", "li:has(> b) { color: red; }"],
    ["a.css", "@container (min-width: 10px) { .a { color: red; } }"],
    ["a.css", ".a { height: 100dvh; }"],
    ["a.js", "const b = a.toSorted();"],
    ["a.js", "const b = a.with(0, 1);"],
    ["a.js", "Object.groupBy(a, f);"],
    ["a.js", "const { promise } = Promise.withResolvers();"],
    ["a.js", "fetch(u, { signal: AbortSignal.timeout(5) });"],
    ["a.js", "const r = /[\\p{L}--[a-z]]/v;"],
    ["a.js", "const r = new RegExp(s, \"v\");"],
    ["a.css", "@media (width >= 760px) { .a { color: red; } }"],
    ["a.css", ".a { translate: 0 -50%; }"],
    ["a.css", "dialog:modal { color: red; }"],
    ["a.css", ".a { color: oklch(0.7 0.1 200); }"],
    ["a.css", "h2 { text-wrap: balance; }"],
    ["a.js", "if (el.checkVisibility()) go();"],
    ["a.js", "if (URL.canParse(u)) go();"],
  ];
  for (const [name, text] of bad) assert.notDeepEqual(findExclusions(name, text), [], text);
  const fine = [
    ["a.css", "@media (min-width: 760px) { .a { color: red; } .b[hidden] { display: none; } }"],
    ["a.css", ".a { background: linear-gradient(rgba(0,0,0,.1), rgba(0,0,0,.1)), var(--surface); height: 100vh; }"],
    ["a.css", ".toast { transform: translateX(-50%); } .c:not([hidden]) ~ .t { box-shadow: 0 0 0 1px rgba(255,255,255,.3); }"],
    ["a.js", "const r = /[^\\p{L}\\s]/gu; const x = a / b / c; const y = structuredClone(z);"],
  ];
  for (const [name, text] of fine) assert.deepEqual(findExclusions(name, text), [], text);
});

test("web/ uses nothing the desktop engine lacks (vendor excluded)", async () => {
  const files = [];
  const walk = async (dir) => {
    for (const entry of await readdir(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) { if (entry.name !== "vendor") await walk(full); }
      else if (/\.(js|mjs|css|html)$/.test(entry.name)) files.push(full);
    }
  };
  await walk(WEB_ROOT);
  assert.ok(files.some((f) => f.endsWith("app.js")), "scanned the page scripts");
  const report = [];
  for (const file of files) {
    const found = findExclusions(file, await readFile(file, "utf8"));
    if (found.length) report.push(`${path.relative(WEB_ROOT, file)}: ${found.join(", ")}`);
  }
  assert.deepEqual(report, []);
});
