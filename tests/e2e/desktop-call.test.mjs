// The real desktop program on a call: signed in through the relay, registered with the test PBX over wss
// at sip.{domain}:443, it calls a plain browser peer; both ends reach the call and audio flows in; closing
// the window mid-call ends the program with status 0.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  BREVLO_E2E, clickOn, shown, signInRegistered, sleep, typeInto, waitFor,
} from "../support/desktop-rig.mjs";
import { startCallRig } from "../support/desktop-call-rig.mjs";

describe("desktop call", {
  skip: (!existsSync(BREVLO_E2E) && "brevlo-e2e is not built") || (process.getuid?.() !== 0 && "needs root"),
  timeout: 180000,
}, () => {
  const rig = {};
  before(() => startCallRig(rig), { timeout: 180_000 });
  after(async () => {
    await rig.phones?.close();
    await rig.pbx?.close();
    await rig.service?.close();
    await rig.desk?.stop();
  }, { timeout: 180_000 });

  test("calls a peer, audio flows in, and closing mid-call exits 0", async () => {
    const peer = await rig.phones.openPeer("1002");
    await peer.evaluate(() => { window.peer.options.answer = true; });
    const app = await rig.launch();
    try {
      const page = app.page;
      await signInRegistered(page);

      await clickOn(page, '[data-tab="dialer"]');
      await typeInto(page, "#dial-input", "1002");
      await clickOn(page, "#dial-call");
      await peer.waitForFunction(() => window.peer.state === "Established", null, { polling: 50, timeout: 30000 });
      await shown(page, "#call-controls");
      const bytes = await waitFor(() => page.evaluate(async () => {
        const pc = window.__phone?.session?.sessionDescriptionHandler?.peerConnection;
        if (!pc) return 0;
        let n = 0;
        (await pc.getStats()).forEach((s) => { if (s.type === "inbound-rtp" && s.kind === "audio") n += s.bytesReceived; });
        return n;
      }), { ms: 20000, what: "inbound audio" });
      assert.ok(bytes > 0);
      await rig.desk.shot(path.join(rig.desk.dir, "call.png"));

      assert.deepEqual(await app.close(), { code: 0, signal: null });
    } finally {
      app.kill();
      await sleep(100);
    }
  });
});
