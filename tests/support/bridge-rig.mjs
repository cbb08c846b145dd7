// Media-bridging rig for end-to-end tests: Kamailio (secure WebSocket for pages, UDP for plain SIP clients)
// hands every offer and answer to rtpengine, which relays the media in userspace between DTLS-SRTP with ICE
// and plain RTP/AVP; baresip handsets (G.711, a 440 Hz sine as microphone, recording what they hear) are
// driven through their ctrl_tcp interface. Runs on loopback inside the test's own network namespace.
//
//   const rig = await startBridge();
//   const browser = await startPhoneBrowser(rig);         // trusts the rig's certificate
//   page.evaluate((cfg) => window.phone.start(cfg), rig.sipConfig("1001"));
//   const h = await rig.handset("2001");                  // registered baresip on its own ports
//   await h.command("dial", rig.uri("1001"));  await h.waitEvent("CALL_ESTABLISHED");
//   const mark = await h.heardMark(); ...; await h.heardSince(mark)  // audio that reached it and it recorded
//   rig.sdpSince(wireMark)                                // SDP directions of every message on the wire
//   await rig.close();                                    // kills every process, removes the folder
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { readFileSync, readdirSync } from "node:fs";
import { mkdir, open, readFile, readdir, stat, writeFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { makeCertificate } from "../e2e/pbx.mjs";
import { startPhoneBrowser, until } from "./phone-pages.mjs";
import { freePort, processTree, removeTempDir, tempDir } from "./processes.mjs";

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/bridge");
export const KAMAILIO = process.env.BREVLO_KAMAILIO ?? "/usr/sbin/kamailio";
export const RTPENGINE = process.env.BREVLO_RTPENGINE ?? "/usr/bin/rtpengine";
export const BARESIP = process.env.BREVLO_BARESIP ?? "/usr/bin/baresip";
const TAP = path.join(path.dirname(fileURLToPath(import.meta.url)), "rtp-tap.py");
// Media ports sit below the kernel's ephemeral range (32768 on), so that no other socket (a browser's ICE
// candidates, say) can take one. Handset n takes RTP ports HANDSET_RTP_FIRST + 100 n … + 99.
const RELAY_PORTS = [20000, 20999];
const HANDSET_RTP_FIRST = 21000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rig's processes outlive a test process that dies early: kill every one still running when Node exits.
const running = new Set();
process.once("exit", () => {
  for (const pid of running) {
    for (const p of treeSync(pid)) { try { process.kill(p, "SIGKILL"); } catch { /* gone */ } }
  }
});

function treeSync(pid) {
  const out = [pid];
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const s = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(s.slice(s.lastIndexOf(")") + 2).split(" ")[1]);
      if (!parents.has(ppid)) parents.set(ppid, []);
      parents.get(ppid).push(Number(name));
    } catch { /* gone */ }
  }
  for (let i = 0; i < out.length; i++) out.push(...(parents.get(out[i]) ?? []));
  return out;
}

function signal(pids, sig) {
  for (const p of pids) { try { process.kill(p, sig); } catch { /* gone already */ } }
}

/** Spawns a long-running helper; its output is kept (the tail) and handed line by line to listeners. */
function launch(name, cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: [opts.stdin ? "pipe" : "ignore", "pipe", "pipe"], cwd: opts.cwd });
  child.stdin?.on("error", () => {});
  running.add(child.pid);
  let tail = "";
  let partial = "";
  const listeners = new Set();
  const onData = (d) => {
    const text = d.toString();
    if (opts.log) process.stderr.write(`[${name}] ${text}`);
    tail = (tail + text).slice(-20000);
    partial += text;
    const lines = partial.split("\n");
    partial = lines.pop();
    for (const line of lines) for (const fn of listeners) fn(line);
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);
  let alive = true;
  const exited = new Promise((resolve) => child.once("exit", (code, sig) => {
    alive = false;
    running.delete(child.pid);
    resolve({ code, sig });
  }));
  return {
    name,
    pid: child.pid,
    get alive() { return alive; },
    get output() { return tail; },
    exited,
    onLine(fn) { listeners.add(fn); },
    write(text) { child.stdin?.write(text); },
    /** SIGTERM, SIGKILL to the whole tree after `graceMs`. */
    async stop(graceMs = 3000) {
      if (!alive) return;
      const tree = await processTree(child.pid);
      signal(tree, "SIGTERM");
      const timer = setTimeout(() => signal(tree, "SIGKILL"), graceMs);
      await exited;
      clearTimeout(timer);
      signal(tree, "SIGKILL");
    },
  };
}

/** Polls `check` until it returns a truthy value or `ms` passes (then throws with `what`). */
async function waitUntil(check, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function canConnect(host, port) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port });
    const done = (ok) => { s.destroy(); resolve(ok); };
    s.once("connect", () => done(true));
    s.once("error", () => done(false));
    s.setTimeout(500, () => done(false));
  });
}

async function freeUdpPort(address) {
  const s = dgram.createSocket("udp4");
  await new Promise((resolve, reject) => s.once("error", reject).bind(0, address, resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

/** One ng-protocol "ping" to rtpengine; true on "pong" within 200 ms. */
function ngPing(address, port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket("udp4");
    const cookie = `c${Math.random().toString(36).slice(2, 8)}`;
    const timer = setTimeout(() => { s.close(); resolve(false); }, 200);
    s.on("message", (m) => {
      if (m.toString().startsWith(`${cookie} `) && m.toString().includes("pong")) {
        clearTimeout(timer);
        s.close();
        resolve(true);
      }
    });
    s.send(`${cookie} d7:command4:pinge`, port, address);
  });
}

/** Media directions of an SDP body, one per m= section ("sendrecv" when the section says none). */
export function sdpDirections(body) {
  const sections = body.split(/\r?\n(?=m=)/);
  const session = sections[0].match(/^a=(sendrecv|sendonly|recvonly|inactive)\s*$/m)?.[1];
  return sections.slice(1).map((m) => {
    const port = Number(m.match(/^m=\S+ (\d+)/)?.[1]);
    const dir = m.match(/^a=(sendrecv|sendonly|recvonly|inactive)\s*$/m)?.[1] ?? session ?? "sendrecv";
    return port === 0 ? "rejected" : dir;
  });
}

/** Parses one logged SIP message (hex of the whole message). */
export function parseWire(dir, transport, hex) {
  const text = Buffer.from(hex, "hex").toString("utf8");
  const split = text.indexOf("\r\n\r\n");
  const head = text.slice(0, split < 0 ? text.length : split);
  const body = split < 0 ? "" : text.slice(split + 4);
  const [first, ...headers] = head.split("\r\n");
  const header = (name) => {
    const re = new RegExp(`^(?:${name}):\\s*(.*)$`, "i");
    for (const h of headers) { const m = h.match(re); if (m) return m[1]; }
    return "";
  };
  const status = first.match(/^SIP\/2\.0 (\d{3})/);
  const cseq = header("CSeq|c-s-e-q");
  return {
    dir, // "in": an endpoint sent it to the PBX; "out": the PBX sent it to an endpoint
    transport: transport.toLowerCase(),
    kind: status ? Number(status[1]) : first.split(" ")[0],
    cseq,
    callId: header("Call-ID|i"),
    from: header("From|f"),
    to: header("To|t"),
    directions: sdpDirections(body),
    body,
  };
}

/**
 * Starts rtpengine and Kamailio with a certificate made now.
 * @param {{address?: string, log?: boolean}} [opts] log: pass every process's output to stderr
 */
export async function startBridge(opts = {}) {
  const address = opts.address ?? "127.0.0.1";
  const dir = await tempDir("brevlo-bridge-");
  const procs = [];
  const handsets = [];
  const wire = [];
  try {
    const { certFile, keyFile, spki } = await makeCertificate(dir, address, "bridge");
    const ngPort = await freeUdpPort(address);
    const udpPort = await freeUdpPort(address);
    const wssPort = await freePort(address);

    // What reaches the handsets' RTP ports, decoded: baresip 1.0 stops writing its own recording of what it
    // receives once a hold has changed the media direction, though the audio still arrives.
    const tap = launch("rtp-tap", "python3", [TAP, String(HANDSET_RTP_FIRST), String(HANDSET_RTP_FIRST + 999)],
      { log: false, stdin: true });
    procs.push(tap);
    const tapReplies = [];
    tap.onLine((line) => {
      if (line === "ready") tapReplies.ready = true;
      else if (line.startsWith("{")) tapReplies.shift()?.(JSON.parse(line));
    });
    const rtp = launch("rtpengine", RTPENGINE, ["--foreground", "--log-stderr", "--no-log-timestamps",
      "--table=-1", `--interface=${address}`, `--listen-ng=${address}:${ngPort}`,
      `--port-min=${RELAY_PORTS[0]}`, `--port-max=${RELAY_PORTS[1]}`, "--num-threads=2", "--delete-delay=0",
      `--log-level=${opts.log ? 6 : 5}`, `--pidfile=${path.join(dir, "rtpengine.pid")}`], { log: opts.log });
    procs.push(rtp);
    await waitUntil(async () => {
      if (!rtp.alive) throw new Error(`rtpengine exited at start:\n${rtp.output}`);
      return ngPing(address, ngPort);
    }, 30000, `rtpengine:\n${rtp.output}`);

    const kam = launch("kamailio", KAMAILIO, ["-DD", "-E", "-f", path.join(FIXTURES, "kamailio.cfg"),
      "-Y", dir, "-P", path.join(dir, "kamailio.pid"), "-m", "64", "-M", "8",
      "-A", `BRIDGE_UDP=udp:${address}:${udpPort}`, "-A", `BRIDGE_WSS=tls:${address}:${wssPort}`,
      "-A", `BRIDGE_CERT="${certFile}"`, "-A", `BRIDGE_KEY="${keyFile}"`,
      "-A", `BRIDGE_NG="udp:${address}:${ngPort}"`], { log: opts.log });
    procs.push(kam);
    kam.onLine((line) => {
      const m = line.match(/WIRE\|(in|out)\|([a-zA-Z]*)\|([0-9a-fA-F]+)/);
      if (m) wire.push(parseWire(m[1], m[2], m[3]));
    });
    await waitUntil(async () => {
      if (!kam.alive) throw new Error(`kamailio exited at start:\n${kam.output}`);
      return canConnect(address, wssPort);
    }, 30000, `kamailio:\n${kam.output}`);

    await waitUntil(async () => {
      if (!tap.alive) throw new Error(`rtp tap exited at start:\n${tap.output}`);
      return tapReplies.ready;
    }, 30000, `rtp tap:\n${tap.output}`);

    const rig = {
      address, udpPort, wssPort, ngPort, dir, spki,
      /**
       * Per destination port, what was sent to the handsets so far: [packets, samples, sum of squares] of G.711
       * audio and the keys of the RFC 4733 events that ended.
       */
      tapTotals() {
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error("rtp tap: no answer")), 5000);
          tapReplies.push((v) => { clearTimeout(timer); resolve(v); });
          tap.write("?\n");
        });
      },
      /** Flags Chromium needs to trust the test certificate. */
      chromiumArgs: [`--ignore-certificate-errors-spki-list=${spki}`, "--allow-loopback-in-peer-connection"],
      wssUrl: (p = "/ws") => `wss://${address}:${wssPort}${p}`,
      password: (user) => `pw${user}`,
      /** A SipConfig for a page registering as `user`. */
      sipConfig: (user) => ({ pbxType: "ASTERISK_ARI", wsUrl: rig.wssUrl("/ws"), username: String(user),
        password: rig.password(user), sipDomain: "", extension: String(user) }),
      /** A SIP URI for `user` that a handset can dial. */
      uri: (user) => `sip:${user}@${address}`,
      /** Messages with SDP seen so far, as parsed by parseWire. */
      wire,
      wireMark: () => wire.length,
      /** The SDP messages since `mark`, one line each: "in wss INVITE sendonly". */
      sdpSince: (mark = 0) => wire.slice(mark).map((w) => `${w.dir} ${w.transport} ${w.kind} ${w.directions.join(",")}`),
      output: () => ({ kamailio: kam.output, rtpengine: rtp.output }),
      /** Starts a registered baresip handset for `user`. */
      async handset(user, hopts = {}) {
        const h = await startHandset(rig, String(user), handsets.length, { log: opts.log, ...hopts });
        handsets.push(h);
        procs.push(h.proc);
        return h;
      },
      async close() {
        for (const h of handsets) h.disconnect();
        // baresip first (its BYEs are moot), then the PBX, then the relay.
        for (const p of [...procs].reverse()) await p.stop();
        await removeTempDir(dir);
      },
    };
    return rig;
  } catch (error) {
    for (const p of procs.reverse()) await p.stop();
    await removeTempDir(dir);
    throw error;
  }
}

/** Reads what a running WAV file holds from `offset` on: {samples, rms} of 16-bit samples. */
async function readPcm(file, offset) {
  const fh = await open(file, "r");
  try {
    const { size } = await fh.stat();
    const len = Math.max(0, size - offset) & ~1;
    const buf = Buffer.alloc(len);
    if (len) await fh.read(buf, 0, len, offset);
    let sum = 0;
    const n = len / 2;
    for (let i = 0; i < n; i++) { const v = buf.readInt16LE(i * 2); sum += v * v; }
    return { end: offset + len, samples: n, rms: n ? Math.sqrt(sum / n) : 0 };
  } finally {
    await fh.close();
  }
}

/** The byte offset where a WAV file's samples start, and its rate and channels. */
async function wavLayout(file) {
  const fh = await open(file, "r");
  try {
    const head = Buffer.alloc(512);
    const { bytesRead } = await fh.read(head, 0, 512, 0);
    let rate = 8000;
    let channels = 1;
    for (let at = 12; at + 8 <= bytesRead;) {
      const id = head.toString("latin1", at, at + 4);
      const len = head.readUInt32LE(at + 4);
      if (id === "fmt ") { channels = head.readUInt16LE(at + 10); rate = head.readUInt32LE(at + 12); }
      if (id === "data") return { start: at + 8, rate, channels };
      at += 8 + len + (len & 1);
    }
    return null;
  } finally {
    await fh.close();
  }
}

async function startHandset(rig, user, index, opts) {
  const home = path.join(rig.dir, `handset-${user}`);
  const rec = path.join(home, "rec");
  await mkdir(rec, { recursive: true });
  const sipPort = await freeUdpPort(rig.address);
  const ctrlPort = await freePort(rig.address);
  const rtpFirst = HANDSET_RTP_FIRST + index * 100;
  const values = { ADDR: rig.address, SIP_PORT: sipPort, CTRL_PORT: ctrlPort, REC: rec, USER: user,
    RTP_PORTS: `${rtpFirst}-${rtpFirst + 99}` };
  const template = await readFile(path.join(FIXTURES, "baresip.conf"), "utf8");
  await writeFile(path.join(home, "config"), template.replace(/@([A-Z_]+)@/g, (_, k) => String(values[k])));
  await writeFile(path.join(home, "accounts"),
    `<sip:${user}@${rig.address}>;outbound="sip:${rig.address}:${rig.udpPort}";regint=600;` +
    `answermode=${opts.answermode ?? "manual"};audio_codecs=PCMU,PCMA\n`);
  await writeFile(path.join(home, "contacts"), "");

  const proc = launch(`baresip ${user}`, BARESIP, ["-f", home], { cwd: home, log: opts.log });
  const events = [];
  const waiters = new Set();
  const pending = new Map();
  let socket = null;
  let token = 0;
  let buffered = Buffer.alloc(0);

  const onMessage = (msg) => {
    if (msg.event) {
      events.push({ ...msg, at: Date.now() });
      for (const w of waiters) w();
    } else if (msg.response && pending.has(msg.token)) {
      pending.get(msg.token)(msg);
      pending.delete(msg.token);
    }
  };
  const connect = () => new Promise((resolve) => {
    const s = net.connect({ host: rig.address, port: ctrlPort });
    s.once("connect", () => resolve(s));
    s.once("error", () => resolve(null));
  });
  socket = await waitUntil(async () => {
    if (!proc.alive) throw new Error(`baresip exited at start:\n${proc.output}`);
    return connect();
  }, 30000, `baresip control port:\n${proc.output}`);
  socket.on("error", () => {});
  socket.on("data", (d) => {
    buffered = Buffer.concat([buffered, d]);
    // Netstrings: "<length>:<json>,"
    for (;;) {
      const colon = buffered.indexOf(":");
      if (colon < 0) break;
      const n = Number(buffered.subarray(0, colon).toString());
      if (buffered.length < colon + 1 + n + 1) break;
      const json = buffered.subarray(colon + 1, colon + 1 + n).toString();
      buffered = buffered.subarray(colon + 2 + n);
      try { onMessage(JSON.parse(json)); } catch { /* not ours */ }
    }
  });

  const received = (totals) => {
    const sum = { packets: 0, samples: 0, sumsq: 0, keys: "" };
    for (const [port, [p, n, q, k]] of Object.entries(totals)) {
      if (Number(port) < rtpFirst || Number(port) > rtpFirst + 99) continue;
      sum.packets += p; sum.samples += n; sum.sumsq += q; sum.keys += k;
    }
    return sum;
  };
  const handset = {
    user, sipPort, ctrlPort, home, rec, proc, events,
    aor: `sip:${user}@${rig.address}`,
    /** Runs a console command ("dial", "accept", "hangup", "hold", "resume", "reinvite", ...). */
    command(name, params = "", ms = 10000) {
      const t = `t${++token}`;
      const json = JSON.stringify({ command: name, params, token: t });
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { pending.delete(t); reject(new Error(`baresip ${user}: no response to ${name}`)); }, ms);
        pending.set(t, (msg) => { clearTimeout(timer); resolve(msg); });
        socket.write(`${Buffer.byteLength(json)}:${json},`);
      });
    },
    mark: () => events.length,
    /** The event types since `from`. */
    eventTypes: (from = 0) => events.slice(from).map((e) => e.type),
    /** Resolves with the first event of `type` since `from` (and matching `pred`), within `ms`. */
    waitEvent(type, { from = 0, pred = () => true, ms = 20000 } = {}) {
      const find = () => events.slice(from).find((e) => e.type === type && pred(e));
      return new Promise((resolve, reject) => {
        const hit = find();
        if (hit) { resolve(hit); return; }
        const check = () => {
          const e = find();
          if (!e) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(e);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`baresip ${user}: no ${type} within ${ms} ms; saw ${handset.eventTypes(from).join(", ")}`));
        }, ms);
        waiters.add(check);
      });
    },
    /** The file where it records what it hears in the current (latest) call. */
    async heardFile() {
      const names = (await readdir(rec)).filter((n) => n.endsWith("-dec.wav"));
      if (!names.length) return null;
      const withTimes = await Promise.all(names.map(async (n) => ({ n, t: (await stat(path.join(rec, n))).birthtimeMs || 0 })));
      withTimes.sort((a, b) => a.t - b.t || a.n.localeCompare(b.n));
      return path.join(rec, withTimes.at(-1).n);
    },
    /** A point to measure what it receives and records from. */
    async heardMark() {
      const tap = received(await rig.tapTotals());
      const file = await handset.heardFile();
      if (!file) return { tap, file: null, offset: 0 };
      const layout = await wavLayout(file);
      const { size } = await stat(file);
      return { tap, file, offset: Math.max(size, layout?.start ?? 44) & ~1 };
    },
    /**
     * Since `mark`: the G.711 audio that reached its RTP ports ({packets, seconds, rms}) and what it recorded
     * ({seconds, rms}); RMS of 16-bit samples (full scale 32767).
     */
    async heardSince(mark) {
      const now = received(await rig.tapTotals());
      const samples = now.samples - mark.tap.samples;
      const sumsq = now.sumsq - mark.tap.sumsq;
      const out = {
        received: { packets: now.packets - mark.tap.packets, seconds: Number((samples / 8000).toFixed(2)),
          rms: samples ? Math.round(Math.sqrt(sumsq / samples)) : 0 },
        recorded: { seconds: 0, rms: 0 },
      };
      const file = await handset.heardFile();
      const layout = file && await wavLayout(file);
      if (!layout) return out;
      const offset = mark.file === file ? mark.offset : layout.start;
      const { samples: n, rms } = await readPcm(file, offset);
      out.recorded = { seconds: Number((n / layout.channels / layout.rate).toFixed(2)), rms: Math.round(rms) };
      return out;
    },
    /** The keys of the RFC 4733 events that reached its RTP ports since `mark` (a heardMark). */
    async keysSince(mark) {
      return received(await rig.tapTotals()).keys.slice(mark.tap.keys.length);
    },
    /**
     * Polls a console command until its answer passes `test`, within `ms`. An answer that comes late or not
     * at all counts as "not yet": a busy handset is asked again until the deadline.
     */
    async pollUntil(name, test, ms, what) {
      const deadline = Date.now() + ms;
      await waitUntil(async () => {
        const left = Math.max(1000, Math.min(10000, deadline - Date.now()));
        const answer = await handset.command(name, "", left).catch(() => null);
        return test(answer?.data ?? "");
      }, ms, what);
    },
    /** Waits until it is registered with the PBX. */
    registered(ms = 30000) {
      return handset.pollUntil("reginfo", (data) => /OK/.test(data), ms, `${user} to register`);
    },
    disconnect() { socket?.destroy(); },
  };
  await handset.registered();
  return handset;
}

/** The page's audio RTP counters of its current call (zeros without one). */
export function pageRtp(page) {
  return page.evaluate(async () => {
    const out = { inPackets: 0, inBytes: 0, inEnergy: 0, outPackets: 0, outBytes: 0 };
    const pc = window.phone?.session?.sessionDescriptionHandler?.peerConnection;
    if (!pc) return out;
    for (const s of (await pc.getStats()).values()) {
      if (s.kind !== "audio" && s.mediaType !== "audio") continue;
      if (s.type === "inbound-rtp") {
        out.inPackets += s.packetsReceived ?? 0;
        out.inBytes += s.bytesReceived ?? 0;
        out.inEnergy += s.totalAudioEnergy ?? 0;
      } else if (s.type === "outbound-rtp") {
        out.outPackets += s.packetsSent ?? 0;
        out.outBytes += s.bytesSent ?? 0;
      }
    }
    return out;
  });
}

/**
 * Audio at both ends over one window of `ms`: what the page received (packets, totalAudioEnergy) and sent
 * (packets), and the G.711 audio that reached the handset and that it recorded (see heardSince).
 */
export async function audioWindow(page, handset, ms = 1500) {
  const p0 = await pageRtp(page);
  const h0 = await handset.heardMark();
  await sleep(ms);
  const p1 = await pageRtp(page);
  const heard = await handset.heardSince(h0);
  return {
    page: { inPackets: p1.inPackets - p0.inPackets, inEnergy: Number((p1.inEnergy - p0.inEnergy).toFixed(4)),
      outPackets: p1.outPackets - p0.outPackets },
    handset: heard,
  };
}

/**
 * Measures audio windows until `ok(window)` holds or `ms` passes, and returns the last, with the page's
 * transport state: on a busy machine ICE and DTLS may take a while after an answer, and media to flow steadily.
 */
export async function audioUntil(page, handset, ok, ms = 40000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const w = await audioWindow(page, handset);
    if (ok(w)) return w;
    if (Date.now() > deadline) {
      w.transport = await page.evaluate(() => {
        const pc = window.phone?.session?.sessionDescriptionHandler?.peerConnection;
        return pc ? `ice ${pc.iceConnectionState}, ${pc.connectionState}` : "no call";
      });
      return w;
    }
  }
}

/**
 * A rig, a browser with one Phone page registered as `pageUser` (in `page`), and registered handsets.
 * `clear()` ends every call and waits until none is left; `close()` ends everything.
 */
export async function startBridgeSuite({ pageUser = "1001", handsetUsers = ["2001"], log = false } = {}) {
  const rig = await startBridge({ log });
  let browser = null;
  try {
    browser = await startPhoneBrowser(rig);
    const page = await browser.openPhone();
    await page.evaluate((cfg) => window.phone.start(cfg), rig.sipConfig(pageUser));
    await until(page, () => window.phone.state === "registered", undefined, 30000);
    const handsets = [];
    for (const user of handsetUsers) handsets.push(await rig.handset(user));
    return {
      rig, browser, page, handsets, pageUser,
      async clear() {
        await page.evaluate(() => { window.autoAnswer = false; window.phone.hangup(); });
        // A lost answer to the hang-up is fine: the poll below asks until the handset has no call.
        for (const h of handsets) await h.command("hangup").catch(() => {});
        await until(page, () => window.phone.session === null, undefined, 20000);
        for (const h of handsets) {
          await h.pollUntil("listcalls", (data) => /Active calls \(0\)/.test(data), 20000, `${h.user} to end its calls`);
        }
      },
      async close() {
        await browser?.close();
        await rig.close();
      },
    };
  } catch (error) {
    await browser?.close();
    await rig.close();
    throw error;
  }
}

/** Two-way audio in one window: the page receives and sends, the page's tone reaches the handset. */
export const twoWay = (w) => w.page.inPackets > 20 && w.page.inEnergy > 0.005 && w.page.outPackets > 20 &&
  w.handset.received.packets > 20 && w.handset.received.rms > 300;

/** Waits (bounded) for a window of two-way audio between `page` and `handset` and returns it; fails with the last window. */
export async function assertTwoWay(page, handset, label) {
  const w = await audioUntil(page, handset, twoWay);
  assert.ok(twoWay(w), `${label}: no two-way audio: ${JSON.stringify(w)}`);
  return w;
}
