// The test rigs themselves: a file's process takes what it started and made with it however it ends, and
// the test PBX is ready when restart() returns, under the certificate it was given, with nothing of the old
// one left.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { existsSync } from "node:fs";
import { copyFile, readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";
import WebSocket from "ws";
import { isRunning, processTree, waitFor } from "../support/processes.mjs";
import { makeCertificate, startPbx } from "./pbx.mjs";

const PBX = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "pbx.mjs");

/**
 * A child node process that runs a test PBX and runs `body` once told to (`go()`); resolves with the
 * pids of its processes and the PBX's directory.
 */
async function childThatOwns(body) {
  const script = `
    import { startPbx } from ${JSON.stringify(PBX)};
    const pbx = await startPbx({ auth: false });
    process.stdin.once("data", () => { ${body} });
    process.stdout.write("ready " + pbx.dir + "\\n");`;
  const child = spawn(process.execPath, ["--input-type=module", "-e", script], {
    stdio: ["pipe", "pipe", "pipe"], env: { ...process.env, NODE_TEST_CONTEXT: "" },
  });
  let out = "";
  child.stdout.on("data", (d) => { out += d; });
  await waitFor(() => /ready \S+\n/.test(out) || child.exitCode !== null, { ms: 60000, what: "the child's PBX to start" });
  const tree = (await processTree(child.pid)).filter((p) => p !== child.pid);
  const dir = /ready (\S+)/.exec(out)?.[1];
  const exited = new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
  return { child, tree, dir, exited, go: () => child.stdin.write("go\n") };
}

describe("a test file's process ends what it started and removes what it made", { timeout: 120_000 }, () => {
  for (const [how, body, send] of [
    ["its last line", "process.exit(0);", null],
    ["an uncaught error", "setTimeout(() => { throw new Error('boom'); }, 0);", null],
    ["SIGTERM from the runner's time-out", "", "SIGTERM"],
    ["SIGINT", "", "SIGINT"],
  ]) {
    test(how, async () => {
      const { child, tree, dir, exited, go } = await childThatOwns(body);
      assert.ok(tree.length >= 1, `the PBX runs: ${tree}`);
      assert.ok(dir && existsSync(dir), `the PBX's directory exists: ${dir}`);
      if (send) child.kill(send); else go();
      await exited;
      await waitFor(() => tree.every((p) => !isRunning(p)), { ms: 10000, what: "the PBX's processes to end" });
      assert.equal(existsSync(dir), false, `${dir} is removed`);
    });
  }
});

/** The SHA-256 fingerprint the wss port presents, once a WebSocket handshake there completes. */
function handshake(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, "sip", { rejectUnauthorized: false, handshakeTimeout: 30000 });
    let fingerprint = null;
    ws.once("upgrade", (res) => { fingerprint = res.socket.getPeerCertificate?.()?.fingerprint256 ?? null; });
    ws.once("open", () => { ws.terminate(); resolve(fingerprint); });
    ws.once("error", reject);
  });
}

test("PBX restart with a new certificate: ready under it on return; nothing of it left after close", { timeout: 180_000 }, async () => {
  const pbx = await startPbx({ auth: false });
  try {
    for (let i = 0; i < 3; i++) {
      const old = await processTree(pbx.pid);
      const next = await makeCertificate(pbx.dir, pbx.address, `next-${i}`);
      await copyFile(next.certFile, pbx.certFile);
      await copyFile(next.keyFile, pbx.keyFile);
      await pbx.restart();
      assert.deepEqual(old.filter(isRunning), [], "the old PBX's processes have ended");
      const expected = new X509Certificate(await readFile(next.certFile)).fingerprint256;
      assert.equal(await handshake(pbx.wssUrl()), expected);
      assert.equal(await handshake(pbx.wsUrl()), null);
    }
  } finally {
    const tree = pbx.pid ? await processTree(pbx.pid) : [];
    await pbx.close();
    assert.deepEqual(tree.filter(isRunning), [], "no PBX process runs once close() resolves");
  }
});
