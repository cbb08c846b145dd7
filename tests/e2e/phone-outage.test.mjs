// End to end: a call whose media path goes away while its SIP connection stays up (every UDP packet dropped inside
// the test's own network namespace, as when a laptop's Wi-Fi drops for a while) carries audio both ways again soon
// after the network returns: the phone restarts ICE by re-INVITE while the connection is down, again and again with
// a back-off, keeping the call's secure association. Audio is counted both ways at both ends, the far end playing
// what it receives.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { startPbx } from "./pbx.mjs";
import {
  audioFigures, callWithPeer, expectAudio, hangUpAll, invitesSince, openRegisteredPhone, startPhoneBrowser,
} from "../support/phone-pages.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rule only ever goes into a namespace of the test's own: one with the loopback interface alone.
async function privateNetwork() {
  try {
    const { stdout } = await run("ip", ["-o", "link", "show"], { timeout: 10000 });
    const links = stdout.trim().split("\n").map((l) => l.split(": ")[1]?.split("@")[0]);
    return links.length === 1 && links[0] === "lo";
  } catch {
    return false;
  }
}
const DROP = ["INPUT", "-p", "udp", "-j", "DROP"];
const networkDown = () => run("iptables", ["-w", "5", "-I", ...DROP], { timeout: 10000 });
const networkUp = async () => {
  // Every copy of the rule, however many a failed test left.
  for (;;) {
    try { await run("iptables", ["-w", "5", "-D", ...DROP], { timeout: 10000 }); } catch { return; }
  }
};

const skip = !(await privateNetwork()) && "needs a network namespace of its own with iptables (run inside unshare -n)";

// Audio both ways within this long of the network's return.
const BACK_MS = 5000;

let pbx, pages, A, P;

before(async () => {
  if (skip) return;
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  P = await pages.openPeer("1003");
});

afterEach(async () => {
  if (skip) return;
  await networkUp();
  await P.evaluate(() => { window.peer.options = { ...window.peer.options, answer: false }; });
  await hangUpAll([A], [P]);
});

after(async () => {
  if (!skip) await networkUp();
  await pages?.close();
  await pbx?.close();
});

/** A call between the phone and the peer, placed by `who`; resolves once it is up at both ends with audio both ways. */
async function callUp(who) {
  await callWithPeer(A, P, who === "us" ? "ours" : "theirs");
  await expectAudio([A, P], true, "before the outage", { energy: true, windowMs: 500 });
  return A.evaluate(() => window.messages.length);
}

/** The states of the phone's connection, as "ice/connection". */
const connection = (page) => page.evaluate(() => {
  const pc = window.phone.peerConnection();
  return pc ? `${pc.iceConnectionState}/${pc.connectionState}` : "none";
});

describe("the network drops and returns during a call", { concurrency: false, skip }, () => {
  const cases = [
    { who: "us", outageMs: 20000 },
    { who: "them", outageMs: 20000 },
    { who: "us", outageMs: 60000 },
    { who: "them", outageMs: 20000, held: true },
  ];
  for (const { who, outageMs, held = false } of cases) {
    const whose = who === "us" ? "our call" : "their call";
    const label = `${whose}, ${outageMs / 1000} s without a network${held ? ", held across it and resumed after" : ""}`;
    test(`${label}: audio both ways within ${BACK_MS / 1000} s of its return`, { timeout: outageMs + 90000 }, async (t) => {
      const mark = await callUp(who);
      if (held) {
        await A.evaluate(() => window.phone.setHeld(true));
        await expectAudio([A, P], false, "held", { windowMs: 500 });
      }
      await networkDown();
      await sleep(outageMs);
      const during = await connection(A);
      assert.equal(await A.evaluate(() => window.phone.session?.state), "Established", "the call stays up");
      await networkUp();
      const back = Date.now();
      if (held) assert.equal(await A.evaluate(() => window.phone.setHeld(false).then(() => null, (e) => e.message)), null, "resume");
      const w = await expectAudio([A, P], true, `after the network returned (${label})`, { energy: true, windowMs: 400, limitMs: 20000 });
      const ms = Date.now() - back;
      const invites = await invitesSince(A, mark);
      t.diagnostic(`${label}: two-way ${ms} ms after the network returned (${audioFigures(w)}); connection at the end ` +
        `of the outage ${during}; the phone's INVITE transactions since the call began: ${invites.join(", ")}`);
      assert.ok(ms <= BACK_MS, `audio both ways within ${BACK_MS} ms of the network's return: ${ms} ms`);
    });
  }
});
