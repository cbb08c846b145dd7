// End to end: every microphone track a call acquires is stopped as the call ends, whatever state the call
// ends in and whichever side ends it, through the test PBX with a plain peer at the far end.
import { test, before, after, afterEach, describe } from "node:test";
import assert from "node:assert/strict";
import { startPbx } from "./pbx.mjs";
import { hangUpAll, openRegisteredPhone, startPhoneBrowser, until } from "../support/phone-pages.mjs";

let pbx, pages, A, P;

const REINVITE = { method: "INVITE", inDialog: true };
// The phone stops a call's tracks as the call ends; this only allows for the page's own task queue.
const STOP_MS = 1000;

const setPeer = (o) => P.evaluate((x) => { window.peer.options = { ...window.peer.options, ...x }; }, o);
const eventMark = () => A.evaluate(() => window.events.length);
const waitEvent = (type, from) =>
  until(A, ([ty, f]) => window.events.slice(f).some((e) => e.type === ty), [type, from], 15000);

async function placeCall({ answer }) {
  await setPeer({ answer });
  const from = await eventMark();
  await A.evaluate(() => window.phone.call("1003"));
  if (answer) {
    await waitEvent("established", from);
    await until(P, () => window.peer.state === "Established", undefined, 15000);
  } else {
    await until(P, () => window.peer.state === "Initial", undefined, 15000);
  }
}

// Each state a call can end in, reached from an idle phone; `acquires`: whether the phone has taken the
// microphone by then.
const states = {
  "outgoing, ringing": { acquires: true, reach: () => placeCall({ answer: false }) },
  "outgoing, early media": {
    acquires: true,
    reach: async () => {
      await setPeer({ earlyMedia: true });
      await placeCall({ answer: false });
      await until(A, () => window.phone.session?.sessionDescriptionHandler?.peerConnection?.signalingState === "have-remote-pranswer",
        undefined, 15000);
    },
  },
  established: { acquires: true, reach: () => placeCall({ answer: true }) },
  held: {
    acquires: true,
    reach: async () => {
      await placeCall({ answer: true });
      await A.evaluate(() => window.phone.setHeld(true));
    },
  },
  "hold pending (our re-INVITE unanswered)": {
    acquires: true,
    reach: async () => {
      await placeCall({ answer: true });
      await P.evaluate((m) => window.net.holdBack("in", m), REINVITE);
      const mark = await P.evaluate(() => window.net.log.length);
      await A.evaluate(() => { window.phone.setHeld(true).catch(() => {}); });
      await until(P, (f) => window.net.log.slice(f).some((l) => l.endsWith(" held")), mark);
    },
  },
  "hold refused (488)": {
    acquires: true,
    reach: async () => {
      await placeCall({ answer: true });
      await P.evaluate(() => window.peer.refuseReinvites(true));
      const error = await A.evaluate(() => window.phone.setHeld(true).then(() => null, (e) => e.message));
      assert.notEqual(error, null, "the hold is refused");
    },
  },
  "incoming, ringing": {
    acquires: false,
    reach: async () => {
      const from = await eventMark();
      await P.evaluate(() => window.peer.call("1001"));
      await waitEvent("incoming", from);
    },
  },
  "incoming, answered and held": {
    acquires: true,
    reach: async () => {
      const from = await eventMark();
      await P.evaluate(() => window.peer.call("1001"));
      await waitEvent("incoming", from);
      await A.evaluate(() => window.phone.answer());
      await waitEvent("established", from);
      await until(P, () => window.peer.state === "Established", undefined, 15000);
      await A.evaluate(() => window.phone.setHeld(true));
    },
  },
};

const enders = {
  us: () => A.evaluate(() => window.phone.hangup()),
  "the far end": () => P.evaluate(() => window.peer.hangup()),
};

before(async () => {
  pbx = await startPbx({ auth: true });
  pages = await startPhoneBrowser(pbx);
  A = await openRegisteredPhone(pages, pbx.sipConfig("1001"));
  P = await pages.openPeer("1003");
});

afterEach(async () => {
  await P.evaluate(() => { window.net.clear(); });
  await setPeer({ answer: false, earlyMedia: false });
  await hangUpAll([A], [P]);
});

after(async () => {
  await pages?.close();
  await pbx?.close();
});

describe("the microphone when a call ends", { concurrency: false }, () => {
  for (const [state, { acquires, reach }] of Object.entries(states)) {
    for (const [who, end] of Object.entries(enders)) {
      test(`${state}, ended by ${who}: every track the call acquired is stopped`, async (t) => {
        const micMark = await A.evaluate(() => window.mics.length);
        const from = await eventMark();
        await reach();
        // Each track's state; "lost" for one the browser ended itself (its capture failed), which no page can keep.
        const before = await A.evaluate((m) => window.mics.slice(m).map((track) => (track.endedByBrowser ? "lost" : track.readyState)), micMark);
        await end();
        await waitEvent("ended", from);
        // The tracks' states once all are stopped, or when STOP_MS have passed since `ended`.
        const { states: after, ms } = await A.evaluate(async ([m, f, limit]) => {
          const ended = window.events.slice(f).find((e) => e.type === "ended").t;
          const live = () => window.mics.slice(m).some((track) => track.readyState !== "ended");
          while (live() && performance.now() < ended + limit) await new Promise((r) => setTimeout(r, 10));
          return { states: window.mics.slice(m).map((track) => track.readyState), ms: Math.round(performance.now() - ended) };
        }, [micMark, from, STOP_MS]);
        t.diagnostic(`tracks before the end: ${before.join(", ") || "none"}; after: ${after.join(", ") || "none"} (${ms} ms after ended)`);
        if (acquires) assert.ok(before.includes("live") || before.includes("lost"), `the call holds a live microphone track: ${before}`);
        assert.deepEqual(after.filter((s) => s !== "ended"), [], `every track stopped within ${STOP_MS} ms of ended`);
      });
    }
  }
});
