// Test PBX harness: runs our Kamailio registrar/proxy (tests/fixtures/pbx/kamailio.cfg) on loopback for
// end-to-end tests and benchmarks, with a certificate made at start, and can restart, freeze and thaw it.
//
// Usage (one PBX per test file; the test command already runs inside a loopback-only network namespace):
//   import { startPbx } from "./pbx.mjs";
//   const pbx = await startPbx({ auth: true });          // ports picked free unless given
//   const browser = await launchChromium({ args: pbx.chromiumArgs });   // trusts the test certificate
//   const cfg = pbx.sipConfig("1001", { path: "/ws" });  // SipConfig for extension 1001 (password "pw1001")
//   await pbx.restart({ downMs: 1000 });                  // same ports; resolves when both answer again
//   await pbx.freeze(); ...; await pbx.thaw();           // SIGSTOP / SIGCONT the whole process tree
//   await pbx.connections();                             // established TCP connections to its ports (ss)
//   await pbx.close();                                   // kills it and removes its temporary folder
import { spawn, execFile } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import WebSocket from "ws";
import {
  endTree, freePort, own, processTree, removeTempDir, sleep, tempDir, waitingFor,
} from "../support/processes.mjs";

export { freePort };

const run = promisify(execFile);
export const PBX_CFG = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fixtures/pbx/kamailio.cfg");
export const KAMAILIO = process.env.BREVLO_KAMAILIO ?? "/usr/sbin/kamailio";
// Kamailio starts in well under a second; this much allows for a machine that is busy with other work.
const START_MS = 30000;

/** The digest password the test PBX expects for a user. */
export const pbxPassword = (user) => `pw${user}`;


/**
 * Resolves once a WebSocket handshake (protocol "sip") on `url` succeeds; with `fingerprint`, only when the
 * TLS peer certificate has that SHA-256 fingerprint. Resolves false on any failure, after 3 s at most.
 */
function wsAnswers(url, fingerprint) {
  return new Promise((resolve) => {
    let ws;
    const timer = setTimeout(() => done(false), 3000);
    const done = (ok) => { clearTimeout(timer); try { ws?.terminate(); } catch { /* closed */ } resolve(ok); };
    try {
      ws = new WebSocket(url, "sip", { rejectUnauthorized: false, handshakeTimeout: 3000 });
    } catch { done(false); return; }
    ws.once("upgrade", (res) => {
      if (fingerprint && res.socket.getPeerCertificate?.()?.fingerprint256 !== fingerprint) done(false);
    });
    ws.once("open", () => done(true));
    ws.once("error", () => done(false));
    ws.once("close", () => done(false));
  });
}

function signal(pids, sig) {
  for (const p of pids) { try { process.kill(p, sig); } catch { /* gone already */ } }
}

/**
 * Makes an EC P-256 certificate for `address` (SAN IP) in `dir`.
 * @returns {Promise<{certFile: string, keyFile: string, spki: string}>} spki: base64 SHA-256 of the public key
 */
export async function makeCertificate(dir, address = "127.0.0.1", name = "pbx") {
  const certFile = path.join(dir, `${name}.crt`);
  const keyFile = path.join(dir, `${name}.key`);
  await run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", keyFile, "-out", certFile, "-days", "2", "-subj", `/CN=${address}`,
    "-addext", `subjectAltName=IP:${address}`], { timeout: 30000 });
  const der = new X509Certificate(await readFile(certFile)).publicKey.export({ type: "spki", format: "der" });
  return { certFile, keyFile, spki: createHash("sha256").update(der).digest("base64") };
}

/**
 * Starts the test PBX.
 * @param {{address?: string, wsPort?: number, wssPort?: number, auth?: boolean, certName?: string,
 *          log?: boolean}} [opts] auth: digest auth with password "pw"+user (default true);
 *          log: pass Kamailio's log to this process's stderr
 */
export async function startPbx(opts = {}) {
  const address = opts.address ?? "127.0.0.1";
  const auth = opts.auth ?? true;
  const dir = await tempDir("brevlo-pbx-");
  const { certFile, keyFile, spki } = await makeCertificate(dir, address, opts.certName ?? "pbx");
  const wsPort = opts.wsPort || await freePort(address);
  const wssPort = opts.wssPort || await freePort(address);
  let child = null;
  let exited = null;

  const args = ["-DD", "-E", "-f", PBX_CFG, "-Y", dir, "-P", path.join(dir, "pid"), "-m", "64", "-M", "8",
    "-A", `PBX_WS=tcp:${address}:${wsPort}`, "-A", `PBX_WSS=tls:${address}:${wssPort}`,
    "-A", `PBX_CERT="${certFile}"`, "-A", `PBX_KEY="${keyFile}"`];
  if (auth) args.push("-A", "WITH_AUTH");

  const pbx = {
    address, wsPort, wssPort, dir, certFile, keyFile, spki, auth,
    /** Flags Chromium needs to trust the test certificate. */
    chromiumArgs: [`--ignore-certificate-errors-spki-list=${spki}`, "--allow-loopback-in-peer-connection"],
    get pid() { return child?.pid ?? null; },
    password: pbxPassword,
    wssUrl: (p = "/ws") => `wss://${address}:${wssPort}${p}`,
    wsUrl: (p = "/ws") => `ws://${address}:${wsPort}${p}`,
    /** A SipConfig for `user` (sipDomain empty unless given). */
    sipConfig(user, { path: p = "/ws", secure = true, sipDomain = "", pbxType = "ASTERISK_ARI" } = {}) {
      return { pbxType, wsUrl: secure ? pbx.wssUrl(p) : pbx.wsUrl(p), username: String(user),
        password: pbxPassword(user), sipDomain, extension: String(user) };
    },

    /**
     * Starts Kamailio; resolves once the wss port completes a WebSocket handshake under the certificate now
     * in `certFile` (checked by fingerprint, so a restart after a certificate swap waits for the new one)
     * and the ws port does too.
     */
    async start() {
      if (child) throw new Error("test PBX already running");
      const fingerprint = new X509Certificate(await readFile(certFile)).fingerprint256;
      const c = spawn(KAMAILIO, args, { stdio: ["ignore", "ignore", opts.log ? "inherit" : "pipe"] });
      child = c;
      own(c, `kamailio (test PBX ${address})`);
      let stderr = "";
      c.stderr?.on("data", (d) => { stderr = (stderr + d).slice(-8000); });
      exited = new Promise((resolve) => c.once("exit", (code, sig) => resolve({ code, sig })));
      exited.then(() => { if (child === c) child = null; });
      const what = `the test PBX (${KAMAILIO}) to answer WebSocket handshakes on ${pbx.wssUrl()} with ` +
        `certificate ${fingerprint.slice(0, 17)}… and on ${pbx.wsUrl()}`;
      const done = waitingFor(what);
      try {
        const deadline = Date.now() + START_MS;
        for (;;) {
          if (!child) throw new Error(`kamailio exited at start:\n${stderr}`);
          if (await wsAnswers(pbx.wssUrl(), fingerprint) && await wsAnswers(pbx.wsUrl())) return;
          if (Date.now() > deadline) {
            await pbx.stop();
            throw new Error(`timed out after ${START_MS} ms waiting for ${what}; kamailio said:\n${stderr}`);
          }
          await sleep(50);
        }
      } finally { done(); }
    },

    /** Ends Kamailio and all its processes (SIGTERM, SIGKILL after 5 s; a frozen one is thawed first). */
    async stop() {
      const c = child;
      if (!c) return;
      await endTree(c.pid);
      child = null;
    },

    /** Stops and starts again on the same ports, down at least `downMs`. */
    async restart({ downMs = 0 } = {}) {
      await pbx.stop();
      if (downMs) await sleep(downMs);
      await pbx.start();
    },

    /** SIGSTOP to the main process and every child: ports still accept, nothing answers. */
    async freeze() { if (child) signal(await processTree(child.pid), "SIGSTOP"); },
    async thaw() { if (child) signal(await processTree(child.pid), "SIGCONT"); },

    /** Established TCP connections to the PBX's ports, as `ss` sees them. */
    async connections() {
      const { stdout } = await run("ss", ["-Htn", "state", "established",
        `( sport = :${wsPort} or sport = :${wssPort} )`], { timeout: 10000 });
      return stdout.split("\n").filter((l) => l.trim()).length;
    },

    async close() {
      await pbx.stop();
      await removeTempDir(dir);
    },
  };
  await pbx.start();
  return pbx;
}
