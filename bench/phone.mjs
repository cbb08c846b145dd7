// Softphone benchmark against the loopback test PBX, beside a plain SIP.js agent as baseline in the same run:
// register time after start, INVITE -> both established, re-registration after short and long outages beside
// the back-off schedule, and stop with a frozen PBX beside the stop grace time.
// Usage: npm run bench:phone [calls]   (root; enters a loopback-only network namespace itself)
// Target: call setup p50 <= 300 ms.
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";

if (process.env.BREVLO_BENCH_NETNS !== "1") {
  const self = fileURLToPath(import.meta.url);
  const args = process.argv.slice(2).map((a) => `'${a.replace(/'/g, "")}'`).join(" ");
  const r = spawnSync("unshare", ["-n", "sh", "-c", `ip link set lo up && exec node '${self}' ${args}`],
    { stdio: "inherit", env: { ...process.env, BREVLO_BENCH_NETNS: "1" } });
  if (r.error) console.error(`bench/phone.mjs: cannot enter a network namespace (${r.error.message}); run as root`);
  process.exit(r.status ?? 1);
}

const { startPbx } = await import("../tests/e2e/pbx.mjs");
const { startPhoneBrowser, until } = await import("../tests/support/phone-pages.mjs");

const CALLS = Math.max(20, Number(process.argv[2] ?? 25));
const WARMUP = 5;
const TARGET_P50_MS = 300;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor((xs.length - 1) / 2)];
const p95 = (xs) => sorted(xs)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];
const ms = (x) => `${Math.round(x).toLocaleString("en-US")} ms`;
const ratio = (a, b) => `${(a / b).toFixed(2)}x`;

const pbx = await startPbx({ auth: true });
const rig = await startPhoneBrowser(pbx);
const cfg = (user) => pbx.sipConfig(user, { path: "/ws" });

// In-page helpers: a fresh Phone registered, timed from start() to the "registered" event.
async function phoneRegister(page, user) {
  return page.evaluate(async (c) => {
    await window.phone?.stop();
    window.events = [];
    window.makePhone();
    const t0 = performance.now();
    const done = new Promise((res) => window.phone.addEventListener("state", (e) => e.detail === "registered" && res()));
    await window.phone.start(c);
    await done;
    return performance.now() - t0;
  }, cfg(user));
}
async function peerRegister(page, user) {
  return page.evaluate(async (o) => {
    await window.peer.stop();
    const t0 = performance.now();
    await window.peer.start(o);
    return performance.now() - t0;
  }, { wsUrl: pbx.wssUrl("/ws"), user, password: pbx.password(user), domain: pbx.address });
}
const epochOf = (page, type, from) => until(page, ([ty, f]) => {
  const e = window.events.slice(f).find((x) => x.type === ty);
  return e && performance.timeOrigin + e.t;
}, [type, from], 15000);

try {
  const [A, B] = [await rig.openPhone(), await rig.openPhone()];
  const [P, Q] = [await rig.openPeer("1003"), await rig.openPeer("1004")];

  // Register after start, median of 5, beside the plain agent.
  const reg = { phone: [], plain: [] };
  for (let i = 0; i < 5; i++) {
    reg.phone.push(await phoneRegister(A, "1001"));
    reg.plain.push(await peerRegister(P, "1003"));
  }
  await phoneRegister(B, "1002");
  await B.evaluate(() => { window.autoAnswer = true; });
  await Q.evaluate(() => { window.peer.options.answer = true; });

  // INVITE -> both established: Phone A calls Phone B (answering on incoming); P calls Q the same way.
  const setup = { phone: [], plain: [] };
  for (let i = 0; i < WARMUP + CALLS; i++) {
    const [ma, mb] = await Promise.all([A, B].map((p) => p.evaluate(() => window.events.length)));
    const t0 = await A.evaluate(async () => { const t = performance.timeOrigin + performance.now(); await window.phone.call("1002"); return t; });
    const both = Math.max(await epochOf(A, "established", ma), await epochOf(B, "established", mb));
    await A.evaluate(() => window.phone.hangup());
    for (const p of [A, B]) await until(p, () => window.phone.session === null, undefined, 10000);

    await Q.evaluate(() => { window.peer.establishedAt = null; });
    const u0 = await P.evaluate(async () => {
      window.peer.establishedAt = null;
      const t = performance.timeOrigin + performance.now();
      await window.peer.call("1004");
      return t;
    });
    const pe = await until(P, () => window.peer.establishedAt, undefined, 10000);
    const qe = await until(Q, () => window.peer.establishedAt, undefined, 10000);
    await P.evaluate(() => window.peer.hangup());
    await until(Q, () => window.peer.state === "Terminated", undefined, 10000);
    if (i >= WARMUP) {
      setup.phone.push(both - t0);
      setup.plain.push(Math.max(pe, qe) - u0);
    }
  }

  // Re-registration after the PBX was down 300 ms and 7 s, measured from the loss.
  const outage = async (downMs) => {
    const m = await A.evaluate(() => window.events.length);
    const lost = Date.now();
    await pbx.restart({ downMs });
    const back = await until(A, ([f]) => {
      const e = window.events.slice(f).find((x) => x.type === "state" && x.detail === "registered");
      return e && performance.timeOrigin + e.t;
    }, [m], 40000);
    return back - lost;
  };
  const short = await outage(300);
  const long = await outage(7000);

  // Stop in a call with the PBX frozen.
  await until(B, () => window.phone.state === "registered", undefined, 40000);
  const m = await B.evaluate(() => window.events.length);
  await A.evaluate(() => window.phone.call("1002"));
  await epochOf(B, "established", m);
  await pbx.freeze();
  const s0 = Date.now();
  await A.evaluate(() => window.phone.stop());
  const frozenStop = Date.now() - s0;
  await pbx.thaw();

  const p50 = median(setup.phone);
  console.log(`phone benchmark: loopback PBX over wss, digest auth; baseline = plain SIP.js agent in the same run`);
  console.log(`register after start (median of 5):        Phone ${ms(median(reg.phone))}, baseline ${ms(median(reg.plain))}, ratio ${ratio(median(reg.phone), median(reg.plain))}`);
  console.log(`INVITE -> both established (${CALLS} calls after ${WARMUP} warm-up): Phone p50 ${ms(p50)} p95 ${ms(p95(setup.phone))}, baseline p50 ${ms(median(setup.plain))} p95 ${ms(p95(setup.plain))}, ratio p50 ${ratio(p50, median(setup.plain))}`);
  console.log(`re-register after 300 ms down:             ${ms(short)} (schedule 2,000 ms, ratio ${ratio(short, 2000)})`);
  console.log(`re-register after 7 s down:                ${ms(long)} (schedule 14,000 ms, ratio ${ratio(long, 14000)})`);
  console.log(`stop in a call, PBX frozen:                ${ms(frozenStop)} (grace 2,000 ms, ratio ${ratio(frozenStop, 2000)})`);
  console.log(`target call setup p50 <= ${TARGET_P50_MS} ms: ${p50 <= TARGET_P50_MS ? "met" : "NOT met"}`);
  process.exitCode = p50 <= TARGET_P50_MS ? 0 : 1;
} finally {
  await pbx.thaw().catch(() => {});
  await rig.close();
  await pbx.close();
}
