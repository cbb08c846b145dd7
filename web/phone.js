// Softphone engine: keeps the agent's extension registered over a secure WebSocket and carries one audio call.
import * as SIP from "./vendor/sip.min.js";

/** Longest wait for ICE candidates before an offer or answer goes out (the library waits 5 s). */
export const ICE_GATHERING_TIMEOUT_MS = 500;
/** Address discovery only; no TURN server is configured. */
export const ICE_SERVERS = [{ urls: "stun:stun.l.google.com:19302" }];

// Last fallback for the SIP domain when the WebSocket address cannot be read.
const SIP_HOST = "sip.brevlo.example";
// A frozen PBX can hold `ua.stop()` for minutes (REGISTER and BYE time-outs, then the socket close).
const UA_STOP_GRACE_MS = 2000;
const RETRY_FIRST_MS = 2000;
const RETRY_NUDGE_MS = 500;
const RETRY_MAX_MS = 30000;
const AUDIO_ONLY = { sessionDescriptionHandlerOptions: { constraints: { audio: true, video: false } } };

const OLD_PBX = "Your workspace still uses the old phone system. Use the web app for calls for now.";
const NOT_SET_UP = "Your extension is not set up yet. Ask your admin.";
const BAD_SETTINGS = "Your extension settings are not valid. Ask your admin.";
const BUSY = "You are already on a call.";
const NOT_CONNECTED = "Not connected to the phone system yet.";
const BAD_NUMBER = "That number is not valid.";
const NO_MIC = "Brevlo needs your microphone for calls. Allow it in your system settings and try again.";

/**
 * Puts a call on hold by rewriting the local offer: send-only where it sent and received, inactive where it
 * only received.
 */
export function holdModifier(description) {
  if (description && typeof description.sdp === "string") {
    description.sdp = description.sdp
      .replace(/^a=sendrecv\r\n/gm, "a=sendonly\r\n")
      .replace(/^a=recvonly\r\n/gm, "a=inactive\r\n");
  }
  return Promise.resolve(description);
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
   * @param {{iceServers?: RTCIceServer[], lib?: object, getUserMedia?: (c: MediaStreamConstraints) => Promise<MediaStream>}} [opts]
   *   iceServers, lib (a stand-in for SIP.js) and getUserMedia exist for tests; the page passes nothing.
   */
  constructor(opts = {}) {
    super();
    this.lib = opts.lib ?? SIP;
    this.iceServers = opts.iceServers ?? ICE_SERVERS;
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
    this.dropped = new WeakSet();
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
      delegate: {
        onInvite: (invitation) => this.onInvite(ua, invitation),
        onDisconnect: (error) => this.onDisconnect(ua, error),
      },
    });
    this.ua = ua;
    this.registerer = null;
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
    this.emit("incoming", { number: identity?.uri?.user ?? "", name: identity?.displayName || "" });
  }

  attach(session, incoming) {
    const S = this.lib.SessionState;
    this.session = session;
    this.incoming = incoming;
    this.muted = false;
    this.held = false;
    this.answering = null;
    session.stateChange.addListener((s) => {
      if (session !== this.session) return;
      if (s === S.Established) {
        this.wireAudio();
        this.emit("established");
      } else if (s === S.Terminated) {
        this.detach();
      }
    });
  }

  detach() {
    if (!this.session) return;
    if (this.remoteAudio) this.remoteAudio.srcObject = null;
    this.session = null;
    this.answering = null;
    this.emit("ended");
  }

  peerConnection() {
    return this.session?.sessionDescriptionHandler?.peerConnection ?? null;
  }

  wireAudio() {
    const pc = this.peerConnection();
    if (!pc || !this.remoteAudio) return;
    const stream = new MediaStream();
    for (const receiver of pc.getReceivers()) if (receiver.track) stream.addTrack(receiver.track);
    this.remoteAudio.srcObject = stream;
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
    await inviter.invite();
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
    const pc = this.peerConnection();
    if (pc) for (const sender of pc.getSenders()) if (sender.track) sender.track.enabled = !m;
    this.muted = m;
  }

  /** Resolves once the far end accepted the re-INVITE; a refusal or a lost call rejects and keeps `held`. */
  async setHeld(h) {
    const s = this.session;
    const S = this.lib.SessionState;
    if (!s || s.state !== S.Established) return;
    const modifiers = h ? [holdModifier] : [];
    try {
      await this.reinvite(s, modifiers);
    } catch (error) {
      // The library keeps the last re-INVITE's modifiers for answering the far end's re-INVITEs: after a
      // refusal they must match the hold state that still holds. A re-INVITE turned away before it went out
      // (one still pending) never installed ours, so the pending one's stay.
      if (s.sessionDescriptionHandlerModifiersReInvite === modifiers) {
        s.sessionDescriptionHandlerModifiersReInvite = this.held ? [holdModifier] : [];
      }
      throw error;
    }
    if (this.session === s) this.held = h;
  }

  reinvite(s, modifiers) {
    const S = this.lib.SessionState;
    return new Promise((resolve, reject) => {
      const onState = (st) => { if (st === S.Terminated) reject(new Error("The call ended.")); };
      s.stateChange.addListener(onState);
      const done = (fn) => (arg) => { s.stateChange.removeListener?.(onState); fn(arg); };
      const options = {
        sessionDescriptionHandlerModifiers: modifiers,
        requestDelegate: {
          onAccept: done(() => resolve()),
          onReject: done((response) => reject(new Error(`Hold refused (${response?.message?.statusCode ?? "no answer"}).`))),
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
