// Browser side of the phone end-to-end tests: serves web/ plus the phone fixture pages, launches Chromium
// trusting the test PBX, opens a Phone page or a plain SIP.js peer page, and counts a call's audio both ways.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./browser.mjs";
import { withDeadline } from "./processes.mjs";
import { startStaticServer } from "./static-server.mjs";

const FIXTURES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../e2e/fixtures/phone");

/** A route answering one file of the phone fixtures (tests/e2e/fixtures/phone), uncached. */
export function fixture(name) {
  const type = name.endsWith(".js") ? "text/javascript" : "text/html";
  return async (_req, res) => {
    res.writeHead(200, { "content-type": `${type}; charset=utf-8`, "cache-control": "no-store" });
    res.end(await readFile(path.join(FIXTURES, name)));
  };
}

/** Starts the page server and a browser for `pbx`; close() ends both. */
export async function startPhoneBrowser(pbx) {
  const server = await startStaticServer({
    routes: {
      "/fixture/phone.html": fixture("phone.html"),
      "/fixture/peer.html": fixture("peer.html"),
      "/fixture/rtp.js": fixture("rtp.js"),
    },
  });
  const browser = await launchChromium({ args: pbx.chromiumArgs });
  const pages = [];
  async function open(name) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on("pageerror", (e) => console.error(`[${name}] ${e.message}`));
    await page.goto(`${server.url}/fixture/${name}.html`);
    await page.waitForFunction(() => window.ready === true);
    pages.push(context);
    return page;
  }
  return {
    browser,
    server,
    /**
     * A page holding one Phone (`window.phone`, made with `options`) with its events in `window.events` and its
     * microphones in `window.mics`.
     */
    async openPhone(options = {}) {
      const page = await open("phone");
      await page.evaluate(recordMicrophones);
      await page.evaluate((o) => window.makePhone(o), options);
      return page;
    },
    /** A page holding the plain peer (`window.peer`), registered as `user` (display name "Peer " + user unless given). */
    async openPeer(user, { displayName } = {}) {
      const page = await open("peer");
      await page.evaluate((o) => window.peer.start(o), {
        wsUrl: pbx.wssUrl("/ws"), user: String(user), password: pbx.password(user), domain: pbx.address, displayName,
      });
      return page;
    },
    async close() {
      for (const c of pages) await withDeadline(c.close(), 30000, "a browser context to close").catch(() => {});
      await browser.close().catch(() => {});
      await server.close();
    },
  };
}

/** A Phone page of `pages` (its Phone made with `options`) started with `cfg` and registered. */
export async function openRegisteredPhone(pages, cfg, options = {}) {
  const page = await pages.openPhone(options);
  await page.evaluate((c) => window.phone.start(c), cfg);
  await until(page, () => window.phone.state === "registered");
  return page;
}

/**
 * A call between phone page `phone` and peer page `peer`, up at both ends: ours (the phone calls `peerNumber`) or
 * theirs (the peer calls `phoneNumber` and the phone answers).
 */
export async function callWithPeer(phone, peer, whose = "ours", { phoneNumber = "1001", peerNumber = "1003" } = {}) {
  const from = await phone.evaluate(() => window.events.length);
  if (whose === "ours") {
    await peer.evaluate(() => { window.peer.options = { ...window.peer.options, answer: true }; });
    await phone.evaluate((n) => window.phone.call(n), peerNumber);
  } else {
    await peer.evaluate((n) => window.peer.call(n), phoneNumber);
    await until(phone, (f) => window.events.slice(f).some((e) => e.type === "incoming"), from, 15000);
    await phone.evaluate(() => window.phone.answer());
  }
  await until(phone, (f) => window.events.slice(f).some((e) => e.type === "established"), from, 15000);
  await until(peer, () => window.peer.state === "Established", undefined, 15000);
}

/**
 * Has the media watch of phone page `page`'s call recover its media ("renew" or "restart") as it does by itself, so
 * that it follows whichever connection the call keeps; `recoveryResult(page)` then gives {ok: true once accepted,
 * false when given up, or the refusal's text; at: when it settled, in epoch ms}.
 */
export const startRecovery = (page, how) => page.evaluate((h) => {
  const phone = window.phone;
  window.recovery = new Promise((resolve) => {
    phone.recoverMedia = (...args) => {
      delete phone.recoverMedia; // the class's own from the next recovery on
      const recovering = phone.recoverMedia(...args);
      recovering.then((x) => x, (e) => `refused: ${e.message}`)
        .then((ok) => resolve({ ok, at: performance.timeOrigin + performance.now() }));
      return recovering;
    };
  });
  phone.watch.run(h);
}, how);
export const recoveryResult = (page) => page.evaluate(() => window.recovery);

/** Hangs up every phone and peer page given and waits until none of them holds a call. */
export async function hangUpAll(phonePages, peerPages = []) {
  for (const pg of phonePages) await pg.evaluate(() => window.phone.hangup());
  for (const pg of peerPages) await pg.evaluate(() => window.peer.hangup());
  for (const pg of phonePages) await until(pg, () => window.phone.session === null, undefined, 10000);
  for (const pg of peerPages) {
    await until(pg, () => window.peer.state === null || window.peer.state === "Terminated", undefined, 10000);
  }
}

/**
 * Run in a page: records in `window.mics`, in order, every microphone track the page acquires from now on. A track
 * the browser itself ended (its capture lost, which raises `ended`; the page's stop() does not) gets `endedByBrowser`.
 */
export function recordMicrophones() {
  if (window.mics) return;
  window.mics = [];
  const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    const stream = await getUserMedia(constraints);
    for (const track of stream.getAudioTracks()) {
      track.addEventListener("ended", () => { track.endedByBrowser = true; });
      window.mics.push(track);
    }
    return stream;
  };
}

/** Resolves once `fn` (run in the page) returns a truthy value; the value. */
export async function until(page, fn, arg, timeout = 10000) {
  const handle = await page.waitForFunction(fn, arg, { timeout, polling: 20 });
  return handle.jsonValue();
}

/** A mark in `window.wire` of phone page `page`, for `wireSince`. */
export const wireMark = (page) => page.evaluate(() => window.wire.length);

/**
 * The session descriptions phone page `page` sent and received since `from`, as "out INVITE sendonly" and the
 * like; a 2xx sent again while its ACK is late counts once, and not at all when it was first sent before `from`.
 */
export const wireSince = (page, from) =>
  page.evaluate((f) => {
    // The same message again: the same way, first line, dialog ends and CSeq.
    const key = (m) => `${m.out} ${m.line} ${m.from} ${m.to} ${m.cseq}`;
    const earlier = new Set(window.wire.slice(0, f).map(key));
    return window.wire.slice(f).filter((m) => !earlier.has(key(m)))
      .map((m) => `${m.out ? "out" : "in"} ${m.line} ${m.dir}`)
      .filter((m, i, all) => m !== all[i - 1]);
  }, from);

/**
 * The phone's INVITE transactions (the call's own and its re-INVITEs) since index `from` of `window.messages`,
 * with each message's time in ms after the first of them: ["out INVITE 0", "in 491 12", "out INVITE 2730", ...]
 * (provisional responses and ACKs left out; a final response sent again while its ACK is on its way counts once).
 */
export async function invitesSince(page, from = 0) {
  const list = await page.evaluate((f) => window.messages.slice(f), from);
  const seen = new Set();
  const invites = list.filter((m) => {
    if (!/ INVITE$/.test(m.cseq) || /^1\d\d$/.test(m.line)) return false;
    const key = `${m.out} ${m.line} ${m.cseq}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  return invites.map((m) => `${m.out ? "out" : "in"} ${m.line} ${Math.round(m.t - invites[0].t)}`);
}

/** The index in `window.messages` just past the answer (2xx) to the phone's own INVITE, searched from `from`. */
export function pastTheAnswer(page, from = 0) {
  return page.evaluate((f) => {
    const i = window.messages.findIndex((m, k) => k >= f && !m.out && /^2\d\d$/.test(m.line) && / INVITE$/.test(m.cseq));
    return i < 0 ? window.messages.length : i + 1;
  }, from);
}

/** The types of the phone's events, optionally only after index `from`. */
export async function eventTypes(page, from = 0) {
  return page.evaluate((f) => window.events.slice(f).map((e) => (e.type === "state" ? `state:${e.detail}` : e.type)), from);
}

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** RTP counters of a phone page (its current call) or of the plain peer page. */
export const rtpOf = (page) => page.evaluate(() => (window.phone ? window.rtp() : window.peer.rtp()));

/** Bytes sent and received, and the energy of the audio received, by each page over one window of `ms` (all at once). */
export async function audioWindows(list, ms = 800) {
  const a = await Promise.all(list.map(rtpOf));
  await pause(ms);
  const b = await Promise.all(list.map(rtpOf));
  const grew = (x, y, k) => (x?.[k] ?? 0) - (y?.[k] ?? 0);
  return b.map((x, i) => ({ sent: grew(x, a[i], "sent"), received: grew(x, a[i], "received"), energy: grew(x, a[i], "energy") }));
}

/**
 * Waits until audio flows both ways at every page of `list` (`flowing`; with `energy`, audio heard too: the energy
 * of what each page receives grows) or not a byte moves either way; throws with the last windows measured after
 * `limitMs`. Resolves with the windows that showed it.
 */
export async function expectAudio(list, flowing, label, { limitMs = 15000, windowMs = 800, energy = false } = {}) {
  const deadline = Date.now() + limitMs;
  const heard = (d) => !energy || d.energy > 0;
  for (;;) {
    const w = await audioWindows(list, windowMs);
    if (w.every((d) => (flowing ? d.sent > 0 && d.received > 0 && heard(d) : d.sent === 0 && d.received === 0))) return w;
    if (Date.now() > deadline) {
      assert.fail(`${label}: expected ${flowing ? "two-way audio" : "silence"}, got ${JSON.stringify(w)}`);
    }
  }
}

/** Windows as "sent/received" bytes per page, for a test's diagnostics. */
export const audioFigures = (w) => w.map((d) => `${d.sent}/${d.received}`).join(" ");
