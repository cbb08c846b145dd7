// Desktop rig for end-to-end tests of the real `brevlo` program: Xvfb (no window manager), a private
// D-Bus session with an unlocked gnome-keyring and dunst, temporary HOME and XDG folders, an xdg-open
// recorder, an optional test CA in the web view's NSS database, and the program driven over CDP.
//
//   const desk = await startDesktop({ ca: true });        // desk.env, desk.dir, desk.caFile
//   const app = await launchBrevlo(desk);                 // app.page (playwright), app.pid, app.stderr()
//   await app.close();                                    // WM_DELETE_WINDOW; resolves {code, signal}
//   await desk.stop();
//
// The suite runs inside a loopback-only network namespace; nothing here reaches another address.
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { chmod, copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import {
  endTree, freePort, killTree, own, processTree, removeTempDir, sleep, tempDir, waitFor, waitingFor,
  withDeadline,
} from "./processes.mjs";

export { freePort, processTree, sleep, waitFor };

const execFileP = promisify(execFile);
const run = (cmd, args, o = {}) => execFileP(cmd, args, { timeout: 30000, ...o });
const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, "../..");
export const BREVLO = process.env.BREVLO_BINARY ?? path.join(ROOT, "build/bin/brevlo");
export const BREVLO_E2E = process.env.BREVLO_E2E_BINARY ?? path.join(ROOT, "build/bin/brevlo-e2e");
export const SERVICE_DOMAIN = process.env.BREVLO_SERVICE_DOMAIN ?? "brevlo.example";
const XHELPER = path.join(here, "desktop-rig-x.py");
const PYTHON = "/usr/bin/python3"; // Debian's, which has python3-xlib

/** Starts `cmd` as a process of this test file (its tree is ended when the file ends, come what may). */
function track(child, label) {
  own(child, label);
  return child;
}

/** Makes a test CA and a server certificate for `names` (DNS) and `ips` signed by it, in `dir`. */
export async function makeTestCa(dir, names, ips = []) {
  const ca = { cert: path.join(dir, "ca.pem"), key: path.join(dir, "ca.key") };
  await run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", ca.key, "-out", ca.cert, "-days", "2", "-subj", "/CN=Brevlo Test CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  const server = { cert: path.join(dir, "server.pem"), key: path.join(dir, "server.key") };
  const csr = path.join(dir, "server.csr");
  await run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", server.key, "-out", csr, "-subj", `/CN=${names[0]}`]);
  const ext = path.join(dir, "server.ext");
  const san = [...names.map((n) => `DNS:${n}`), ...ips.map((i) => `IP:${i}`)].join(",");
  await writeFile(ext, `subjectAltName=${san}\n` +
    "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  await run("openssl", ["x509", "-req", "-in", csr, "-CA", ca.cert, "-CAkey", ca.key, "-CAcreateserial",
    "-out", server.cert, "-days", "2", "-extfile", ext]);
  return { ca, server };
}

async function xhelper(env, ...args) {
  const { stdout } = await run(PYTHON, [XHELPER, ...args], { env });
  return stdout;
}

/**
 * Starts the desktop session.
 * @param {{ca?: boolean, names?: string[], ips?: string[], dunst?: boolean}} [opts] ca: make a test CA and
 *   a certificate for `names` (default sip.{domain}, api.{domain}) and `ips`, and trust the CA in the web
 *   view's NSS database.
 */
export async function startDesktop(opts = {}) {
  const dir = await tempDir("brevlo-desk-");
  const home = path.join(dir, "home");
  const xdg = {
    XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_CACHE_HOME: path.join(dir, "cache"), XDG_RUNTIME_DIR: path.join(dir, "runtime"),
  };
  for (const d of [home, ...Object.values(xdg)]) await mkdir(d, { recursive: true });
  await chmod(xdg.XDG_RUNTIME_DIR, 0o700);
  const procs = [];
  const desk = { dir, home, procs, env: null, opened: path.join(dir, "opened.txt") };

  // Display: the first free number from a random start.
  let display = 0;
  for (let n = 100 + Math.floor(Math.random() * 400); ; n++) {
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) { display = n; break; }
  }
  const xvfb = track(spawn("Xvfb", [`:${display}`, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
    { stdio: "ignore" }), "Xvfb");
  procs.push(xvfb);
  await waitFor(() => existsSync(`/tmp/.X11-unix/X${display}`), { what: "Xvfb" });

  const base = {
    PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, DISPLAY: `:${display}`, LANG: "C.UTF-8", ...xdg,
  };

  // Session bus.
  const bus = track(spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
    { env: base, stdio: ["ignore", "pipe", "ignore"] }), "dbus-daemon");
  procs.push(bus);
  const address = await withDeadline(new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.on("data", (d) => { out += d; if (out.includes("\n")) resolve(out.trim()); });
    bus.once("exit", () => reject(new Error("dbus-daemon ended")));
  }), 30000, "dbus-daemon's address");
  desk.env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };

  // Keyring, unlocked with a throwaway password.
  const keyring = track(spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"],
    { env: desk.env, stdio: ["pipe", "ignore", "ignore"] }), "gnome-keyring-daemon");
  keyring.stdin.end("pw");
  procs.push(keyring);
  await waitFor(() => nameHasOwner(desk.env, "org.freedesktop.secrets"), { what: "gnome-keyring" });

  if (opts.dunst ?? true) {
    const dunst = track(spawn("dunst", [], { env: desk.env, stdio: "ignore" }), "dunst");
    procs.push(dunst);
    await waitFor(() => nameHasOwner(desk.env, "org.freedesktop.Notifications"), { what: "dunst" });
  }

  // xdg-open: a recorder as the default handler of https and mailto addresses.
  const recorder = path.join(dir, "record-open.sh");
  await writeFile(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${desk.opened}'\n`);
  await chmod(recorder, 0o755);
  await mkdir(path.join(xdg.XDG_DATA_HOME, "applications"), { recursive: true });
  await writeFile(path.join(xdg.XDG_DATA_HOME, "applications", "brevlo-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\n` +
    "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\nNoDisplay=true\n");
  await writeFile(path.join(xdg.XDG_CONFIG_HOME, "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=brevlo-recorder.desktop\n" +
    "x-scheme-handler/mailto=brevlo-recorder.desktop\n");

  if (opts.ca) {
    const names = opts.names ?? [`sip.${SERVICE_DOMAIN}`, `api.${SERVICE_DOMAIN}`];
    Object.assign(desk, await makeTestCa(dir, names, opts.ips ?? []));
    const nssdb = path.join(home, ".pki", "nssdb");
    await mkdir(nssdb, { recursive: true });
    await run("certutil", ["-d", `sql:${nssdb}`, "-N", "--empty-password"]);
    await run("certutil", ["-d", `sql:${nssdb}`, "-A", "-t", "C,,", "-n", "test-ca", "-i", desk.ca.cert]);
  }

  desk.windows = async () => JSON.parse(await xhelper(desk.env, "windows"));
  // BREVLO_SHOTS=DIR keeps a copy of every screenshot for a person to look at.
  desk.shot = async (file) => {
    await xhelper(desk.env, "shot", file);
    if (process.env.BREVLO_SHOTS) {
      await mkdir(process.env.BREVLO_SHOTS, { recursive: true });
      await copyFile(file, path.join(process.env.BREVLO_SHOTS, path.basename(file)));
    }
  };
  desk.closeWindow = (id) => xhelper(desk.env, "close", String(id));
  desk.openedUrls = async () => (await readFile(desk.opened, "utf8").catch(() => "")).split("\n").filter(Boolean);
  desk.stop = async () => {
    await Promise.all(procs.reverse().map((p) => endTree(p.pid, { graceMs: 3000 })));
    await removeTempDir(dir);
  };
  return desk;
}

async function nameHasOwner(env, name) {
  try {
    const { stdout } = await run("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus",
      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", `string:${name}`], { env });
    return stdout.includes("boolean true");
  } catch { return false; }
}

/**
 * Starts the program in the desktop session. With `hosts`, the program runs in a mount namespace of
 * its own where that text is /etc/hosts.
 * @param {object} desk from startDesktop
 * @param {{binary?: string, env?: object, args?: string[], hosts?: string, cdp?: boolean,
 *          chromiumFlags?: string}} [opts]
 */
export async function launchBrevlo(desk, opts = {}) {
  const port = await freePort();
  const env = {
    ...desk.env,
    QTWEBENGINE_DISABLE_SANDBOX: "1",
    QTWEBENGINE_CHROMIUM_FLAGS: opts.chromiumFlags ??
      "--use-fake-device-for-media-stream --allow-loopback-in-peer-connection",
    ...(opts.cdp === false ? {} : { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` }),
    ...(opts.env ?? {}),
  };
  for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
  const binary = opts.binary ?? BREVLO;
  let cmd = binary;
  let args = opts.args ?? [];
  if (opts.hosts != null) {
    const hostsFile = path.join(desk.dir, `hosts-${port}`);
    await writeFile(hostsFile, opts.hosts);
    cmd = "unshare";
    args = ["-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hostsFile, binary, ...args];
  }
  const started = Date.now();
  const child = track(spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"] }), path.basename(binary));
  let stderr = "";
  let stdout = "";
  child.stderr.on("data", (d) => { stderr += d; });
  child.stdout.on("data", (d) => { stdout += d; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  const app = {
    child, started, exited, port,
    get pid() { return child.pid; },
    stderr: () => stderr,
    stdout: () => stdout,
    browser: null, page: null,
    /** The program's main window as the X server sees it. */
    async window() {
      const pids = new Set(await processTree(child.pid));
      return (await desk.windows()).find((w) => pids.has(w.pid)) ?? null;
    },
    /** Closes the window as a window manager would; resolves with the exit status. */
    async close({ ms = 20000 } = {}) {
      const w = await waitFor(() => app.window(), { what: "the window" });
      await desk.closeWindow(w.id);
      return app.waitExit({ ms });
    },
    async waitExit({ ms = 20000 } = {}) {
      const done = waitingFor(`${path.basename(binary)} (pid ${child.pid}) to exit`);
      let timer;
      const r = await Promise.race([exited, new Promise((resolve) => { timer = setTimeout(resolve, ms, null); })])
        .finally(() => { clearTimeout(timer); done(); });
      if (!r) {
        await endTree(child.pid, { signal: "SIGKILL" });
        throw new Error(`brevlo did not exit within ${ms} ms:\n${stderr.slice(-3000)}`);
      }
      try { await withDeadline(app.browser?.close(), 10000, "the debugging connection to close"); } catch { /* the program is gone */ }
      return r;
    },
    kill() { killTree(child.pid); },
  };
  if (opts.cdp === false) return app;

  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null || child.signalCode) throw new Error(`brevlo ended at start:\n${stderr}`);
    try { return (await fetch(`${url}/json/version`, { signal: AbortSignal.timeout(5000) })).ok; } catch { return false; }
  }, { ms: 30000, what: "the program's debugging port" });
  app.browser = await chromium.connectOverCDP(url, { noDefaults: true, timeout: 30000 });
  app.page = await waitFor(() => app.browser.contexts().flatMap((c) => c.pages())
    .find((p) => p.url().startsWith("brevlo://localhost/")), { what: "the page" });
  return app;
}

/** Evaluates `expression` through CDP as the page's own code would run it (its policy applies). */
export async function evaluateUnderPolicy(page, expression) {
  const session = await page.context().newCDPSession(page);
  try {
    const r = await session.send("Runtime.evaluate", {
      expression, awaitPromise: true, returnByValue: true, allowUnsafeEvalBlockedByCSP: false,
    });
    if (r.exceptionDetails) return { error: r.exceptionDetails.exception?.description ?? r.exceptionDetails.text };
    return { value: r.result.value };
  } finally {
    await session.detach().catch(() => {});
  }
}

/**
 * The per-start constants of the page's injected bridge script, read from its source through the
 * debugger (page script cannot reach them): the bridge key and the channel indices of host.post and
 * host.reply.
 */
export async function bridgeConstants(page) {
  const session = await page.context().newCDPSession(page);
  const scripts = [];
  session.on("Debugger.scriptParsed", (s) => scripts.push(s));
  try {
    await session.send("Debugger.enable");
    return await waitFor(async () => {
      for (const s of scripts) {
        const { scriptSource } = await session.send("Debugger.getScriptSource", { scriptId: s.scriptId });
        const key = /const KEY = ("[^"]+");/.exec(scriptSource);
        const post = /const POST = (\d+);/.exec(scriptSource);
        const reply = /const REPLY = (\d+);/.exec(scriptSource);
        if (key && post && reply) return { key: JSON.parse(key[1]), post: Number(post[1]), reply: Number(reply[1]) };
      }
      return null;
    }, { what: "the bridge script" });
  } finally {
    await session.detach().catch(() => {});
  }
}

/**
 * A bare CDP connection to the program's page, without playwright (which waits for popups that the
 * program never lets open). Launch with `cdp: false, env: { QTWEBENGINE_REMOTE_DEBUGGING: ... }`.
 */
export async function rawCdp(port) {
  const { default: WebSocket } = await import("ws");
  const base = `http://127.0.0.1:${port}`;
  const targets = async () => (await (await fetch(`${base}/json/list`, { signal: AbortSignal.timeout(5000) })).json()).filter((t) => t.type === "page");
  const page = await waitFor(async () => {
    try { return (await targets()).find((t) => t.url.startsWith("brevlo://localhost/")); } catch { return null; }
  }, { ms: 30000, what: "the page target" });
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await withDeadline(new Promise((resolve, reject) => ws.once("open", resolve).once("error", reject)), 30000,
    "the debugging WebSocket to open");
  let next = 0;
  const waiting = new Map();
  ws.on("message", (m) => {
    const d = JSON.parse(m);
    if (waiting.has(d.id)) { waiting.get(d.id)(d); waiting.delete(d.id); }
  });
  const send = (method, params) => withDeadline(new Promise((resolve) => {
    const id = ++next;
    waiting.set(id, resolve);
    ws.send(JSON.stringify({ id, method, params }));
  }), 60000, `the page's answer to ${method}`);
  return {
    targets,
    async evaluate(expression, { gesture = false } = {}) {
      const r = await send("Runtime.evaluate", { expression, userGesture: gesture, returnByValue: true, awaitPromise: true });
      if (r.result?.exceptionDetails) throw new Error(r.result.exceptionDetails.text);
      return r.result?.result?.value;
    },
    close: () => ws.close(),
  };
}

// Playwright's visibility and actionability checks need a newer engine than the program's (Chromium 102):
// these helpers look, type and click the plain way.

/** Waits until `selector` is rendered (not hidden, has a box). */
export function shown(page, selector, { ms = 30000 } = {}) {
  return page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return !!el && !el.closest("[hidden]") && el.getClientRects().length > 0;
  }, selector, { polling: 100, timeout: ms });
}

/** Focuses the field, selects its text and types `value` with the keyboard. */
export async function typeInto(page, selector, value) {
  await page.evaluate((sel) => { const el = document.querySelector(sel); el.focus(); el.select?.(); }, selector);
  await page.keyboard.type(value);
}

/**
 * Signs the program's page in to the test service's workspace "acme" and waits until its phone is
 * registered. No STUN server can be reached here: the page's peer connections get an empty ICE server list.
 */
export async function signInRegistered(page) {
  await page.evaluate(() => {
    const Native = window.RTCPeerConnection;
    function WithoutIceServers(config, ...rest) { return new Native({ ...(config ?? {}), iceServers: [] }, ...rest); }
    WithoutIceServers.prototype = Native.prototype;
    window.RTCPeerConnection = WithoutIceServers;
  });
  await shown(page, "#login");
  await typeInto(page, "#ws", "acme");
  await typeInto(page, "#email", "ada@acme.test");
  await typeInto(page, "#password", "secret");
  await clickOn(page, "#login-btn");
  await shown(page, "#home");
  await page.waitForFunction(() => window.__phone?.state === "registered", null, { polling: 100, timeout: 30000 });
}

/** Clicks the middle of the element with the mouse. */
export async function clickOn(page, selector) {
  const box = await page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}
