// The soak benchmark's short run on the real desktop program: 20 demo calls and 10 calls through the test
// PBX run to the end and every figure is printed. Targets are the full benchmark's business (bench/soak);
// this keeps the benchmark working.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { BREVLO_E2E, ROOT, processTree, sleep } from "../support/desktop-rig.mjs";

const DEADLINE_MS = 240000;

/** Runs `node bench/soak.mjs --short`; on the deadline ends it (it stops what it started), then its tree. */
function runShortSoak() {
  const child = spawn(process.execPath, [path.join(ROOT, "bench/soak.mjs"), "--short"],
    { cwd: ROOT, env: { ...process.env, BREVLO_E2E_BINARY: BREVLO_E2E }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => { out += d; });
  child.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return (async () => {
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), DEADLINE_MS); });
    let r = await Promise.race([exited, late]);
    clearTimeout(timer);
    if (!r) {
      const tree = await processTree(child.pid);
      child.kill("SIGTERM");
      r = await Promise.race([exited, sleep(20000).then(() => null)]);
      for (const p of tree.reverse()) { try { process.kill(p, "SIGKILL"); } catch { /* gone */ } }
      r ??= await exited;
      r = { ...r, late: true };
    }
    return { ...r, out, err };
  })();
}

describe("soak benchmark, short run", {
  skip: (!existsSync(BREVLO_E2E) && "brevlo-e2e is not built") || (process.getuid?.() !== 0 && "needs root"),
  timeout: DEADLINE_MS + 60000,
}, () => {
  test("places, answers and ends demo and real calls and prints memory and CPU of the process tree", async () => {
    const r = await runShortSoak();
    assert.equal(r.code, 0, `bench/soak.mjs --short ended ${JSON.stringify({ code: r.code, signal: r.signal, late: r.late })}\n` +
      `${r.out}\n${r.err.slice(-4000)}`);
    for (const [run, calls] of [["demo", 20], ["real", 10]]) {
      assert.match(r.out, new RegExp(`^soak: ${run}: ${calls} calls in \\d+ s`, "m"));
      for (const when of ["before", "after "]) {
        const m = new RegExp(`^soak: ${run}: PSS ${when} ([\\d.]+) MB \\(.*renderer [\\d.]+.*\\); anon\\+shmem ([\\d.]+) MB$`, "m").exec(r.out);
        assert.ok(m, `${run} PSS ${when} in:\n${r.out}`);
        assert.ok(Number(m[1]) > 0 && Number(m[2]) > 0 && Number(m[2]) < Number(m[1]));
      }
      assert.match(r.out, new RegExp(`^soak: ${run}: -?[\\d.]+ kB per call`, "m"));
      assert.match(r.out, new RegExp(`^soak: ${run}: CPU idle [\\d.]+ % signed in before any call, [\\d.]+ % before, ` +
        "[\\d.]+ % after the calls .*during a call [\\d.]+ %", "m"));
      assert.match(r.out, new RegExp(`^soak: ${run}: busiest threads during a call: \\S+ [\\d.]+`, "m"));
      assert.match(r.out, new RegExp(`^soak: ${run}: idle CPU [\\d.]+ % \\(target <= 0\\.2\\) not checked$`, "m"));
    }
  });
});
