// Soak benchmark of the desktop program: many calls in one run of the program, then how much its
// process tree grew and how busy it is when nobody calls.
//   demo: signed in to the demo workspace, the demo phone rings (`__phone.ring()`), the call screen's
//         Answer and End are clicked with the mouse;
//   real: signed in through the fake service, registered with the test Kamailio over wss, calls to and
//         from a plain SIP.js peer in Chromium, placed or answered and ended on the call screen.
// Each run: sign in, a quiet spell with the tree's CPU measured, warm-up calls (until what every call
// shares is built and the engine's caches are full), the same quiet spell, the tree's PSS once it is
// steady ("before"), the calls, the same quiet spell and PSS ("after"). Prints kB per call, idle CPU (the
// tree's CPU time from each process's CPU clock, in % of one core) and CPU during a call; the full run
// exits 1 when a target is missed. `--short` makes a quick run that checks no target (for the end-to-end suite).
// Run through bench/soak (root, inside a loopback-only network namespace).
import { execFile } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { copyFile, readFile, readdir } from "node:fs/promises";
import { promisify } from "node:util";
import WebSocket from "ws";
import {
  BREVLO_E2E, SERVICE_DOMAIN, freePort, launchBrevlo, processTree, sleep, startDesktop, waitFor,
} from "../tests/support/desktop-rig.mjs";
import { startFakeService } from "../tests/support/desktop-rig-service.mjs";
import { startPhoneBrowser } from "../tests/support/phone-pages.mjs";
import { startPbx } from "../tests/e2e/pbx.mjs";

const SHORT = process.argv.includes("--short");
const only = process.argv.find((a) => a.startsWith("--only="))?.slice(7) ?? "demo,real";
const num = (name, full, short) => Number(process.env[name] ?? (SHORT ? short : full));
const CFG = {
  demoCalls: num("SOAK_DEMO_CALLS", 300, 20),
  realCalls: num("SOAK_REAL_CALLS", 100, 10),
  // Warm-up calls before "before": the engine's bounded caches (raster tiles, codecs, the allocator's
  // free lists) fill over the first few dozen calls and then stay; growth is measured from there on.
  warmup: num("SOAK_WARMUP", 50, 1),
  idleMs: num("SOAK_IDLE_MS", 45000, 2000),
  settleMaxMs: num("SOAK_SETTLE_MS", 60000, 2000),
  // A pause before each idle spell (the last call's recents reload and clean-up, or the sign-in's loads,
  // are done by then), and after a forced GC before reading the PSS.
  calmMs: num("SOAK_CALM_MS", 12000, 500),
  gcWaitMs: SHORT ? 1000 : 3000,
  // Between calls: long enough for the recents list to reload after each call, as it does for an agent.
  gapMs: num("SOAK_GAP_MS", 1700, 200),
  ringMs: num("SOAK_RING_MS", 200, 100),
  demoTalkMs: num("SOAK_DEMO_TALK_MS", 300, 200),
  realTalkMs: num("SOAK_REAL_TALK_MS", 800, 200),
  callCpuMs: num("SOAK_CALL_CPU_MS", 10000, 2000),
};
const TARGET_KB_PER_CALL = 20;
const TARGET_IDLE_CPU = 0.2;
const DEADLINE_MS = SHORT ? 210000 : 45 * 60000;
const SIP_HOST = `sip.${SERVICE_DOMAIN}`;
const CLK_TCK = 100;
const log = (...a) => console.error("soak:", ...a);
const say = (line) => console.log(`soak: ${line}`);

// ---- cleanup: everything started is stopped, on success, failure, signal or deadline --------------------
const cleanups = [];
let cleaning = null;
function cleanup() {
  cleaning ??= (async () => {
    for (const fn of cleanups.reverse()) {
      await Promise.race([Promise.resolve().then(fn).catch((e) => log("cleanup:", e.message)), sleep(10000)]);
    }
  })();
  return cleaning;
}
async function bail(why, code = 1) {
  log(why);
  await cleanup();
  process.exit(code);
}
process.once("SIGTERM", () => bail("terminated"));
process.once("SIGINT", () => bail("interrupted"));
const watchdog = setTimeout(() => bail(`deadline of ${DEADLINE_MS / 1000} s passed`), DEADLINE_MS);

function killTree(pids) {
  for (const p of pids) { try { process.kill(p, "SIGKILL"); } catch { /* gone */ } }
}

// ---- the process tree: PSS and CPU from /proc -----------------------------------------------------------
async function kindOf(pid, root) {
  if (pid === root) return "brevlo";
  // The engine's processes rewrite their command line into one string: match the switches in it.
  const cmd = (await readFile(`/proc/${pid}/cmdline`, "utf8").catch(() => "")).replace(/\0/g, " ");
  const type = /--type=(\S+)/.exec(cmd)?.[1];
  if (!type) return cmd.split(" ")[0].split("/").pop() || "other";
  if (type === "utility") return `utility:${/--utility-sub-type=(\w+)/.exec(cmd)?.[1] ?? "?"}`;
  return type;
}

/**
 * PSS of the tree in kB, with the share of each kind of process, and its anonymous and shared-memory part
 * (`own`): the file-backed rest is the tree's share of library pages, which moves whenever another
 * program maps the same libraries (another instance of the engine on the machine), so growth is judged on
 * `own`.
 */
async function treePss(root) {
  const parts = {};
  let total = 0;
  let own = 0;
  for (const p of await processTree(root)) {
    const text = await readFile(`/proc/${p}/smaps_rollup`, "utf8").catch(() => "");
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? NaN);
    const kb = field("Pss");
    if (Number.isNaN(kb)) continue;
    total += kb;
    own += field("Pss_Anon") + field("Pss_Shmem");
    const k = await kindOf(p, root);
    parts[k] = (parts[k] ?? 0) + kb;
  }
  return { total, own, parts };
}

const statFields = (stat) => stat.slice(stat.lastIndexOf(")") + 2).split(" ");

/**
 * CPU time in ns of each process, read from its CPU-time clock (clock_getcpuclockid). /proc's ticks are
 * floored to 10 ms per process and reading, which alone moves a 45 s idle figure by up to 0.02 % a process.
 */
async function cpuClocksNs(pids) {
  if (!pids.length) return new Map();
  const { stdout } = await promisify(execFile)("/usr/bin/python3", ["-c",
    "import sys, time\n" +
    "for p in sys.argv[1:]:\n" +
    "    try: print(p, time.clock_gettime_ns(((~int(p)) << 3) | 2))\n" +
    "    except OSError: pass", ...pids.map(String)], { timeout: 10000 });
  return new Map(stdout.trim().split("\n").filter(Boolean).map((l) => l.split(" ").map(Number)));
}

/**
 * CPU time of each process of the tree (ns), and the ticks of each thread still running, by process kind
 * and thread name.
 */
async function treeCpu(root) {
  const threads = new Map();
  const pids = await processTree(root);
  const ns = await cpuClocksNs(pids);
  for (const p of pids) {
    const kind = await kindOf(p, root);
    for (const t of await readdir(`/proc/${p}/task`).catch(() => [])) {
      const ts = await readFile(`/proc/${p}/task/${t}/stat`, "utf8").catch(() => null);
      if (!ts) continue;
      const tf = statFields(ts);
      threads.set(`${p}/${t}`, { name: `${kind}/${ts.slice(ts.indexOf("(") + 1, ts.lastIndexOf(")"))}`,
        ticks: Number(tf[11]) + Number(tf[12]) });
    }
  }
  return { ns, threads };
}

/**
 * The tree's CPU over `ms` of doing nothing to it, in % of one core, and the busiest threads
 * (summed by process kind and thread name).
 */
async function cpuOver(root, ms) {
  const t0 = performance.now();
  const a = await treeCpu(root);
  await sleep(ms);
  const b = await treeCpu(root);
  const secs = (performance.now() - t0) / 1000;
  const pct = (ticks) => (ticks / CLK_TCK / secs) * 100;
  let ns = 0;
  for (const [pid, t] of b.ns) ns += t - (a.ns.get(pid) ?? 0);
  const byName = new Map();
  for (const [id, t] of b.threads) {
    const d = t.ticks - (a.threads.get(id)?.ticks ?? 0);
    if (d > 0) byName.set(t.name, (byName.get(t.name) ?? 0) + d);
  }
  const top = [...byName].sort((x, y) => y[1] - x[1]).slice(0, 6)
    .map(([name, d]) => `${name} ${pct(d).toFixed(2)}`).join(", ");
  return { pct: (ns / 1e9 / secs) * 100, top: top || "none" };
}

/** Samples the PSS every few seconds until two samples in a row agree within 0.25 %, or the time is up. */
async function steadyPss(root) {
  const every = SHORT ? 1000 : 5000;
  const deadline = Date.now() + CFG.settleMaxMs;
  let prev = await treePss(root);
  for (;;) {
    await sleep(every);
    const cur = await treePss(root);
    if (Math.abs(cur.own - prev.own) <= cur.own * 0.0025 || Date.now() > deadline) return cur;
    prev = cur;
  }
}

const mb = (kb) => (kb / 1024).toFixed(1);
const partsText = (parts) => Object.entries(parts).sort((x, y) => y[1] - x[1])
  .map(([k, v]) => `${k} ${mb(v)}`).join(", ");

// ---- a bare CDP connection to the program's page (no domains enabled: nothing recorded per call) --------
async function pageCdp(port) {
  const base = `http://127.0.0.1:${port}`;
  const target = await waitFor(async () => {
    try {
      const list = await (await fetch(`${base}/json/list`)).json();
      return list.find((t) => t.type === "page" && t.url.startsWith("brevlo://localhost/"));
    } catch { return null; }
  }, { ms: 30000, what: "the page target" });
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => ws.once("open", resolve).once("error", reject));
  let next = 0;
  const waiting = new Map();
  ws.on("message", (m) => {
    const d = JSON.parse(m);
    const w = waiting.get(d.id);
    if (w) { waiting.delete(d.id); w(d); }
  });
  const send = (method, params = {}, ms = 30000) => new Promise((resolve, reject) => {
    const id = ++next;
    const timer = setTimeout(() => { waiting.delete(id); reject(new Error(`CDP ${method}: no answer in ${ms} ms`)); }, ms);
    waiting.set(id, (d) => {
      clearTimeout(timer);
      if (d.error) reject(new Error(`CDP ${method}: ${d.error.message}`));
      else resolve(d.result);
    });
    ws.send(JSON.stringify({ id, method, params }));
  });
  const cdp = {
    send,
    async evaluate(expression, ms = 30000) {
      const r = await send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true }, ms + 5000);
      if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description ?? r.exceptionDetails.text);
      return r.result.value;
    },
    /** Waits in the page until `expr` is truthy; throws after `ms`. */
    async until(expr, what, ms = 30000) {
      const ok = await cdp.evaluate(`new Promise((resolve) => {
        const t0 = performance.now();
        const tick = () => {
          let v = false;
          try { v = (${expr}); } catch { v = false; }
          if (v) return resolve(true);
          if (performance.now() - t0 > ${ms}) return resolve(false);
          setTimeout(tick, 25);
        };
        tick();
      })`, ms);
      if (!ok) throw new Error(`timed out waiting for ${what}`);
    },
    shown: (sel, ms) => cdp.until(`(() => { const el = document.querySelector(${JSON.stringify(sel)});
      return !!el && !el.closest("[hidden]") && el.getClientRects().length > 0; })()`, `${sel} shown`, ms),
    hidden: (sel, ms) => cdp.until(`!!document.querySelector(${JSON.stringify(sel)})?.closest("[hidden]")`,
      `${sel} hidden`, ms),
    /** Clicks the middle of the element with the mouse, as a user would. */
    async click(sel) {
      const box = await cdp.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(sel)}).getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
      for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
        await send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
      }
    },
    /** Focuses the field, selects its text and types `text` over it. */
    async type(sel, text) {
      await cdp.evaluate(`(() => { const el = document.querySelector(${JSON.stringify(sel)}); el.focus(); el.select?.(); })()`);
      await send("Input.insertText", { text });
    },
    /** The page's JS heap and DOM counts after a full garbage collection, and its live media objects. */
    async counters() {
      await send("HeapProfiler.collectGarbage");
      const heap = await send("Runtime.getHeapUsage");
      const dom = await send("Memory.getDOMCounters").catch(() => ({}));
      const live = {};
      for (const name of LIVE_KINDS) {
        try {
          const proto = await send("Runtime.evaluate", { expression: `${name}.prototype`, objectGroup: "soak" });
          const found = await send("Runtime.queryObjects", { prototypeObjectId: proto.result.objectId, objectGroup: "soak" });
          const n = await send("Runtime.callFunctionOn", { objectId: found.objects.objectId, returnByValue: true,
            functionDeclaration: "function () { return this.length; }" });
          live[name] = n.result.value;
        } catch { live[name] = "?"; }
      }
      await send("Runtime.releaseObjectGroup", { objectGroup: "soak" }).catch(() => {});
      return { heapKb: heap.usedSize / 1024, ...dom, live };
    },
    close: () => ws.close(),
  };
  return cdp;
}

// ---- one run --------------------------------------------------------------------------------------------
/** A fresh desktop session (display, bus, keyring, HOME) for one run. */
async function newDesk() {
  const desk = await startDesktop({ ca: true, names: [SIP_HOST, `api.${SERVICE_DOMAIN}`], ips: ["127.0.0.2"] });
  cleanups.push(() => desk.stop());
  return desk;
}

async function launch(desk, extra = {}) {
  const port = await freePort();
  const app = await launchBrevlo(desk, {
    binary: BREVLO_E2E, cdp: false, ...extra,
    // SOAK_CHROMIUM_FLAGS: more engine switches (for finding what grows).
    chromiumFlags: ["--use-fake-device-for-media-stream --allow-loopback-in-peer-connection",
      process.env.SOAK_CHROMIUM_FLAGS].filter(Boolean).join(" "),
    env: { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...(extra.env ?? {}) },
  });
  cleanups.push(async () => killTree((await processTree(app.pid)).reverse()));
  const cdp = await pageCdp(port);
  cleanups.push(() => cdp.close());
  // For finding what grows: SOAK_PAGE_JS is evaluated in the page first (for example to stub a constructor).
  if (process.env.SOAK_PAGE_JS) await cdp.evaluate(process.env.SOAK_PAGE_JS);
  return { app, cdp };
}

async function signIn(cdp, workspace, password) {
  await cdp.shown("#login");
  await cdp.type("#ws", workspace);
  await cdp.type("#email", "ada@acme.test");
  await cdp.type("#password", password);
  await cdp.click("#login-btn");
  await cdp.shown("#home");
  await cdp.until('window.__phone?.state === "registered"', "the phone registered");
}

// Objects of the call path whose count should not grow with the calls.
const LIVE_KINDS = ["AudioContext", "AudioNode", "RTCPeerConnection", "MediaStream", "MediaStreamTrack",
  "HTMLMediaElement", "WebSocket", "Notification"];

// What holds the keyboard focus (a text field's blinking caret repaints the window twice a second).
const FOCUS = `(() => { const el = document.activeElement;
  if (!el || el === document.body) return "the page";
  const drawn = !el.closest("[hidden]") && el.getClientRects().length > 0;
  return (el.id ? "#" + el.id : el.tagName.toLowerCase()) + (drawn ? "" : " (not drawn)"); })()`;

/**
 * After a calm pause: what holds the focus, idle CPU, the steady PSS, then the page's counters and the
 * PSS after a forced garbage collection (what the calls left referenced).
 */
async function checkpoint(root, cdp) {
  await sleep(CFG.calmMs);
  const focus = await cdp.evaluate(FOCUS);
  const idle = await cpuOver(root, CFG.idleMs);
  const pss = await steadyPss(root);
  const counters = await cdp.counters();
  await sleep(CFG.gcWaitMs);
  return { focus, idle, pss, counters, gcPss: await treePss(root) };
}

/** Warm-up, before, `calls` calls, after, and closing the program; prints and returns the figures. */
async function soak(name, app, cdp, calls, call, duringCall) {
  const root = app.pid;
  const t0 = Date.now();
  await sleep(CFG.calmMs);
  const focusStart = await cdp.evaluate(FOCUS);
  const idleStart = await cpuOver(root, CFG.idleMs);
  for (let i = 0; i < CFG.warmup; i++) await call(i);
  const busy = await duringCall(root);
  const { focus: focusBefore, idle: idleBefore, pss: before, counters: cBefore, gcPss: gcBefore } =
    await checkpoint(root, cdp);
  log(`${name}: before ${mb(before.total)} MB (${partsText(before.parts)}); ${calls} calls`);
  const tCalls = Date.now();
  for (let i = 0; i < calls; i++) {
    await call(i);
    if ((i + 1) % 25 === 0) {
      const now = await treePss(root);
      log(`${name}: ${i + 1} calls, PSS ${mb(now.total)} MB (${partsText(now.parts)}), anon+shmem ${mb(now.own)} MB`);
    }
  }
  const callSecs = (Date.now() - tCalls) / 1000;
  const { focus: focusAfter, idle: idleAfter, pss: after, counters: cAfter, gcPss: gcAfter } =
    await checkpoint(root, cdp);
  // Judged: what the calls leave behind once the page's garbage is collected. Without a collection the
  // figure also holds ended calls' objects that the script engine has not collected yet, which comes
  // and goes by megabytes with its timing; printed as well.
  const perCall = (gcAfter.own - gcBefore.own) / calls;
  const perCallUncollected = (after.own - before.own) / calls;
  const perCallTotal = (after.total - before.total) / calls;
  say(`${name}: ${calls} calls in ${callSecs.toFixed(0)} s (after ${CFG.warmup} warm-up calls; ${((Date.now() - t0) / 1000).toFixed(0)} s in all)`);
  say(`${name}: PSS before ${mb(before.total)} MB (${partsText(before.parts)}); anon+shmem ${mb(before.own)} MB`);
  say(`${name}: PSS after  ${mb(after.total)} MB (${partsText(after.parts)}); anon+shmem ${mb(after.own)} MB`);
  say(`${name}: after a forced GC: anon+shmem ${mb(gcBefore.own)} -> ${mb(gcAfter.own)} MB; renderer PSS ${mb(gcBefore.parts.renderer ?? 0)} -> ` +
    `${mb(gcAfter.parts.renderer ?? 0)} MB; page JS heap ${mb(cBefore.heapKb)} -> ${mb(cAfter.heapKb)} MB; DOM nodes ${cBefore.nodes} -> ${cAfter.nodes}, ` +
    `documents ${cBefore.documents} -> ${cAfter.documents}, listeners ${cBefore.jsEventListeners} -> ${cAfter.jsEventListeners}; ` +
    `live ${LIVE_KINDS.map((k) => `${k} ${cBefore.live[k]} -> ${cAfter.live[k]}`).join(", ")}`);
  say(`${name}: ${perCall.toFixed(1)} kB per call left after a forced GC (anon+shmem PSS); without it ` +
    `${perCallUncollected.toFixed(1)} kB (anon+shmem PSS), ${perCallTotal.toFixed(1)} kB of all PSS`);
  say(`${name}: CPU idle ${idleStart.pct.toFixed(2)} % signed in before any call, ${idleBefore.pct.toFixed(2)} % before, ` +
    `${idleAfter.pct.toFixed(2)} % after the calls (${CFG.idleMs / 1000} s each, focus on ${focusStart} / ${focusBefore} / ` +
    `${focusAfter}); during a call ${busy.pct.toFixed(1)} % (% of one core)`);
  say(`${name}: busiest threads idle before any call: ${idleStart.top}`);
  say(`${name}: busiest threads idle before: ${idleBefore.top}`);
  say(`${name}: busiest threads idle after: ${idleAfter.top}`);
  say(`${name}: busiest threads during a call: ${busy.top}`);
  cdp.close();
  const exit = await app.close();
  if (exit.code !== 0) throw new Error(`brevlo exited with ${JSON.stringify(exit)}`);
  return { name, perCall, idle: Math.max(idleStart.pct, idleBefore.pct, idleAfter.pct) };
}

async function demoRun() {
  const desk = await newDesk();
  const { app, cdp } = await launch(desk);
  await signIn(cdp, "demo", "trog");
  const call = async () => {
    await cdp.evaluate("window.__phone.ring()");
    await cdp.shown("#btn-answer");
    await sleep(CFG.ringMs);
    await cdp.click("#btn-answer");
    await cdp.shown("#call-controls");
    await sleep(CFG.demoTalkMs);
    await cdp.click("#btn-hangup");
    await cdp.hidden("#call");
    await sleep(CFG.gapMs);
  };
  const duringCall = async (root) => {
    await cdp.evaluate("window.__phone.ring()");
    await cdp.shown("#btn-answer");
    await cdp.click("#btn-answer");
    await cdp.shown("#call-controls");
    const cpu = await cpuOver(root, CFG.callCpuMs);
    await cdp.click("#btn-hangup");
    await cdp.hidden("#call");
    return cpu;
  };
  return soak("demo", app, cdp, CFG.demoCalls, call, duringCall);
}

const spkiOf = (file) => createHash("sha256")
  .update(new X509Certificate(readFileSync(file)).publicKey.export({ type: "spki", format: "der" })).digest("base64");

async function realRun() {
  const desk = await newDesk();
  // The PBX answers wss on 443 as sip.{domain}, with a certificate of the rig's CA.
  const pbx = await startPbx({ address: "127.0.0.2", wssPort: 443 });
  cleanups.push(() => pbx.close());
  await copyFile(desk.server.cert, pbx.certFile);
  await copyFile(desk.server.key, pbx.keyFile);
  await pbx.restart();
  pbx.chromiumArgs = [`--ignore-certificate-errors-spki-list=${spkiOf(desk.server.cert)}`,
    "--allow-loopback-in-peer-connection"];
  const phones = await startPhoneBrowser(pbx);
  cleanups.push(() => phones.close());
  const service = await startFakeService(desk.server, {
    sipConfig: { pbxType: "ASTERISK_ARI", wsUrl: `wss://${SIP_HOST}/ws`, username: "1001",
      password: pbx.password("1001"), sipDomain: "", extension: "1001" },
  });
  cleanups.push(() => service.close());
  // The peer's first connection can meet the PBX still starting on a busy machine: a few tries.
  let peer = null;
  for (let attempt = 1; !peer; attempt++) {
    try {
      peer = await phones.openPeer("1002");
    } catch (e) {
      if (attempt >= 3) throw e;
      log(`the peer could not register (${e.message.split("\n")[0]}); again`);
      await sleep(2000);
    }
  }
  await peer.evaluate(() => { window.peer.options.answer = true; });

  const { app, cdp } = await launch(desk, {
    hosts: `127.0.0.1 localhost\n127.0.0.2 ${SIP_HOST}\n`,
    env: {
      BREVLO_TEST_ROOTS: desk.ca.cert,
      BREVLO_TEST_CONNECT_TO: `api.${SERVICE_DOMAIN}:443:${service.address}:${service.port}`,
    },
  });
  // No STUN server can be reached here: the peer connection gets an empty ICE server list.
  await cdp.evaluate(`(() => {
    const Native = window.RTCPeerConnection;
    function WithoutIceServers(config, ...rest) { return new Native({ ...(config ?? {}), iceServers: [] }, ...rest); }
    WithoutIceServers.prototype = Native.prototype;
    window.RTCPeerConnection = WithoutIceServers;
  })()`);
  await signIn(cdp, "acme", "secret");
  await cdp.click('[data-tab="dialer"]');
  await cdp.shown("#dial-input");

  const peerState = (s, what) => peer.waitForFunction((want) => window.peer.state === want, s,
    { polling: 50, timeout: 30000 }).catch(() => { throw new Error(`timed out waiting for ${what}`); });
  // Even calls: the program calls the peer, which answers; odd calls: the peer calls, the program answers.
  // SOAK_REAL_MODE=out or in makes every call one kind (for finding what grows).
  const mode = process.env.SOAK_REAL_MODE ?? "both";
  const connect = async (i) => {
    if (mode === "out" || (mode === "both" && i % 2 === 0)) {
      await cdp.type("#dial-input", "1002");
      await cdp.click("#dial-call");
    } else {
      await peer.evaluate(() => window.peer.call("1001"));
      await cdp.shown("#btn-answer");
      await sleep(CFG.ringMs);
      await cdp.click("#btn-answer");
    }
    await peerState("Established", "the peer on the call");
    await cdp.shown("#call-controls");
  };
  const hangUp = async () => {
    await cdp.click("#btn-hangup");
    await cdp.hidden("#call");
    await peerState("Terminated", "the peer's call ended");
  };
  const call = async (i) => {
    await connect(i);
    await sleep(CFG.realTalkMs);
    await hangUp();
    await sleep(CFG.gapMs);
  };
  const inboundBytes = () => cdp.evaluate(`(async () => {
    const pc = window.__phone?.session?.sessionDescriptionHandler?.peerConnection;
    let n = 0;
    if (pc) (await pc.getStats()).forEach((s) => { if (s.type === "inbound-rtp" && s.kind === "audio") n += s.bytesReceived; });
    return n;
  })()`);
  const duringCall = async (root) => {
    await connect(0);
    await waitFor(inboundBytes, { ms: 20000, what: "audio from the peer" });
    const cpu = await cpuOver(root, CFG.callCpuMs);
    const bytes = await inboundBytes();
    await hangUp();
    log(`real: ${bytes} bytes of audio received in the CPU call`);
    return cpu;
  };
  return soak("real", app, cdp, CFG.realCalls, call, duringCall);
}

// ---- main -----------------------------------------------------------------------------------------------
let exitCode = 0;
try {
  say(`${SHORT ? "short run" : "full run"}: ${only.includes("demo") ? CFG.demoCalls : 0} demo calls, ` +
    `${only.includes("real") ? CFG.realCalls : 0} real calls; targets: <= ${TARGET_KB_PER_CALL} kB per call, ` +
    `idle CPU <= ${TARGET_IDLE_CPU} %${SHORT ? " (not checked in a short run)" : ""}`);
  const results = [];
  if (only.includes("demo")) results.push(await demoRun());
  if (only.includes("real")) results.push(await realRun());
  for (const r of results) {
    const checks = [
      [`${r.name}: anon+shmem PSS left per call after a forced GC ${r.perCall.toFixed(1)} kB (target <= ${TARGET_KB_PER_CALL})`, r.perCall <= TARGET_KB_PER_CALL],
      [`${r.name}: idle CPU ${r.idle.toFixed(2)} % (target <= ${TARGET_IDLE_CPU})`, r.idle <= TARGET_IDLE_CPU],
    ];
    for (const [what, ok] of checks) {
      say(`${what} ${SHORT ? "not checked" : ok ? "ok" : "MISS"}`);
      if (!ok && !SHORT) exitCode = 1;
    }
  }
} catch (e) {
  console.error(e);
  exitCode = 1;
} finally {
  await cleanup();
  clearTimeout(watchdog);
}
process.exit(exitCode);
