// The page against the test PBX: the fake service hands out a SIP configuration under the service domain,
// which Chromium resolves to loopback; a plain SIP.js peer calls in. Also a frozen PBX at sign-out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { startRig, openPage, ACME, acmeRoutes, SIP_HOST } from "../support/page-rig.mjs";
import { fixture } from "../support/phone-pages.mjs";

const root = process.getuid?.() === 0;
let pbx;
let rig;

before(async () => {
  if (!root) return;
  // Port 443, so that the page's security policy (wss to hosts under the service domain) admits it.
  pbx = await startPbx({ wssPort: 443 });
  rig = await startRig({
    args: [...pbx.chromiumArgs, `--host-resolver-rules=MAP ${SIP_HOST} 127.0.0.1`],
    routes: { "/peer.html": fixture("peer.html"), "/rtp.js": fixture("rtp.js") },
  });
}, { timeout: 180_000 });
after(async () => { await rig?.close(); await pbx?.close(); }, { timeout: 180_000 });

const SIP_CONFIG = { pbxType: "ASTERISK_ARI", wsUrl: `wss://${SIP_HOST}/ws`, username: "1001", password: "pw1001", sipDomain: "", extension: "1001" };
// No STUN server: nothing leaves loopback.
const noStun = () => {
  const Real = globalThis.RTCPeerConnection;
  globalThis.RTCPeerConnection = class extends Real { constructor(cfg = {}, ...rest) { super({ ...cfg, iceServers: [] }, ...rest); } };
};

async function openSignedIn() {
  return openPage(rig, {
    bridge: { session: ACME, routes: acmeRoutes({ "GET /api/agents/ag-1/sip-config": { status: 200, body: SIP_CONFIG } }) },
    before: (ctx) => ctx.addInitScript(noStun),
  });
}

test("registered phone: no banner; an incoming call is answered, timed and ended", { skip: !root && "needs root for port 443" }, async () => {
  const t = await openSignedIn();
  const { page } = t;
  await page.waitForFunction(() => globalThis.__phone?.state === "registered", null, { timeout: 15000 });
  await page.waitForSelector("#conn-banner", { state: "hidden" });

  const peerCtx = await rig.browser.newContext();
  const peer = await peerCtx.newPage();
  await peer.goto(`${rig.url}/peer.html`);
  await peer.waitForFunction(() => window.ready === true);
  await peer.evaluate((o) => window.peer.start(o), { wsUrl: `wss://${SIP_HOST}/ws`, user: "1002", password: "pw1002", domain: SIP_HOST });
  peer.evaluate(() => window.peer.call("1001")).catch(() => {});

  await page.waitForSelector("#call:not([hidden])", { timeout: 15000 });
  assert.equal(await page.textContent("#call-status"), "Incoming call");
  assert.equal(await page.textContent("#call-name"), "Peer 1002");
  await page.click("#btn-answer");
  await page.waitForSelector("#call-controls:not([hidden])", { timeout: 15000 });
  await page.waitForFunction(() => document.getElementById("call-status").textContent === "0:01", null, { timeout: 5000 });
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden", timeout: 10000 });
  await peer.waitForFunction(() => window.peer.state === "Terminated", null, { timeout: 10000 });
  await peerCtx.close();
  await t.done();
});

test("a frozen PBX does not hold up sign-out beyond the stop cap", { skip: !root && "needs root for port 443" }, async () => {
  const t = await openSignedIn();
  const { page } = t;
  await page.waitForFunction(() => globalThis.__phone?.state === "registered", null, { timeout: 15000 });
  await pbx.freeze();
  try {
    await page.click("#account-btn");
    const t0 = Date.now();
    await page.click("#sign-out");
    await page.waitForSelector("#login:not([hidden])", { timeout: 10000 });
    const took = Date.now() - t0;
    assert.ok(took < 3000 + 2000, `sign-out took ${took} ms`);
    assert.equal(await page.evaluate(() => "cfg" in __phone), false, "the SIP password is dropped");
  } finally {
    await pbx.thaw();
  }
  // A socket failing while the PBX was frozen may log its own error; the page itself stayed clean.
  t.errors.splice(0, t.errors.length, ...t.errors.filter((e) => !/WebSocket|sip\.Transport/.test(e)));
  await t.done();
});
