// Process, port and waiting helpers shared by the test rigs, and the lifetime rules they all follow:
// - every process a rig starts is owned by the test file's process (`own`), and its whole tree is ended by
//   PID with bounded waits (`endTree`);
// - when the file's process ends for any reason (its last test, an uncaught error, a signal from the test
//   runner's time-out), everything it still owns is killed, and on a signal it first says what it was
//   waiting for;
// - every wait has a deadline and names what it waits for (`waitFor`, `withDeadline`).
import { readFileSync, readdirSync, rmSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** The fields of /proc/PID/stat after the command name, or null when the process is gone. */
function statOf(pid) {
  let stat;
  try { stat = readFileSync(`/proc/${pid}/stat`, "utf8"); } catch { return null; }
  // The command name sits in parentheses and may hold spaces.
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return { state: f[0], ppid: Number(f[1]), start: f[19] };
}

function children() {
  const map = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const s = statOf(name);
    if (!s) continue;
    if (!map.has(s.ppid)) map.set(s.ppid, []);
    map.get(s.ppid).push(Number(name));
  }
  return map;
}

/** Pids of `pid` and of all its descendants (read from /proc). */
export function processTreeSync(pid) {
  const kids = children();
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(kids.get(out[i]) ?? []));
  return out;
}

export async function processTree(pid) { return processTreeSync(pid); }

/** Whether `pid` still runs (a zombie awaiting its parent counts as ended). */
export function isRunning(pid) {
  const s = statOf(pid);
  return !!s && s.state !== "Z" && s.state !== "X";
}

function send(pids, sig) {
  for (const p of pids) { try { process.kill(p, sig); } catch { /* gone already */ } }
}

// ---- ownership and the last-resort kill --------------------------------------------------------------

/** Root pid -> tree entry of every process tree this file started. */
const owned = new Map();

/** A tree rooted at `pid` as it runs now: { root, rootStart, label, known: Map<pid, start time> }. */
function treeEntry(pid, label) {
  const s = statOf(pid);
  return s ? { root: pid, rootStart: s.start, label, known: new Map() } : null;
}

/** Adds the current descendants of a tree to what it is known to hold (they outlive a dead root). */
function refresh(entry) {
  const kids = children();
  const queue = [...entry.known.keys()];
  // The root counts while it is the same process as when the tree was first seen.
  if (statOf(entry.root)?.start === entry.rootStart) queue.unshift(entry.root);
  for (let i = 0; i < queue.length; i++) {
    const p = queue[i];
    const s = statOf(p);
    if (!s) { entry.known.delete(p); continue; }
    if (entry.known.has(p) && entry.known.get(p) !== s.start) { entry.known.delete(p); continue; } // pid reused
    entry.known.set(p, s.start);
    for (const k of kids.get(p) ?? []) if (!entry.known.has(k)) queue.push(k);
  }
}

/** Same pids, still the same processes (not reused since they were seen). */
function stillKnown(entry) {
  return [...entry.known].filter(([p, start]) => statOf(p)?.start === start).map(([p]) => p);
}

/** Everything this file's process has started, directly or not: the last resort ends all of it. */
const started = treeEntry(process.pid, "started by this test file");

function refreshAll() {
  refresh(started);
  for (const e of owned.values()) refresh(e);
}

// Descendants are noted as they appear, so ones whose parent died are still found at the end.
setInterval(refreshAll, 1000).unref();

/** Pids of this process's own children now. */
export function childPids() {
  return children().get(process.pid) ?? [];
}

/**
 * Records that this file started `child` (a ChildProcess or a pid): its tree is ended when the file's
 * process ends, whatever way it ends. Returns the pid.
 */
export function own(child, label) {
  const pid = typeof child === "number" ? child : child?.pid;
  if (!pid) return pid;
  const entry = treeEntry(pid, label ?? (typeof child === "number" ? String(pid) : path.basename(child.spawnfile ?? "")));
  if (!entry) return pid; // ended already
  owned.set(pid, entry);
  refresh(entry);
  return pid;
}

/** Forgets a tree that has been ended. */
export function disown(pid) {
  owned.delete(pid);
}

/** Every process this file started that still runs, with labels (for messages). */
export function ownedProcesses() {
  refreshAll();
  const out = new Map();
  for (const p of stillKnown(started)) {
    if (p !== process.pid && isRunning(p)) out.set(p, statName(p));
  }
  for (const e of owned.values()) for (const p of stillKnown(e)) if (out.has(p)) out.set(p, e.label);
  return [...out].map(([pid, label]) => ({ pid, label }));
}

function statName(pid) {
  try { return readFileSync(`/proc/${pid}/comm`, "utf8").trim(); } catch { return "?"; }
}

function killEverything() {
  refreshAll();
  const pids = new Set(stillKnown(started));
  for (const e of owned.values()) for (const p of stillKnown(e)) pids.add(p);
  pids.delete(process.pid);
  send(pids, "SIGCONT"); // a stopped process would not act on what follows until it runs again
  send(pids, "SIGKILL");
  owned.clear();
}

/**
 * The tree of `pid` as far as it is this file's own: an owned tree, or else a process that descends from
 * this one now. (Pids are reused within seconds on a busy machine: a bare number is no proof.)
 */
function entryOf(pid) {
  if (!pid) return null;
  let entry = owned.get(pid);
  if (!entry) {
    if (!processTreeSync(process.pid).includes(pid) || pid === process.pid) return null;
    entry = treeEntry(pid, String(pid));
    if (!entry) return null;
  }
  refresh(entry);
  return entry;
}

/**
 * Ends the tree of `pid`: SIGCONT to all, `signal` to the root, SIGKILL to all after `graceMs`; resolves
 * once every process of the tree has ended, or after a further `killMs` at most (never waits longer).
 * @returns {Promise<number[]>} pids that outlived even SIGKILL (none normally)
 */
export async function endTree(pid, { signal = "SIGTERM", graceMs = 5000, killMs = 5000 } = {}) {
  const entry = entryOf(pid);
  if (!entry) return [];
  const left = () => { refresh(entry); return stillKnown(entry).filter(isRunning); };
  send(stillKnown(entry), "SIGCONT");
  if (entry.known.has(pid)) send([pid], signal);
  const until = async (ms) => {
    const deadline = Date.now() + ms;
    while (left().length && Date.now() < deadline) await sleep(25);
    return left();
  };
  if ((await until(graceMs)).length) {
    send(left(), "SIGKILL");
    await until(killMs);
  }
  const rest = left();
  if (rest.length) process.stderr.write(`test rig: ${entry.label} (pid ${rest.join(", ")}) outlived SIGKILL\n`);
  else disown(pid);
  return rest;
}

/** Sync SIGKILL to the tree of `pid` (for teardown paths that cannot wait). */
export function killTree(pid) {
  const entry = entryOf(pid);
  if (!entry) return;
  const pids = stillKnown(entry);
  send(pids, "SIGCONT");
  send(pids, "SIGKILL");
}

// ---- waits with deadlines ----------------------------------------------------------------------------

/** What this file is waiting for right now, newest last (shown when the file is ended from outside). */
const waits = new Set();

/** Marks the start of a wait for `what`; call the returned function when it is over. */
export function waitingFor(what) {
  const w = { what, since: Date.now() };
  waits.add(w);
  return () => waits.delete(w);
}

/** Polls `fn` until it returns a truthy value; throws "timed out … waiting for `what`" after `ms`. */
export async function waitFor(fn, { ms = 60000, every = 100, what = "condition" } = {}) {
  const done = waitingFor(what);
  try {
    const deadline = Date.now() + ms;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
      await sleep(every);
    }
  } finally { done(); }
}

/** `promise`, or an error naming `what` once `ms` have passed. */
export async function withDeadline(promise, ms, what) {
  const done = waitingFor(what);
  let timer;
  try {
    return await Promise.race([promise, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    })]);
  } finally { clearTimeout(timer); done(); }
}

function report(why) {
  const now = Date.now();
  const lines = [`test rig: ${path.basename(process.argv[1] ?? "test file")} ended by ${why}`];
  for (const w of waits) lines.push(`  was waiting ${Math.round((now - w.since) / 1000)} s for ${w.what}`);
  for (const p of ownedProcesses()) lines.push(`  killing ${p.label} (pid ${p.pid})`);
  process.stderr.write(lines.join("\n") + "\n");
}

// The test runner's deadline per file (--test-timeout) ends a file's process without a word about it:
// ending shortly before that from inside says what the file was waiting for.
const fileMs = Number(process.execArgv.find((a) => a.startsWith("--test-timeout="))?.split("=")[1]);
if (fileMs > 0 && process.env.NODE_TEST_CONTEXT) {
  setTimeout(() => {
    report(`its deadline (--test-timeout=${fileMs})`);
    killEverything();
    process.exit(1);
  }, Math.max(fileMs - 10000, fileMs * 0.8)).unref();
}

// ---- temporary directories ---------------------------------------------------------------------------

const tempDirs = new Set();

/** A new directory under the system's temporary one; removed when this process ends, however it ends. */
export async function tempDir(prefix) {
  const dir = await mkdtemp(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  return dir;
}

/** Removes a directory made by `tempDir` now. */
export async function removeTempDir(dir) {
  tempDirs.delete(dir);
  await rm(dir, { recursive: true, force: true });
}

// The last resort: whatever ends this process ends what it started and removes what it made.
process.once("exit", () => {
  const left = ownedProcesses();
  if (left.length) {
    process.stderr.write(`test rig: still running at the end, killed: ${left.map((p) => `${p.label} (pid ${p.pid})`).join(", ")}\n`);
  }
  killEverything();
  for (const dir of tempDirs) rmSync(dir, { recursive: true, force: true });
});
for (const [sig, code] of [["SIGTERM", 143], ["SIGINT", 130], ["SIGHUP", 129]]) {
  process.once(sig, () => { report(sig); killEverything(); process.exit(code); });
}

// ---- ports -------------------------------------------------------------------------------------------

/** A TCP port that was free a moment ago on `address`. */
export async function freePort(address = "127.0.0.1") {
  const srv = net.createServer();
  await new Promise((resolve, reject) => srv.once("error", reject).listen(0, address, resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}
