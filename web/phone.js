// Softphone engine: keeps the agent's extension registered over a secure WebSocket and carries one audio call.
import * as SIP from "./vendor/sip.min.js";
import {
  MEDIA_DOWN_LIMIT_MS, MediaWatch, adaptHandler, farEndHoldsAfter, lateCandidates, offerDirection, setOfferDirection, takeBackOffer,
} from "./call-media.js";

/** Longest wait for ICE candidates before an offer or answer goes out (the library waits 5 s). */
export const ICE_GATHERING_TIMEOUT_MS = 500;
/** Address discovery only; no TURN server is configured. */
export const ICE_SERVERS = [{ urls: "stun:stun.l.google.com:19302" }];

// Last fallback for the SIP domain when the WebSocket address cannot be read.
const SIP_HOST = "sip.brevlo.example";
// How many ended calls' dialogs are kept to acknowledge their late answers.
const PAST_DIALOGS = 4;
// A frozen PBX can hold `ua.stop()` for minutes (REGISTER and BYE time-outs, then the socket close).
const UA_STOP_GRACE_MS = 2000;
const RETRY_FIRST_MS = 2000;
const RETRY_NUDGE_MS = 500;
const RETRY_MAX_MS = 30000;
const AUDIO_ONLY = { sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } } };
/**
 * Re-INVITE options for a call held (or not) by us, with new ICE credentials when `iceRestart`; no rewriting of
 * descriptions, ours or the far end's.
 */
const holdOptions = (hold, { iceRestart = false } = {}) => ({
  sessionDescriptionHandlerOptions: {
    ...AUDIO_ONLY.sessionDescriptionHandlerOptions, hold, ...(iceRestart ? { offerOptions: { iceRestart: true } } : {}),
  },
  sessionDescriptionHandlerModifiers: [],
});

const OLD_PBX = "Your workspace still uses the old phone system. Use the web app for calls for now.";
const NOT_SET_UP = "Your extension is not set up yet. Ask your admin.";
const BAD_SETTINGS = "Your extension settings are not valid. Ask your admin.";
const BUSY = "You are already on a call.";
const NOT_CONNECTED = "Not connected to the phone system yet.";
const BAD_NUMBER = "That number is not valid.";
const NO_MIC = "Brevlo needs your microphone for calls. Allow it in your system settings and try again.";

/**
 * How long our offer waits before it is tried again after a 491 (RFC 3261 section 14.1): a random time in steps of
 * 10 ms, 2.1 to 4 s when we made the call (and so its Call-ID), 0 to 2 s when the far end did.
 */
export function glareDelayMs(ownsCallId, random = Math.random) {
  const [low, high] = ownsCallId ? [210, 400] : [0, 200];
  return 10 * (low + Math.min(high - low, Math.floor(random() * (high - low + 1))));
}

// How often, and how long at most, a hold change waits for an offer/answer exchange under way to finish: the far
// end's re-INVITE lasts until its ACK, which a lost ACK delays up to the 2xx's 32 s of retransmissions.
const EXCHANGE_POLL_MS = 50;
const EXCHANGE_WAIT_MS = 34000;

/** A display name as sent in a quoted string still holds its escapes: backslash and the next character is that character. */
export function unescapeDisplayName(name) {
  return String(name ?? "").replace(/\\([\s\S])/g, "$1");
}

function swallow(fn) {
  try {
    const p = fn();
    if (p && typeof p.catch === "function") p.catch(() => {});
  } catch { /* ignored by design */ }
}

function makeAudio() {
  if (typeof document === "undefined") return null;
  const audio = document.createElement("audio");
  audio.autoplay = true;
  return audio;
}

export class Phone extends EventTarget {
  /**
   * @param {{iceServers?: RTCIceServer[], lib?: object, getUserMedia?: (c: MediaStreamConstraints) => Promise<MediaStream>,
   *   mediaDownLimitMs?: number}} [opts]
   *   iceServers, lib (a stand-in for SIP.js), getUserMedia and mediaDownLimitMs exist for tests; the page passes nothing.
   */
  constructor(opts = {}) {
    super();
    this.lib = opts.lib ?? SIP;
    this.iceServers = opts.iceServers ?? ICE_SERVERS;
    this.mediaDownLimitMs = opts.mediaDownLimitMs ?? MEDIA_DOWN_LIMIT_MS;
    this.getUserMedia = opts.getUserMedia ?? ((c) => navigator.mediaDevices.getUserMedia(c));
    this.ua = null;
    this.registerer = null;
    this.session = null;
    this.incoming = false;
    this.muted = false;
    this.held = false;
    this.remoteAudio = makeAudio();
    this.stopping = false;
    this.suspended = false;
    this.retry = null;
    this.retryDelay = RETRY_FIRST_MS;
    // Every connect and tear-down takes a new generation; an attempt that is overtaken installs nothing.
    this.generation = 0;
    this.answering = null;
    // The hold asked for by the re-INVITE under way, or null.
    this.holdPending = null;
    // Hold changes of the call run one after another; this is the last one asked for.
    this.holdQueue = null;
    // The call whose own offer is being made: a re-INVITE of the far end meanwhile is answered 491.
    this.offering = null;
    // The far end holds the call by its own offer (or its answer to our two-way offer).
    this.farHeld = false;
    // The branch (To tag) whose early media plays; the first that sent a session description.
    this.earlyBranch = null;
    // The hold last asked for by setHeld: a change met by 491 is tried again only while it is still wanted.
    this.wantHeld = false;
    // A wait before a retry after 491 ({check}): ended early once the change is no longer wanted.
    this.retryWait = null;
    // The watch that keeps the call's media carrying audio, and the handler a renewal keeps until it is accepted.
    this.watch = null;
    this.asideHandler = null;
    this.dropped = new WeakSet();
    // The dialogs of the last calls, kept for a final response that reaches us after their end.
    this.pastDialogs = [];
    // Microphone tracks taken for each call's media handler, stopped when that call ends.
    this.captured = new WeakMap();
    this.released = new WeakSet();
  }

  /** "off" without an agent; "registered" only while registered and still connected. */
  get state() {
    if (!this.ua) return "off";
    const registered = this.registerer?.state === this.lib.RegistererState.Registered;
    return registered && this.ua.isConnected() ? "registered" : "connecting";
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  async start(cfg) {
    if (cfg?.pbxType && cfg.pbxType !== "ASTERISK_ARI") throw new Error(OLD_PBX);
    if (!cfg?.wsUrl || !cfg.username || !cfg.password) throw new Error(NOT_SET_UP);
    this.cfg = cfg;
    this.stopping = false;
    await this.connect();
  }

  domain() {
    const { sipDomain, wsUrl } = this.cfg;
    if (sipDomain) return sipDomain;
    try {
      return new URL(String(wsUrl).replace(/^ws/, "http")).hostname || SIP_HOST;
    } catch {
      return SIP_HOST;
    }
  }

  current(gen) {
    return gen === this.generation && !this.stopping && !this.suspended;
  }

  /** Makes, starts and registers a new agent. Rejects only while it is still the current attempt. */
  async connect() {
    const gen = ++this.generation;
    const cfg = this.cfg;
    const lib = this.lib;
    const uri = lib.UserAgent.makeURI(`sip:${cfg.username}@${this.domain()}`);
    if (!uri) throw new Error(BAD_SETTINGS);
    const ua = new lib.UserAgent({
      uri,
      transportOptions: { server: cfg.wsUrl, keepAliveInterval: 25, traceSip: false },
      authorizationUsername: cfg.username,
      authorizationPassword: cfg.password,
      displayName: cfg.extension || cfg.username,
      userAgentString: "Brevlo-App/0.1",
      logLevel: "warn",
      sessionDescriptionHandlerFactoryOptions: {
        peerConnectionConfiguration: { iceServers: this.iceServers },
        iceGatheringTimeout: ICE_GATHERING_TIMEOUT_MS,
      },
      ...this.handlerFactoryOption(),
      delegate: {
        onInvite: (invitation) => this.onInvite(ua, invitation),
        onDisconnect: (error) => this.onDisconnect(ua, error),
      },
    });
    this.ua = ua;
    this.registerer = null;
    this.acknowledgeStrayAnswers(ua);
    try {
      await ua.start();
    } catch (error) {
      if (this.current(gen)) throw error; // `ua` keeps the failed agent: the phone reads "connecting"
      await this.dropAgent(ua, null);
      return;
    }
    if (!this.current(gen)) {
      await this.dropAgent(ua, null);
      return;
    }
    const registerer = new lib.Registerer(ua, { expires: 300 });
    this.registerer = registerer;
    registerer.stateChange.addListener((s) => {
      if (ua !== this.ua) return;
      if (s === lib.RegistererState.Registered) {
        this.retryDelay = RETRY_FIRST_MS;
        // A reconnect asked for while this agent was still connecting (a nudge or resume) is moot now: it
        // would tear down a working registration, and a call with it, without a word.
        if (ua.isConnected()) {
          clearTimeout(this.retry);
          this.retry = null;
        }
        this.emit("state", this.state);
      } else {
        this.emit("state", "connecting");
      }
    });
    try {
      await registerer.register();
    } catch (error) {
      if (this.current(gen)) throw error;
      await this.dropAgent(ua, registerer);
      return;
    }
    if (!this.current(gen) && ua === this.ua) {
      // Overtaken without a tear-down of this agent: never leave a stale agent installed.
      this.ua = null;
      this.registerer = null;
      await this.dropAgent(ua, registerer);
    }
  }

  /**
   * RFC 3261 has the UAC core acknowledge every 2xx to an INVITE. One that comes after its transaction has ended
   * (a re-INVITE that went unanswered until the network came back, whose call we have ended since, or a
   * retransmission after the transaction's wait) matches nothing in the library, which drops it, and the far end
   * would go on sending it with its exchange left open. An ACK for it is sent within its dialog; nothing else of it
   * is taken in: a call still up has applied it already (a retransmission), and a re-INVITE of ours that got no
   * answer in time has ended its call (see `reinvite`).
   */
  acknowledgeStrayAnswers(ua) {
    const core = ua.userAgentCore;
    const receive = core?.receiveResponseFromTransport;
    if (typeof receive !== "function") return;
    core.receiveResponseFromTransport = (message) => {
      const stray = message?.method === "INVITE" && message.statusCode >= 200 && message.statusCode < 300 &&
        !core.userAgentClients?.has(message.viaBranch + message.method);
      const dialog = stray ? this.dialogOf(message) : null;
      if (!dialog) return receive.call(core, message);
      swallow(() => {
        const ack = dialog.createOutgoingRequestMessage("ACK", { cseq: message.cseq });
        ack.setViaHeader(`z9hG4bK${Math.floor(Math.random() * 1e10)}`, ua.transport.protocol);
        return ua.transport.send(ack.toString());
      });
    };
  }

  /** The dialog of our call, or of one of the last calls, that a response belongs to. */
  dialogOf(message) {
    const dialogs = [this.session?.dialog, ...this.pastDialogs];
    return dialogs.find((d) => d && d.callId === message.callId && d.localTag === message.fromTag &&
      d.remoteTag === message.toTag) ?? null;
  }

  onDisconnect(ua, _error) {
    // Only a loss the phone did not cause counts: its own tear-downs detach the agent first.
    if (ua !== this.ua || this.stopping || this.suspended) return;
    this.emit("state", "connecting");
    this.scheduleReconnect();
  }

  scheduleReconnect() {
    if (this.stopping) return;
    clearTimeout(this.retry);
    this.retry = setTimeout(() => {
      this.retry = null;
      this.reconnect();
    }, this.retryDelay);
  }

  async reconnect() {
    const down = this.teardown();
    const gen = this.generation;
    await down;
    // A stop, suspend or later reconnect during the bounded tear-down owns the phone now.
    if (!this.current(gen)) return;
    try {
      await this.connect();
    } catch {
      if (this.stopping || this.suspended) return;
      this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
      this.scheduleReconnect();
    }
  }

  /** Detaches the agent (and a call it carries, with `ended`), then stops it within a bounded time. */
  async teardown() {
    const ua = this.ua;
    const registerer = this.registerer;
    this.generation++;
    this.ua = null;
    this.registerer = null;
    if (this.session) this.detach();
    if (ua) await this.dropAgent(ua, registerer);
  }

  async dropAgent(ua, registerer) {
    if (this.dropped.has(ua)) return;
    this.dropped.add(ua);
    if (registerer) swallow(() => registerer.unregister());
    let timer;
    const grace = new Promise((resolve) => { timer = setTimeout(resolve, UA_STOP_GRACE_MS); });
    const graceful = Promise.resolve().then(() => ua.stop()).catch(() => {});
    await Promise.race([graceful, grace]);
    clearTimeout(timer);
    // Do not wait for the socket's close handshake: a frozen server never answers it.
    swallow(() => ua.transport.dispose());
  }

  async stop() {
    this.stopping = true;
    this.suspended = false;
    clearTimeout(this.retry);
    this.retry = null;
    swallow(() => this.hangup());
    try {
      await this.teardown();
    } catch { /* stop never fails */ }
    this.emit("state", "off");
  }

  async suspend() {
    if (this.session || this.stopping || !this.cfg) return false;
    this.suspended = true;
    clearTimeout(this.retry);
    this.retry = null;
    // Reported once the agent is detached, not after its bounded stop: a stop or resume meanwhile owns the
    // phone by then, and a late "connecting" would follow their "off" or "registered".
    const down = this.teardown();
    this.emit("state", "connecting");
    await down;
    return true;
  }

  resume() {
    if (this.stopping || !this.cfg) return;
    if (this.suspended) {
      this.suspended = false;
      this.retryDelay = RETRY_NUDGE_MS;
      this.scheduleReconnect();
      return;
    }
    this.nudge();
  }

  nudge() {
    if (this.stopping || this.suspended || !this.cfg) return;
    if (this.state === "registered") return;
    this.retryDelay = RETRY_NUDGE_MS;
    this.scheduleReconnect();
  }

  onInvite(ua, invitation) {
    if (ua !== this.ua || this.session) {
      swallow(() => invitation.reject({ statusCode: 486 }));
      return;
    }
    this.attach(invitation, true);
    const identity = invitation.remoteIdentity;
    this.emit("incoming", { number: identity?.uri?.user ?? "", name: unescapeDisplayName(identity?.displayName) });
  }

  /**
   * The library's media handlers, made as its own are, with what the phone needs of them: every microphone
   * track they take is accounted to their call, and the offers of our own re-INVITEs reach the connection only
   * with their answers.
   */
  handlerFactoryOption() {
    const make = this.lib.Web?.defaultSessionDescriptionHandlerFactory;
    if (!make) return {};
    const base = make((constraints, handler) => this.capture(constraints, handler));
    return {
      sessionDescriptionHandlerFactory: (session, options) => {
        const handler = base(session, options);
        return adaptHandler(handler, () => this.offering === session);
      },
    };
  }

  /** Takes the microphone for a media handler; what a call that is over (or not ours) gets is stopped at once. */
  async capture(constraints, handler) {
    const stream = constraints?.audio || constraints?.video ? await this.getUserMedia(constraints) : new MediaStream();
    const tracks = stream.getTracks();
    const owner = this.session;
    if (this.released.has(handler) || !owner || owner.sessionDescriptionHandler !== handler) {
      for (const track of tracks) track.stop();
      throw new Error("The call ended.");
    }
    const taken = this.captured.get(handler) ?? new Set();
    for (const track of tracks) taken.add(track);
    this.captured.set(handler, taken);
    return stream;
  }

  /**
   * Stops every track the call took, wherever it is now: on a sender, kept aside while held, or still on its
   * way from a capture that ends after the call.
   */
  releaseMedia(handler) {
    if (!handler) return;
    this.released.add(handler);
    const tracks = new Set(this.captured.get(handler) ?? []);
    const stream = handler.localMediaStream;
    for (const track of stream?.getTracks?.() ?? stream?.getAudioTracks?.() ?? []) tracks.add(track);
    for (const sender of handler.peerConnection?.getSenders?.() ?? []) if (sender.track) tracks.add(sender.track);
    this.captured.delete(handler);
    for (const track of tracks) swallow(() => track.stop());
  }

  attach(session, incoming) {
    const S = this.lib.SessionState;
    this.session = session;
    this.incoming = incoming;
    this.muted = false;
    this.held = false;
    this.answering = null;
    this.holdPending = null;
    this.holdQueue = null;
    this.offering = null;
    this.farHeld = false;
    this.earlyBranch = null;
    this.wantHeld = false;
    this.asideHandler = null;
    session.stateChange.addListener((s) => {
      if (session !== this.session) return;
      if (s === S.Established) {
        this.noteFarEndHold();
        this.wireAudio();
        this.emit("established");
        this.watchMedia(session);
      } else if (s === S.Terminated) {
        this.detach();
      }
    });
    session.delegate = {
      ...session.delegate,
      onInvite: (_request, _response, statusCode) => {
        if (session === this.session && statusCode === 200) this.afterExchange();
      },
    };
    // While our own offer is being made, a crossing re-INVITE of the far end is answered as RFC 3261 asks
    // (491); the library does so itself only once our INVITE has gone out.
    const answerReinvite = session.onInviteRequest;
    if (typeof answerReinvite === "function") {
      session.onInviteRequest = (request) => {
        if (this.offering === session && session === this.session) {
          swallow(() => request.reject({ statusCode: 491 }));
          return undefined;
        }
        return answerReinvite.call(session, request);
      };
    }
  }

  detach() {
    const session = this.session;
    if (!session) return;
    if (session.dialog) this.pastDialogs = [session.dialog, ...this.pastDialogs].slice(0, PAST_DIALOGS);
    this.releaseMedia(session.sessionDescriptionHandler);
    this.releaseMedia(this.asideHandler);
    this.watch?.stop();
    this.watch = null;
    if (this.remoteAudio) this.remoteAudio.srcObject = null;
    this.session = null;
    this.answering = null;
    this.offering = null;
    this.retryWait?.check();
    this.emit("ended");
  }

  peerConnection() {
    return this.session?.sessionDescriptionHandler?.peerConnection ?? null;
  }

  wireAudio() {
    const pc = this.peerConnection();
    if (!pc || !this.remoteAudio) return;
    const tracks = pc.getReceivers().map((receiver) => receiver.track).filter(Boolean);
    const playing = this.remoteAudio.srcObject?.getTracks?.() ?? [];
    // Early media already plays these tracks: a new source at the answer would only restart playback.
    if (playing.length !== tracks.length || tracks.some((t) => !playing.includes(t))) {
      const stream = new MediaStream();
      for (const track of tracks) stream.addTrack(track);
      this.remoteAudio.srcObject = stream;
    }
    swallow(() => this.remoteAudio.play());
  }

  async micCheck() {
    let stream;
    try {
      stream = await this.getUserMedia({ audio: true, video: false });
    } catch {
      throw new Error(NO_MIC);
    }
    for (const track of stream?.getTracks?.() ?? []) track.stop();
  }

  async call(number) {
    if (this.session) throw new Error(BUSY);
    if (this.state !== "registered") throw new Error(NOT_CONNECTED);
    const target = this.lib.UserAgent.makeURI(`sip:${number}@${this.domain()}`);
    if (!target) throw new Error(BAD_NUMBER);
    await this.micCheck();
    // An INVITE may have arrived, or the connection gone, while the check waited for the user.
    if (this.session) throw new Error(BUSY);
    if (this.state !== "registered") throw new Error(NOT_CONNECTED);
    const inviter = new this.lib.Inviter(this.ua, target, AUDIO_ONLY);
    this.attach(inviter, false);
    this.emit("outgoing", { number });
    await inviter.invite({ requestDelegate: { onProgress: (response) => this.earlyMedia(inviter, response) } });
  }

  /**
   * Plays what the far end sends before it answers (ringback, announcements): a provisional response with a
   * session description is applied as a provisional answer. The call is not established by it. A forked call
   * plays the first branch that sent one: switching the media to another branch would drop the secure
   * association that branch already has with us, and a branch that answers later sets its own up afresh.
   */
  earlyMedia(inviter, response) {
    const message = response?.message;
    const type = String(message?.getHeader?.("Content-Type") ?? "").toLowerCase();
    if (inviter !== this.session || !message?.body || !type.startsWith("application/sdp")) return;
    const branch = message.toTag ?? null;
    if (this.earlyBranch !== null && branch !== this.earlyBranch) return;
    const handler = inviter.sessionDescriptionHandler;
    const pc = handler?.peerConnection;
    if (!pc || (pc.signalingState !== "have-local-offer" && pc.signalingState !== "have-remote-pranswer")) return;
    this.earlyBranch = branch;
    Promise.resolve()
      .then(() => {
        adaptHandler(handler, () => this.offering === inviter);
        return pc.setRemoteDescription({ type: "pranswer", sdp: message.body });
      })
      .then(() => {
        if (inviter === this.session && inviter.state === this.lib.SessionState.Establishing) this.wireAudio();
      })
      .catch(() => { /* no early media; the answer still sets up the call */ });
  }

  async answer() {
    const s = this.session;
    // Only an incoming call that nobody is answering yet: a second Answer must not touch the call.
    if (!s || !this.incoming || s.state !== this.lib.SessionState.Initial || this.answering === s) return;
    this.answering = s;
    try {
      await this.micCheck();
      if (this.session !== s || s.state !== this.lib.SessionState.Initial) return;
      await s.accept(AUDIO_ONLY);
    } catch (error) {
      if (this.answering === s) this.answering = null;
      throw error;
    }
  }

  hangup() {
    const s = this.session;
    if (!s) return;
    const S = this.lib.SessionState;
    switch (s.state) {
      case S.Initial:
      case S.Establishing:
        swallow(() => (this.incoming ? s.reject({ statusCode: 486 }) : s.cancel()));
        break;
      case S.Established:
        swallow(() => s.bye());
        break;
      default:
        break;
    }
  }

  setMuted(m) {
    const tracks = new Set();
    // The call's media, and the media a renewal still keeps until its re-INVITE is accepted.
    for (const handler of [this.session?.sessionDescriptionHandler, this.asideHandler]) {
      for (const sender of handler?.peerConnection?.getSenders?.() ?? []) if (sender.track) tracks.add(sender.track);
      const mic = handler?.localMediaStream?.getAudioTracks?.()[0];
      if (mic) tracks.add(mic); // held: the sender carries no track
    }
    for (const track of tracks) track.enabled = !m;
    this.muted = m;
  }

  /** The call's microphone track, kept by the library even while no sender carries it. */
  microphone() {
    return this.session?.sessionDescriptionHandler?.localMediaStream?.getAudioTracks?.()[0] ?? null;
  }

  /**
   * Keeps the media of an answered call carrying audio while the call is up (see MediaWatch). A forked call answered
   * by another branch than the one whose early media played gets fresh media at once: our media is still bound to
   * that branch's secure association, which the answering end cannot join.
   */
  watchMedia(s) {
    this.watch?.stop();
    const watch = new MediaWatch({
      connection: () => (this.session === s ? s.sessionDescriptionHandler?.peerConnection ?? null : null),
      recover: (how) => this.recoverMedia(s, how),
      end: () => { if (this.session === s) this.hangup(); },
    }, { downLimitMs: this.mediaDownLimitMs });
    this.watch = watch;
    const otherBranch = !this.incoming && this.earlyBranch !== null && s.dialog?.remoteTag !== this.earlyBranch;
    if (otherBranch) watch.run("renew");
    else watch.follow();
  }

  /**
   * Recovers the call's media after the hold changes asked for before: "restart" sends new ICE credentials (the
   * secure association stays), "renew" a fresh connection. Resolves true once the far end accepted, false when the
   * call ended or the change was given up; rejects when it was refused.
   */
  recoverMedia(s, how) {
    return this.queueChange(s, async () => {
      const attempt = how === "restart" ? () => this.restartOnce(s) : () => this.renewOnce(s);
      const done = await this.retryingOn491(s, attempt, () => this.session === s);
      if (!done || this.session !== s) return false;
      this.setMuted(this.muted);
      this.wireAudio();
      return true;
    });
  }

  /** One ICE restart: our offer with new ICE credentials, in the call's current hold. */
  async restartOnce(s) {
    try {
      await this.offerHold(s, this.held, { iceRestart: true });
    } finally {
      if (this.session === s) this.settleOffers(s);
    }
  }

  /** One re-INVITE of ours from the call's connection, stating hold `h` and the far end's hold as it stands. */
  offerHold(s, h, { iceRestart = false } = {}) {
    this.noteFarEndHold();
    setOfferDirection(this.peerConnection(), offerDirection(h, this.farHeld));
    return this.reinvite(s, holdOptions(h, { iceRestart }));
  }

  /**
   * One renewal attempt: a re-INVITE without an offer, answered from a fresh connection (new certificate, new ICE),
   * which sets up an association of its own with the end that answered, ours as its DTLS client (see
   * `lateCandidates`). The fresh handler takes the call's place while the re-INVITE is under way; the call keeps its
   * first connection until the re-INVITE is accepted, so a refusal leaves it as it was.
   */
  async renewOnce(s) {
    const kept = s.sessionDescriptionHandler;
    const fresh = s.sessionDescriptionHandlerFactory(s, s.userAgent.configuration.sessionDescriptionHandlerFactoryOptions ?? {});
    this.asideHandler = kept;
    s._sessionDescriptionHandler = fresh;
    const late = lateCandidates();
    let accepted = false;
    try {
      await this.reinvite(s, { ...holdOptions(this.held), withoutSdp: true, sessionDescriptionHandlerModifiers: [late.modifier] });
      accepted = true;
      late.addTo(fresh.peerConnection);
    } finally {
      const live = this.session === s;
      const keep = !live ? null : accepted ? fresh : kept;
      if (live) s._sessionDescriptionHandler = keep;
      if (this.asideHandler === kept) this.asideHandler = null;
      for (const handler of [kept, fresh]) {
        if (handler === keep) continue;
        this.releaseMedia(handler);
        swallow(() => handler.close());
      }
      if (live) this.settleOffers(s);
    }
  }

  /**
   * Nothing of the microphone reaches a held party: while held, or while a hold is being asked for, the audio
   * sender carries no track and sends no packets.
   */
  syncMicrophone() {
    const pc = this.peerConnection();
    if (!pc) return;
    const silent = this.held || this.holdPending === true;
    const mic = this.microphone();
    if (!silent && !mic) return;
    for (const sender of pc.getSenders()) {
      const want = silent ? null : mic;
      if (sender.track === want || (sender.track && sender.track.kind !== "audio")) continue;
      swallow(() => sender.replaceTrack(want));
    }
  }

  /**
   * Puts the call on hold (true) or takes it off. Changes run one at a time: one asked for while another is under
   * way waits for it, then does only what is still needed, so a second press of the same button sends nothing.
   * Resolves once the far end accepted, when nothing was needed, or when the call is over; rejects only when the
   * call is still up and did not reach the state asked for (a refusal, a failure, no answer), and then keeps
   * `held`, the call's media as before, and the next change possible.
   */
  setHeld(h) {
    const s = this.session;
    if (!s || s.state !== this.lib.SessionState.Established) return Promise.resolve();
    this.wantHeld = h;
    this.retryWait?.check();
    return this.queueChange(s, () => this.changeHold(s, h));
  }

  /**
   * Runs `change` of call `s` after the changes asked for before it, once no offer/answer exchange is under way;
   * nothing when the call is over by then.
   */
  queueChange(s, change) {
    const run = (this.holdQueue ?? Promise.resolve()).then(async () => {
      if (this.session === s) await this.exchangeSettled(s);
      return this.session === s ? change() : undefined;
    });
    this.holdQueue = run.catch(() => {});
    return run;
  }

  async changeHold(s, h) {
    if (this.held === h) return;
    this.holdPending = h;
    this.syncMicrophone();
    try {
      const done = await this.retryingOn491(s, () => this.offerHold(s, h), () => this.wantHeld === h);
      if (done && this.session === s) this.held = h;
    } catch (error) {
      if (this.session === s) throw error; // else the call is over: nothing left to change
    } finally {
      if (this.session === s) {
        this.holdPending = null;
        this.settleOffers(s);
      }
    }
  }

  /** After an exchange of ours: what the library offers or answers with later in the call, then `afterExchange`. */
  settleOffers(s) {
    const rest = holdOptions(this.held);
    s.sessionDescriptionHandlerOptionsReInvite = rest.sessionDescriptionHandlerOptions;
    s.sessionDescriptionHandlerModifiersReInvite = rest.sessionDescriptionHandlerModifiers;
    this.afterExchange();
  }

  /**
   * Runs `attempt` (one re-INVITE of ours); after a 491 runs it once more, after the RFC's delay and once no
   * exchange is under way, if the call is still up and `wanted()` still holds. Resolves true once an attempt was
   * accepted, false when the change was given up (the call ended, or it is no longer wanted); rejects on any
   * other refusal or failure, and on a second 491.
   */
  async retryingOn491(s, attempt, wanted) {
    try {
      await attempt();
      return true;
    } catch (error) {
      if (error?.statusCode !== 491 || this.session !== s) throw error;
    }
    await this.waitBeforeRetry(s, glareDelayMs(!this.incoming), wanted);
    if (this.session !== s || !wanted()) return false;
    await this.exchangeSettled(s);
    if (this.session !== s || !wanted()) return false;
    await attempt();
    return this.session === s;
  }

  /** Waits `ms`, or less once the call has ended or the change is no longer wanted. */
  waitBeforeRetry(s, ms, wanted) {
    return new Promise((resolve) => {
      const end = () => {
        clearTimeout(timer);
        if (this.retryWait === wait) this.retryWait = null;
        resolve();
      };
      const wait = { check: () => { if (this.session !== s || !wanted()) end(); } };
      const timer = setTimeout(end, ms);
      this.retryWait = wait;
    });
  }

  /** After an exchange, or one that failed: the far end's hold as it stands, our microphone, our next offer. */
  afterExchange() {
    this.noteFarEndHold();
    this.syncMicrophone();
    this.restOfferDirection();
  }

  /**
   * Waits until no offer/answer exchange of the call is under way (ours, or the far end's re-INVITE until its
   * ACK): RFC 3261 allows no new INVITE before then. Returns at once when the call ends; fails when the exchange
   * outlasts every retransmission.
   */
  async exchangeSettled(s) {
    const busy = () => {
      const pc = s.sessionDescriptionHandler?.peerConnection;
      const dialog = s.dialog;
      return Boolean(s.pendingReinvite || s.pendingReinviteAck || dialog?.reinviteUserAgentServer ||
        dialog?.reinviteUserAgentClient || (pc && pc.signalingState !== "stable" && pc.signalingState !== "closed"));
    };
    const deadline = Date.now() + EXCHANGE_WAIT_MS;
    while (this.session === s && busy()) {
      if (Date.now() > deadline) throw new Error("The call's media is still being changed.");
      await new Promise((resolve) => setTimeout(resolve, EXCHANGE_POLL_MS));
    }
  }

  /** Takes in what the last completed exchange says of the far end's own hold. */
  noteFarEndHold() {
    const pc = this.peerConnection();
    if (!pc) return;
    this.farHeld = farEndHoldsAfter(this.farHeld, pc.currentLocalDescription, pc.currentRemoteDescription);
  }

  /** Between exchanges: an offer the far end asks for states our own hold. */
  restOfferDirection() {
    setOfferDirection(this.peerConnection(), offerDirection(this.held, false));
  }

  /**
   * Sends a re-INVITE with our offer; resolves on its 2xx, rejects on a refusal, a failure to send or the end of
   * the call. Until it is over the call is ours to offer in (a crossing re-INVITE is answered 491, the offer stays
   * off the connection until its answer), and an offer that found no answer is taken back.
   */
  async reinvite(s, holdOpts) {
    this.offering = s;
    try {
      await this.sendReinvite(s, holdOpts);
    } catch (error) {
      if (this.session === s) await takeBackOffer(s.sessionDescriptionHandler).catch(() => {});
      // No response at all: the far end may have taken the change or not, so the two ends no longer know each
      // other's media. RFC 3261 (section 12.2.1.2) has the dialog ended then.
      if (error?.unanswered && this.session === s) this.hangup();
      throw error;
    } finally {
      if (this.offering === s) this.offering = null;
    }
  }

  sendReinvite(s, holdOpts) {
    const S = this.lib.SessionState;
    return new Promise((resolve, reject) => {
      const onState = (st) => { if (st === S.Terminated) reject(new Error("The call ended.")); };
      s.stateChange.addListener(onState);
      const done = (fn) => (arg) => { s.stateChange.removeListener?.(onState); fn(arg); };
      const options = {
        ...holdOpts,
        requestDelegate: {
          onAccept: done(() => resolve()),
          onReject: done((response) => {
            const statusCode = response?.message?.statusCode;
            // The library's own 408 when its transaction timed out carries no message of the far end.
            const unanswered = statusCode === 408 && !response?.message?.data;
            const text = unanswered ? "The far end did not answer the change." : `The far end refused the change (${statusCode ?? "no answer"}).`;
            reject(Object.assign(new Error(text), { statusCode, unanswered }));
          }),
        },
      };
      let sent;
      try {
        sent = s.invite(options);
      } catch (error) {
        done(reject)(error);
        return;
      }
      Promise.resolve(sent).catch(done(reject));
    });
  }

  dtmf(digit) {
    const s = this.session;
    if (!s || s.state !== this.lib.SessionState.Established) return;
    const key = String(digit);
    try {
      const sender = this.peerConnection()?.getSenders().find((x) => x.dtmf);
      const tones = sender?.dtmf;
      if (tones && tones.canInsertDTMF) {
        // insertDTMF replaces the queued tones: append, so quick keys are all played.
        tones.insertDTMF(tones.toneBuffer + key, 120, 70);
        return;
      }
      swallow(() => s.info({
        requestOptions: {
          body: { contentDisposition: "render", contentType: "application/dtmf-relay", content: `Signal=${key}\r\nDuration=120` },
          extraHeaders: ["Content-Disposition: render"],
        },
      }));
    } catch { /* nothing reaches the caller */ }
  }
}
