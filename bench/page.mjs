// Page start and ring benchmark in Chromium: stored session -> home visible (from navigation start) beside
// the same document with an empty controller (floor), and __phone.ring() -> call screen painted.
// Usage: node bench/page.mjs [rounds]   Targets: home <= floor + 150 ms, ring <= 50 ms (medians).
import { startRig, openPage, ACME } from "../tests/support/page-rig.mjs";

const ROUNDS = Number(process.argv[2] ?? 20);
const SESSION = { ...ACME, workspace: "demo", orgId: "demo-org" };

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)]; };
const fmt = (x) => x.toFixed(1);

// Records, relative to navigation start, when the home screen first shows.
function watchHome() {
  globalThis.__homeAt = null;
  new MutationObserver(() => {
    const home = document.getElementById("home");
    if (globalThis.__homeAt === null && home && !home.hidden) globalThis.__homeAt = performance.now();
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
}

const rig = await startRig();
const home = [];
const floor = [];
const ring = [];
try {
  for (let i = 0; i < ROUNDS; i++) {
    // Floor: the same document whose controller does nothing; its module runs when the document is parsed.
    let t = await openPage(rig, {
      bridge: { session: SESSION, routes: {} },
      wait: "none",
      before: (ctx) => ctx.route("**/app.js", (r) => r.fulfill({ contentType: "text/javascript", body: "export {};" })),
    });
    await t.page.waitForLoadState("load");
    floor.push(await t.page.evaluate(() => performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd));
    await t.context.close();

    t = await openPage(rig, { bridge: { session: SESSION, routes: {} }, wait: "none", before: (ctx) => ctx.addInitScript(watchHome) });
    await t.page.waitForFunction(() => globalThis.__homeAt !== null);
    home.push(await t.page.evaluate(() => globalThis.__homeAt));
    await t.page.waitForFunction(() => globalThis.__phone?.state === "registered");
    ring.push(await t.page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      __phone.ring();
      // Painted: the frame after the call screen was shown has been produced.
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
    })));
    await t.context.close();
  }
} finally {
  await rig.close();
}

console.log(`rounds=${ROUNDS}`);
console.log(`home-visible  median=${fmt(median(home))} p95=${fmt(p95(home))} ms (from navigation start)`);
console.log(`floor         median=${fmt(median(floor))} p95=${fmt(p95(floor))} ms (empty controller, DOMContentLoaded)`);
console.log(`ring-painted  median=${fmt(median(ring))} p95=${fmt(p95(ring))} ms`);
console.log(`home-over-floor=${fmt(median(home) - median(floor))} ms (target <= 150), ring target <= 50 ms`);
console.log(`page-start-ms=${fmt(median(home))} floor-ms=${fmt(median(floor))} ring-ms=${fmt(median(ring))}`);
