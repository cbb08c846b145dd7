// A call's media: the audio directions our offers state, what the library's media handler needs to do beyond its
// own (a final answer after early media, re-INVITE offers kept off the connection until answered), and the watch
// that keeps a call's connection carrying audio: an ICE restart after the network went away, fresh media when the
// secure association never comes up.

const RECEIVES = new Set(["sendrecv", "recvonly"]);

/** The audio direction an SDP states: the audio section's own attribute, else the session's, else sendrecv. */
export function sdpDirection(sdp) {
  const text = String(sdp ?? "");
  const at = text.search(/^m=audio /m);
  const session = at < 0 ? text : text.slice(0, text.search(/^m=/m));
  const audio = at < 0 ? "" : text.slice(at).split(/\r?\n(?=m=)/)[0];
  const attr = /^a=(sendrecv|sendonly|recvonly|inactive)\r?$/m;
  return (attr.exec(audio) ?? attr.exec(session))?.[1] ?? "sendrecv";
}

/**
 * Whether the far end holds the call (will not receive our audio) after an exchange, given what was known before.
 * Its own offer says it outright, and so does its answer to an offer of ours that asked to send and receive. An
 * answer to any other offer of ours says nothing of it (RFC 3264 lets a send-only offer be answered inactive), so
 * the earlier judgement stands.
 */
export function farEndHoldsAfter(before, local, remote) {
  if (!remote) return before;
  const receives = RECEIVES.has(sdpDirection(remote.sdp));
  if (remote.type === "offer") return !receives;
  return local?.type === "offer" && sdpDirection(local.sdp) === "sendrecv" ? !receives : before;
}

/**
 * The direction of our offer for a hold or unhold (RFC 3264 hold): we receive unless we hold, we send unless
 * the far end holds.
 */
export function offerDirection(holding, farHolding) {
  if (holding) return farHolding ? "inactive" : "sendonly";
  return farHolding ? "recvonly" : "sendrecv";
}

/**
 * Sets the direction of our next offer. The library derives an offer's direction from the transceiver's and its
 * `hold` option (keeping sendonly and inactive when holding, sendrecv and recvonly when not) and leaves the
 * transceiver at its last answer, so after answering a far end's hold an unhold would ask to receive only. The
 * phone sets it before each of its own offers, and after each exchange to what it would offer with the far end not
 * holding, so that an offer the far end asks for (a re-INVITE without one) states our own hold alone and leaves the
 * far end's to its answer.
 */
export function setOfferDirection(pc, direction) {
  if (!pc || pc.signalingState !== "stable") return;
  for (const t of pc.getTransceivers?.() ?? []) {
    if (t.direction && t.direction !== "stopped") t.direction = direction;
  }
}

const adapted = new WeakSet();

/**
 * Makes a media handler of the library do what a call needs of it:
 * - set the final answer after a provisional one (early media): the library sets a remote description only from
 *   the stable state (as an offer) or after its own offer (as an answer);
 * - keep the offers of our own re-INVITEs aside (while `deferring()` says so) and set them on the connection only
 *   together with the far end's answer. A refused re-INVITE then leaves the connection as it was; a rollback would
 *   do the same on paper, but after answering the call the browser's rollback also cuts the transceiver off its
 *   transport (no audio either way). A later offer still carries the credentials in use (or new ones for an ICE
 *   restart; the far end then learns our new candidates from our connectivity checks);
 * - take back an offer that found no answer, which the library asks of its handler and the browser's cannot do;
 * - note since when its connection's ICE has been up, for the media watch.
 */
export function adaptHandler(handler, deferring) {
  if (!handler || adapted.has(handler)) return handler;
  adapted.add(handler);
  const setLocal = handler.setLocalSessionDescription?.bind(handler);
  const getLocal = handler.getLocalSessionDescription?.bind(handler);
  const setRemote = handler.setRemoteSessionDescription?.bind(handler);
  const waitForIce = handler.waitForIceGatheringComplete?.bind(handler);
  handler.pendingOffer = null;
  if (setLocal && getLocal) {
    handler.setLocalSessionDescription = (description) => {
      const pc = handler.peerConnection;
      if (description?.type !== "offer" || pc?.signalingState !== "stable" || !pc.currentRemoteDescription || !deferring()) {
        return setLocal(description);
      }
      handler.pendingOffer = { type: "offer", sdp: description.sdp };
      return Promise.resolve();
    };
    handler.getLocalSessionDescription = () => (handler.pendingOffer ? Promise.resolve(handler.pendingOffer) : getLocal());
  }
  // An offer kept aside gathers nothing: there is nothing to wait for.
  if (waitForIce) handler.waitForIceGatheringComplete = (...args) => (handler.pendingOffer ? Promise.resolve() : waitForIce(...args));
  handler.setRemoteSessionDescription = (description) => {
    const pc = handler.peerConnection;
    const offer = handler.pendingOffer;
    if (offer && pc) {
      handler.pendingOffer = null;
      return pc.setLocalDescription(offer).then(() => pc.setRemoteDescription({ type: "answer", sdp: description.sdp }));
    }
    if (pc?.signalingState === "have-remote-pranswer") return pc.setRemoteDescription({ type: "answer", sdp: description.sdp });
    return setRemote ? setRemote(description) : Promise.reject(new Error("The call has no media."));
  };
  handler.rollbackDescription = () => takeBackOffer(handler);
  trackIce(handler.peerConnection);
  return handler;
}

/**
 * Takes back an offer that found no answer (a refused or failed re-INVITE), kept aside or set, so the call is
 * stable again and the next offer can be made.
 */
export function takeBackOffer(handler) {
  if (!handler) return Promise.resolve();
  handler.pendingOffer = null;
  const pc = handler.peerConnection;
  if (pc?.signalingState !== "have-local-offer" || typeof pc.setLocalDescription !== "function") return Promise.resolve();
  return pc.setLocalDescription({ type: "rollback" });
}

/**
 * How long after our answer the far end's own candidates are given to a renewed connection (see `lateCandidates`):
 * time for the answer to reach the far end through the PBX.
 */
export const LATE_CANDIDATES_MS = 1000;

/**
 * A renewal asks the far end for its offer (a re-INVITE without one), so that our fresh connection answers and is
 * the DTLS client: its handshake is then the first data on the new path, which is what moves a far end's ICE there
 * (a browser that does not control ICE sends on the path that last carried data, and keeps the old one until it
 * has gone quiet, seconds later). A connectivity check of ours that reaches the far end before our answer leaves
 * its new path unchecked until then too, so the far end's candidates are kept from the fresh connection while our
 * answer is on its way: its own checks find us first. They are added after `LATE_CANDIDATES_MS` for the paths only
 * our checks open (a relay's permission). An ICE-lite far end never checks: its candidates are used at once.
 * `modifier` goes with the renewal's descriptions (it changes only the far end's offer); `addTo(pc)` once answered.
 */
export function lateCandidates() {
  let held = [];
  return {
    modifier(description) {
      if (description?.type !== "offer" || /^a=ice-lite\r?$/m.test(description.sdp)) return Promise.resolve(description);
      held = [];
      const sections = description.sdp.split(/(?=^m=)/m);
      const kept = sections.map((section, index) => {
        if (!section.startsWith("m=")) return section;
        const mid = /^a=mid:(\S+)/m.exec(section)?.[1] ?? null;
        return section.replace(/^a=(candidate:.*|end-of-candidates)\r?\n/gm, (line, attribute) => {
          if (attribute.startsWith("candidate:")) held.push({ candidate: attribute, sdpMid: mid, sdpMLineIndex: index - 1 });
          return "";
        });
      });
      return Promise.resolve({ type: description.type, sdp: kept.join("") });
    },
    addTo(pc, delayMs = LATE_CANDIDATES_MS) {
      const candidates = held;
      held = [];
      if (!candidates.length || typeof pc?.addIceCandidate !== "function") return;
      setTimeout(() => {
        if (pc.signalingState === "closed") return;
        for (const c of candidates) pc.addIceCandidate(c).catch(() => {});
      }, delayMs);
    },
  };
}

const ICE_UP = new Set(["connected", "completed"]);
// Since when each connection's ICE has been up (connected or completed), while it is.
const iceUpSince = new WeakMap();

function trackIce(pc) {
  if (typeof pc?.addEventListener !== "function") return;
  pc.addEventListener("iceconnectionstatechange", () => {
    if (!ICE_UP.has(pc.iceConnectionState)) iceUpSince.delete(pc);
    else if (!iceUpSince.has(pc)) iceUpSince.set(pc, Date.now());
  });
}

/**
 * A connection whose ICE has been up this long without its secure (DTLS) association gets fresh media: another
 * branch of a forked call can reach our DTLS before its 183 reaches us, and the association with the branch that
 * answers then never comes. ICE up before the answer counts, so such a call is renewed as soon as it is answered.
 */
export const SECURE_GRACE_MS = 1000;
/**
 * A renewed connection's association comes up once the far end sends on the new path. A far end that met our checks
 * before our answer does so only when its old path has gone quiet (about 4 s); our handshake's retransmissions
 * (about 1.5, 3 and 6 s after it starts) then meet it. A renewed connection gets this long (twice as long after each
 * further renewal): a renewal sooner would start the handshake over.
 */
export const RENEWED_GRACE_MS = 8000;
/** A connection that has carried media and lost its ICE this long (the browser calls it disconnected) is restarted. */
export const DISCONNECTED_GRACE_MS = 3000;
/** A connection that has never come up this long after the call took it gets fresh media (or, past the bound, a restart). */
export const COME_UP_MS = 10000;
/** Waits before each further restart of a connection that has not come up again since the last one; the last repeats. */
export const RESTART_BACKOFF_MS = [0, 1000, 2000];
/** A restarted connection that neither comes up nor fails this long is restarted again. */
export const RESTART_STALL_MS = 30000;
/** At most this many fresh connections for a call whose media never came up. */
export const MAX_RENEWALS = 3;
/**
 * Media down this long is recovered with fresh connections instead of ICE restarts. A connection left without a
 * path long enough no longer comes up after a restart, even with the network back (both ends keep checking one
 * candidate pair that never answers): restarts every ~15 s carry it through a minute, not through two, and a
 * first restart after 45 s without one already fails. A fresh connection comes up at once.
 */
export const RENEW_AFTER_DOWN_MS = 50000;
/**
 * A recovery the far end refused (or that failed) is tried again after this wait, doubled for each further refusal
 * in a row; after `MAX_REFUSALS` the far end is taken to be unable and no more are asked of it (the connection may
 * still heal by itself until `MEDIA_DOWN_LIMIT_MS`).
 */
export const REFUSED_WAIT_MS = 2000;
export const MAX_REFUSALS = 3;
/**
 * A call whose connection has been down this long (ICE or its secure association not connected, across every
 * restart and renewal) is ended: a call never stays up without audio. Two minutes without a network still come back.
 */
export const MEDIA_DOWN_LIMIT_MS = 150000;

/**
 * What a connection needs, from its states and its history: null while it carries media or may still come up by
 * itself; else {how: "restart" (ICE restart: new ICE credentials, the same secure association) or "renew" (a fresh
 * connection with an association of its own), at: when to do it}.
 * @param {{connection: string, ice: string, secureOnce: boolean, carried: boolean, iceUpAt: number|null,
 *   disconnectedAt: number|null, downSince: number|null, since: number, restarts: number, renewals: number,
 *   now: number}} s  secureOnce: it has carried media; carried: some connection of the call has; downSince: the
 *   call's media has been down since then; since: this connection has been without media since then (taken by the
 *   call, last recovered, or lost).
 */
export function mediaNeed(s) {
  if (s.connection === "connected" || s.connection === "closed") return null;
  const failed = s.connection === "failed" || s.ice === "failed";
  // Restarts follow one another with a back-off, counted from the last one (or from the loss).
  const backoff = s.since + RESTART_BACKOFF_MS[Math.min(s.restarts, RESTART_BACKOFF_MS.length - 1)];
  if (s.secureOnce) {
    // It carried media: ICE lost its path, the association still holds. After a restart the browser keeps checking
    // the new credentials until they fail (about 15 s without an answer), and the network's return is met there.
    // Once the media has been down too long for a restart to help, the connection is replaced instead.
    const how = s.downSince !== null && s.now - s.downSince >= RENEW_AFTER_DOWN_MS ? "renew" : "restart";
    if (failed) return { how, at: backoff };
    if (s.ice === "disconnected" && s.restarts === 0) return { how, at: (s.disconnectedAt ?? s.now) + DISCONNECTED_GRACE_MS };
    return { how, at: Math.max(s.since + RESTART_STALL_MS, backoff) };
  }
  // It never carried media: a fresh connection sets up an association of its own (every renewal starts the far
  // end's handshake again, so each is given its time). For a call that never had media, past their bound only a
  // failed path is restarted and an association still coming up is left to the two ends' own retransmissions;
  // after an outage, fresh connections follow one another until one comes up or the call's limit ends it.
  if (!s.carried && s.renewals >= MAX_RENEWALS) return failed ? { how: "restart", at: backoff } : null;
  if (failed) return { how: "renew", at: s.now };
  const grace = s.renewals ? RENEWED_GRACE_MS * 2 ** (s.renewals - 1) : SECURE_GRACE_MS;
  if (ICE_UP.has(s.ice)) return { how: "renew", at: (s.iceUpAt ?? s.now) + grace };
  return { how: "renew", at: Math.max(s.since + COME_UP_MS, s.now) };
}

/**
 * Keeps a call's media carrying audio for as long as the call is up: it watches whichever connection the call uses
 * now (its first, a renewed one, each in turn), and when one loses its path or never comes up asks the call to
 * recover it, one recovery at a time. `recover(how)` resolves true once the far end accepted the change, false
 * when it was given up; it rejects when the far end refused it. A call whose media stays down past `downLimitMs`
 * is ended through `end()`, whatever its recoveries are doing.
 */
export class MediaWatch {
  /**
   * @param {{connection: () => RTCPeerConnection|null, recover: (how: "restart"|"renew") => Promise<boolean>,
   *   end: () => void}} call
   */
  constructor(call, { downLimitMs = MEDIA_DOWN_LIMIT_MS } = {}) {
    this.call = call;
    this.downLimitMs = downLimitMs;
    this.pc = null;
    this.timer = null;
    // Since when the call's media has been down (null while up), and the wait that ends the call at the limit.
    this.downSince = null;
    this.downTimer = null;
    this.busy = false;
    this.stopped = false;
    this.restarts = 0;
    this.renewals = 0;
    this.refusals = 0;
    // Some connection of the call has carried media.
    this.carried = false;
    this.notBefore = 0;
    this.up = false;
    this.since = Date.now();
    this.disconnectedAt = null;
    this.secureOnce = new WeakSet();
    this.onChange = () => this.decide();
  }

  /** Watches the connection the call uses now (after the answer, and after every exchange that may replace it). */
  follow() {
    if (this.stopped) return;
    const pc = this.call.connection();
    if (pc !== this.pc) {
      this.unlisten();
      this.pc = pc;
      this.up = false;
      this.since = Date.now();
      this.disconnectedAt = null;
      if (typeof pc?.addEventListener === "function") {
        pc.addEventListener("connectionstatechange", this.onChange);
        pc.addEventListener("iceconnectionstatechange", this.onChange);
      }
    }
    this.decide();
  }

  stop() {
    this.stopped = true;
    this.unlisten();
    this.noteDown(false);
    this.pc = null;
  }

  /** Follows whether the media is down, and ends the call once it has been down for the limit. */
  noteDown(down, now = Date.now()) {
    if (!down) {
      this.downSince = null;
      clearTimeout(this.downTimer);
      this.downTimer = null;
      return;
    }
    this.downSince ??= now;
    if (now - this.downSince >= this.downLimitMs) {
      this.stop();
      this.call.end();
      return;
    }
    if (this.downTimer === null) {
      const at = this.downSince + this.downLimitMs;
      this.downTimer = setTimeout(() => { this.downTimer = null; this.decide(at); }, at - now);
    }
  }

  unlisten() {
    clearTimeout(this.timer);
    this.timer = null;
    this.pc?.removeEventListener?.("connectionstatechange", this.onChange);
    this.pc?.removeEventListener?.("iceconnectionstatechange", this.onChange);
  }

  /** Judges the connection now, or at `at` when a wait for that time has ended (a timer may fire a little early). */
  decide(at = 0) {
    const pc = this.pc;
    if (this.stopped || !pc || !("connectionState" in pc)) return;
    const now = Math.max(Date.now(), at);
    if (pc.connectionState === "connected") {
      this.secureOnce.add(pc);
      this.carried = true;
      this.renewals = 0;
      this.restarts = 0;
      this.refusals = 0;
      this.notBefore = 0;
      this.up = true;
    } else if (this.up) {
      this.up = false;
      this.since = now;
    }
    if (pc.iceConnectionState !== "disconnected") this.disconnectedAt = null;
    else this.disconnectedAt ??= now;
    this.noteDown(pc.connectionState !== "connected", now);
    if (this.stopped) return;
    // ICE up before the watch saw a change of it counts from the first sight.
    if (ICE_UP.has(pc.iceConnectionState) && !iceUpSince.has(pc)) iceUpSince.set(pc, now);
    clearTimeout(this.timer);
    this.timer = null;
    if (this.busy || this.refusals >= MAX_REFUSALS) return;
    const need = mediaNeed({
      connection: pc.connectionState, ice: pc.iceConnectionState, secureOnce: this.secureOnce.has(pc),
      carried: this.carried, iceUpAt: iceUpSince.get(pc) ?? null, disconnectedAt: this.disconnectedAt,
      downSince: this.downSince, since: this.since,
      restarts: this.restarts, renewals: this.renewals, now,
    });
    if (!need) return;
    const when = Math.max(need.at, this.notBefore);
    if (when > now) {
      this.timer = setTimeout(() => { this.timer = null; this.decide(when); }, when - now);
      return;
    }
    this.run(need.how);
  }

  async run(how) {
    this.busy = true;
    if (how === "restart") this.restarts++;
    else this.renewals++;
    try {
      // A restart accepted resets nothing: the connection's own states tell whether it came up.
      await this.call.recover(how);
    } catch {
      this.refusals++;
      this.notBefore = Date.now() + REFUSED_WAIT_MS * 2 ** (this.refusals - 1);
    } finally {
      this.busy = false;
      // A connection restarted, or taken over by a renewal, is judged from now.
      this.since = Date.now();
      this.follow();
    }
  }
}
