// A node:test reporter that writes one JSON line per finished test: {file, name, ms, ok}. scripts/test
// runs it beside the normal reporter and lists the slowest tests from its output.
export default async function* timingReporter(source) {
  const names = [];
  for await (const event of source) {
    const d = event.data;
    if (event.type === "test:start") names[d.nesting] = d.name;
    if (event.type !== "test:pass" && event.type !== "test:fail") continue;
    names[d.nesting] = d.name;
    // Suites and the per-file entries add up their tests' times: leave them out.
    if (d.details?.type === "suite" || (d.file && d.name === d.file)) continue;
    yield JSON.stringify({
      file: d.file ?? null, name: names.slice(0, d.nesting + 1).join(" › "),
      ms: Math.round(d.details?.duration_ms ?? 0), ok: event.type === "test:pass", skipped: !!(d.skip || d.todo),
    }) + "\n";
  }
}
