// Arguments nested 100,000 deep reach the real program through its bridge: every command answers (keys it
// does not read are skipped, a deep value under a key it reads is an argument error) and the program keeps
// running. The page's own JSON writer refuses such depth, so the test swaps a marker in the bridge's
// outgoing message for the deep text on its way to the channel.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { describe, test } from "node:test";
import { BREVLO, launchBrevlo, startDesktop } from "../support/desktop-rig.mjs";

const MARK = "__deep__";

// Runs in the page: invokes each [command, args] with the marker string replaced by `deep`, and returns
// ["ok", value] or ["err", text] for each.
async function invokeDeep({ calls, deep, mark }) {
  const transport = qt.webChannelTransport;
  const send = transport.send;
  const marker = JSON.stringify(mark);
  transport.send = function (data) {
    const outer = JSON.parse(data);
    const inner = Array.isArray(outer.args) && typeof outer.args[0] === "string" && outer.args[0].includes(mark)
      ? JSON.parse(outer.args[0]) : null;
    if (inner && typeof inner.args === "string" && inner.args.includes(marker)) {
      inner.args = inner.args.replace(marker, deep);
      outer.args[0] = JSON.stringify(inner);
      data = JSON.stringify(outer);
    }
    return send.call(this, data);
  };
  const out = [];
  try {
    for (const [command, args] of calls) {
      try { out.push(["ok", await hostBridge.invoke(command, args)]); } catch (e) { out.push(["err", e]); }
    }
  } finally {
    transport.send = send;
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
          { calls: cases.map(([command, args]) => [command, args]), deep, mark: MARK });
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
