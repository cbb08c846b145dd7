// Page service layer benchmark (run: node --expose-gc bench/page-services.mjs): client overhead over a bare
// host call, demo answer and recording delays against plain timers, and heap left after many requests.
import { performance } from "node:perf_hooks";

if (typeof globalThis.gc !== "function") {
  console.error("run with: node --expose-gc bench/page-services.mjs");
  process.exit(2);
}

const CONTACTS = JSON.stringify(Array.from({ length: 50 }, (_, i) => ({
  id: `p${i}`, name: `Contact ${i}`, phoneNumber: `0712 000 ${String(i).padStart(3, "0")}`, company: "Bench Ltd", favorite: i % 7 === 0,
})));

// An instant host: every `api` call answers the contacts body at once.
const answer = { status: 200, body: CONTACTS };
globalThis.hostBridge = { invoke: () => Promise.resolve(answer) };
const { Api } = await import("../web/api.js");
const { demoRecording } = await import("../web/demo.js");

const session = (workspace) => ({
  accessToken: "t", refreshToken: "r", name: "Bench", userEmail: "b@example.com", role: "AGENT", agentId: "a1",
  agentCode: null, pbxExtension: "2001", orgId: "org1", orgName: "Bench", workspace,
});
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const N = 20000;
async function viaClient(api) {
  const t = performance.now();
  for (let i = 0; i < N; i++) await api.contacts();
  return performance.now() - t;
}
async function viaBareInvoke() {
  const t = performance.now();
  for (let i = 0; i < N; i++) JSON.parse((await globalThis.hostBridge.invoke("api", { req: {} })).body);
  return performance.now() - t;
}

/** Median times of `a` and `b`, measured in alternating runs. */
async function sideBySide(runs, a, b) {
  const ta = [];
  const tb = [];
  for (let r = 0; r < runs; r++) {
    ta.push(await a());
    tb.push(await b());
  }
  return [median(ta), median(tb)];
}
const timed = (fn) => async () => {
  const t = performance.now();
  await fn();
  return performance.now() - t;
};

const results = [];
function report(label, measured, baseline, target) {
  const ratio = measured / baseline;
  results.push(ratio <= target);
  console.log(`${label}: ${measured.toFixed(1)} ms vs ${baseline.toFixed(1)} ms, ratio ${ratio.toFixed(3)} (target <= ${target})`);
}

const client = new Api(session("acme"));
await viaClient(client); // warm-up
await viaBareInvoke();
const [tClient, tBare] = await sideBySide(7, () => viaClient(client), viaBareInvoke);
report(`${N} contacts() vs bare invoke + JSON.parse, median of 7`, tClient, tBare, 1.25);

const demo = new Api(session("demo"));
const [tDemo, t150] = await sideBySide(7, timed(() => demo.contacts()), timed(() => sleep(150)));
report("demo round trip vs a 150 ms timer, median of 7", tDemo, t150, 1.03);

const [tRec, t300] = await sideBySide(7, timed(() => demoRecording()), timed(() => sleep(300)));
report("demoRecording vs a 300 ms timer, median of 7", tRec, t300, 1.05);

// Heap: half the requests on an open client, half on a closed one (each rejects at once).
const closed = new Api(session("acme"));
closed.close();
const swallow = () => {};
for (let i = 0; i < 2000; i++) {
  await client.contacts();
  await closed.contacts().catch(swallow);
}
gc();
gc();
const heapBefore = process.memoryUsage().heapUsed;
for (let i = 0; i < N; i++) await client.contacts();
for (let i = 0; i < N; i++) await closed.contacts().catch(swallow);
await sleep(10);
gc();
gc();
const growth = (process.memoryUsage().heapUsed - heapBefore) / 1048576;
results.push(growth <= 1);
console.log(`heap growth after ${2 * N} requests (half on a closed client), after GC: ${growth.toFixed(3)} MiB (target <= 1 MiB)`);

const ok = results.every(Boolean);
console.log(ok ? "all targets met" : "TARGET MISSED");
process.exit(ok ? 0 : 1);
