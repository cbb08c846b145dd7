// Arguments nested 100,000 deep reach the real program through its bridge: every command answers (keys it
// does not read are skipped, a deep value under a key it reads is an argument error) and the program keeps
// running. The page's own JSON writer refuses such depth and its bridge script keeps its messages to
// itself, so the test writes the bridge's messages the way that script does (the key read through the
// debugger, the document named by the page's own answers) and sends them over the page's channel.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { describe, test } from "node:test";
import { BREVLO, bridgeConstants, launchBrevlo, startDesktop } from "../support/desktop-rig.mjs";

const MARK = "__deep__";

// Runs in the page: sends each [command, args] to the bridge with the marker string replaced by `deep`,
// and returns ["ok", value] or ["err", text] for each.
async function invokeDeep({ calls, deep, mark, key, post, reply }) {
  const transport = qt.webChannelTransport;
  const previous = transport.onmessage;
  const waiting = new Map();
  let doc = null;
  transport.onmessage = (message) => {
    const m = JSON.parse(message.data);
    if (m.type === 1 && m.object === "host" && m.signal === reply) {
      const answer = JSON.parse(m.args[0]);
      if (doc === null) doc = answer.doc;
      const waiter = answer.doc === doc && waiting.get(answer.id);
      if (waiter) {
        waiting.delete(answer.id);
        waiter(answer.ok === false ? ["err", answer.error] : ["ok", answer.value]);
        return;
      }
    }
    previous.call(transport, message);
  };
  const out = [];
  try {
    await hostBridge.invoke("plugin:app|version"); // its answer names the page's document
    for (const [i, [command, args]] of calls.entries()) {
      const id = 1e9 + i; // apart from the page's own calls
      const text = JSON.stringify({
        key, doc, id, cmd: command, args: JSON.stringify(args).replace(JSON.stringify(mark), deep),
      });
      out.push(await new Promise((resolve) => {
        const timer = setTimeout(() => { waiting.delete(id); resolve(["no answer"]); }, 60000);
        waiting.set(id, (r) => { clearTimeout(timer); resolve(r); });
        transport.send(JSON.stringify({ type: 6, object: "host", method: post, args: [text], id: `deep-${i}` }));
      }));
    }
  } finally {
    transport.onmessage = previous;
  }
  return out;
}

describe("desktop deep arguments", { skip: !existsSync(BREVLO) && "brevlo is not built", timeout: 180000 }, () => {
  test("every command answers deep arguments and the program keeps running", async () => {
    const depth = 100000;
    const deepValues = [
      ["sequence", "[".repeat(depth) + "]".repeat(depth)],
      ["map", '{"a":'.repeat(depth) + "null" + "}".repeat(depth)],
    ];
    const req = { method: "GET", path: "/not-api", workspace: "acme" };
    const recording = { workspace: "acme", token: "t", path: "/not-a-recording" };
    const desk = await startDesktop();
    const app = await launchBrevlo(desk);
    try {
      const bridge = await bridgeConstants(app.page);
      for (const [kind, deep] of deepValues) {
        const cases = [
          ["speaker", { x: MARK, on: true }, ["ok", false]],
          ["speaker", { on: true, x: [1, { y: MARK }] }, ["ok", false]],
          ["speaker", { on: MARK },
            ["err", `invalid args \`on\` for command \`speaker\`: invalid type: ${kind}, expected a boolean`]],
          ["session_save", { x: MARK, value: "kept" }, ["ok", null]],
          ["session_save", { value: MARK },
            ["err", `invalid args \`value\` for command \`session_save\`: invalid type: ${kind}, expected a string`]],
          ["session_load", { x: MARK }, ["ok", "kept"]],
          ["recording", { x: MARK, ...recording }, ["err", "bad path"]],
          ["recording", { ...recording, token: MARK },
            ["err", `invalid args \`token\` for command \`recording\`: invalid type: ${kind}, expected a string`]],
          ["api", { x: MARK, req }, ["err", "bad path"]],
          ["api", { req: { ...req, json: MARK } },
            ["err", `invalid args \`req\` for command \`api\`: invalid type: ${kind}, expected a string`]],
          ["session_clear", { x: MARK }, ["ok", null]],
          ["session_load", { x: MARK }, ["ok", null]],
        ];
        const answers = await app.page.evaluate(invokeDeep,
          { calls: cases.map(([command, args]) => [command, args]), deep, mark: MARK, ...bridge });
        cases.forEach(([command, args], i) =>
          assert.deepEqual(answers[i], cases[i][2], `${command} ${JSON.stringify(args)} (${kind})`));
        assert.equal(app.child.exitCode, null, "the program is still running");
      }
      // The page's bridge still works. (Closing the window is the desktop suites' concern.)
      assert.equal(await app.page.evaluate(() => hostBridge.invoke("speaker", { on: true })), false);
      assert.equal(app.child.exitCode, null, "the program is still running");
    } finally {
      app.kill();
      await desk.stop();
    }
  });
});
