// Prints the slowest tests of a scripts/test run: node:test timings (JSON lines from timing-reporter.mjs,
// one file per stage) and ctest's JUnit report. Usage: node slowest.mjs COUNT STAGE=FILE...
import { readFileSync } from "node:fs";
import path from "node:path";

const [count, ...inputs] = process.argv.slice(2);
const rows = [];
for (const input of inputs) {
  const [stage, file] = input.split("=");
  let text;
  try { text = readFileSync(file, "utf8"); } catch { continue; }
  if (file.endsWith(".xml")) {
    for (const m of text.matchAll(/<testcase\b[^>]*>/g)) {
      const name = /\bname="([^"]*)"/.exec(m[0])?.[1];
      const time = Number(/\btime="([^"]*)"/.exec(m[0])?.[1]);
      if (name && Number.isFinite(time)) rows.push({ stage, name, ms: Math.round(time * 1000) });
    }
  } else {
    for (const line of text.split("\n")) {
      if (!line.trim()) continue;
      const r = JSON.parse(line);
      if (r.skipped) continue;
      const where = r.file ? `${path.basename(r.file)}: ` : "";
      rows.push({ stage, name: `${where}${r.name}${r.ok ? "" : " (failed)"}`, ms: r.ms });
    }
  }
}
rows.sort((a, b) => b.ms - a.ms);
for (const r of rows.slice(0, Number(count) || 10)) {
  console.log(`${(r.ms / 1000).toFixed(1).padStart(7)} s  ${r.stage.padEnd(6)} ${r.name}`);
}
