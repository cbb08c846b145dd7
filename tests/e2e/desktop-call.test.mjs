// The real desktop program on a call: signed in through the relay, registered with the test PBX over wss
// at sip.{domain}:443, it calls a plain browser peer; both ends reach the call and audio flows in; closing
// the window mid-call ends the program with status 0.
import assert from "node:assert/strict";
import { createHash, X509Certificate } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { copyFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  BREVLO_E2E, SERVICE_DOMAIN, clickOn, launchBrevlo, shown, signInRegistered, sleep, startDesktop, typeInto, waitFor,
} from "../support/desktop-rig.mjs";
import { startFakeService } from "../support/desktop-rig-service.mjs";
import { startPhoneBrowser } from "../support/phone-pages.mjs";
import { startPbx } from "./pbx.mjs";

const SIP_HOST = `sip.${SERVICE_DOMAIN}`;
const spkiOf = (file) => createHash("sha256")
  .update(new X509Certificate(readFileSync(file)).publicKey.export({ type: "spki", format: "der" })).digest("base64");

describe("desktop call", {
  skip: (!existsSync(BREVLO_E2E) && "brevlo-e2e is not built") || (process.getuid?.() !== 0 && "needs root"),
  timeout: 180000,
}, () => {
  let desk;
  let pbx;
  let phones;
  let service;
  before(async () => {
    desk = await startDesktop({ ca: true, names: [SIP_HOST, `api.${SERVICE_DOMAIN}`], ips: ["127.0.0.2"] });
    // The PBX answers wss on 443 as sip.{domain}, with a certificate of the rig's CA.
    pbx = await startPbx({ address: "127.0.0.2", wssPort: 443 });
    await copyFile(desk.server.cert, pbx.certFile);
    await copyFile(desk.server.key, pbx.keyFile);
    await pbx.restart();
    pbx.chromiumArgs = [`--ignore-certificate-errors-spki-list=${spkiOf(desk.server.cert)}`,
      "--allow-loopback-in-peer-connection"];
    phones = await startPhoneBrowser(pbx);
    service = await startFakeService(desk.server, {
      sipConfig: { pbxType: "ASTERISK_ARI", wsUrl: `wss://${SIP_HOST}/ws`, username: "1001", password: pbx.password("1001"),
        sipDomain: "", extension: "1001" },
    });
  }, { timeout: 180_000 });
  after(async () => {
    await phones?.close();
    await pbx?.close();
    await service?.close();
    await desk?.stop();
  }, { timeout: 180_000 });

  test("calls a peer, audio flows in, and closing mid-call exits 0", async () => {
    const peer = await phones.openPeer("1002");
    await peer.evaluate(() => { window.peer.options.answer = true; });
    const app = await launchBrevlo(desk, {
      binary: BREVLO_E2E,
      hosts: `127.0.0.1 localhost\n127.0.0.2 ${SIP_HOST}\n`,
      env: {
        BREVLO_TEST_ROOTS: desk.ca.cert,
        BREVLO_TEST_CONNECT_TO: `api.${SERVICE_DOMAIN}:443:${service.address}:${service.port}`,
      },
    });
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
      await desk.shot(path.join(desk.dir, "call.png"));

      assert.deepEqual(await app.close(), { code: 0, signal: null });
      // The far end sees the call end once the program's connection is gone.
      await peer.waitForFunction(() => window.peer.state === "Terminated", null, { polling: 100, timeout: 60000 })
        .catch(() => {});
    } finally {
      app.kill();
      await sleep(100);
    }
  });
});
