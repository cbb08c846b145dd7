// A stand-in for the SIP.js library for Phone unit tests: agents, registrations and sessions that the test
// drives by hand (open or fail a socket, register or refuse, ring, answer, end), recording what the phone sends.
import { UserAgent as RealUserAgent } from "../../web/vendor/sip.min.js";

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

class Emitter {
  constructor() { this.listeners = []; }
  addListener(fn) { this.listeners.push(fn); }
  removeListener(fn) { this.listeners = this.listeners.filter((f) => f !== fn); }
  emit(value) { for (const fn of [...this.listeners]) fn(value); }
}

export const RegistererState = { Initial: "Initial", Registered: "Registered", Unregistered: "Unregistered", Terminated: "Terminated" };
export const SessionState = {
  Initial: "Initial", Establishing: "Establishing", Established: "Established", Terminating: "Terminating", Terminated: "Terminated",
};

/**
 * A fake peer connection with one audio transceiver: its sender (the DTMF sender optional, `replaceTrack`
 * recorded) and receiver, the signalling state, the last completed descriptions and the remote descriptions set.
 */
export function fakePeerConnection({ canInsertDTMF = true } = {}) {
  const dtmf = {
    canInsertDTMF,
    toneBuffer: "",
    inserted: [],
    insertDTMF(tones, duration, gap) { this.inserted.push([tones, duration, gap]); this.toneBuffer = tones; },
  };
  const mic = { kind: "audio", enabled: true, readyState: "live", stop() { this.readyState = "ended"; } };
  const sender = { track: mic, dtmf, replaceTrack(t) { this.track = t; return Promise.resolve(); } };
  const receiver = { track: { kind: "audio", id: "remote" } };
  const transceiver = { direction: "sendrecv", sender, receiver };
  return {
    mic,
    sender,
    transceiver,
    signalingState: "stable",
    currentLocalDescription: null,
    currentRemoteDescription: null,
    remoteSet: [],
    added: [],
    addIceCandidate(c) {
      this.added.push(c);
      return Promise.resolve();
    },
    getSenders: () => [sender],
    getReceivers: () => [receiver],
    getTransceivers: () => [transceiver],
    localSet: [],
    setLocalDescription(d) {
      this.localSet.push(d);
      if (d.type === "rollback") this.signalingState = "stable";
      return Promise.resolve();
    },
    setRemoteDescription(d) {
      this.remoteSet.push(d);
      if (d.type === "pranswer") this.signalingState = "have-remote-pranswer";
      return Promise.resolve();
    },
  };
}

/** The session description handler of a fake session: its peer connection and the microphone stream. */
function fakeHandler() {
  const peerConnection = fakePeerConnection();
  return {
    peerConnection,
    localMediaStream: { getAudioTracks: () => [peerConnection.mic] },
    // Like the library: only an offer in the stable state or an answer to our own offer.
    setRemoteSessionDescription({ sdp }) {
      const pc = this.peerConnection;
      if (pc.signalingState !== "stable" && pc.signalingState !== "have-local-offer") {
        return Promise.reject(new Error(`Invalid signaling state ${pc.signalingState}`));
      }
      return pc.setRemoteDescription({ type: pc.signalingState === "stable" ? "offer" : "answer", sdp });
    },
  };
}

/**
 * @param {{auto?: boolean}} [opts] auto: sockets open and REGISTERs succeed on their own (in a microtask)
 */
export function fakeSip({ auto = true } = {}) {
  const lib = {
    RegistererState,
    SessionState,
    auto,
    /** Every agent made, oldest first. */
    agents: [],
    /** When set, `start()` of new agents rejects with this error (auto mode). */
    startError: null,
    /** When set, REGISTERs end Unregistered (the PBX refused them). */
    refuseRegister: false,
    /** When true, `ua.stop()` never settles (a frozen PBX). */
    hangStop: false,
    get last() { return lib.agents[lib.agents.length - 1]; },
  };

  class Session {
    constructor(ua) {
      this.ua = ua;
      this.state = SessionState.Initial;
      this.stateChange = new Emitter();
      this.sent = [];
      this.sessionDescriptionHandler = fakeHandler();
      this.reinvite = null;
    }
    to(state) { this.state = state; this.stateChange.emit(state); }
    bye() { this.sent.push("BYE"); return Promise.resolve(); }
    invite(options) {
      this.sent.push("re-INVITE");
      this.reinvite = options;
      // Like the library: kept for answering the far end's re-INVITEs too.
      this.sessionDescriptionHandlerModifiersReInvite = options.sessionDescriptionHandlerModifiers;
      this.sessionDescriptionHandlerOptionsReInvite = options.sessionDescriptionHandlerOptions;
      return Promise.resolve();
    }
    info(options) { this.sent.push("INFO"); this.infoOptions = options; return Promise.resolve(); }
  }

  class Inviter extends Session {
    constructor(ua, target, options) {
      super(ua);
      this.target = target;
      this.options = options;
      ua.sessions.push(this);
    }
    invite(options) {
      if (this.state !== SessionState.Initial) return super.invite(options);
      this.sent.push("INVITE");
      this.inviteOptions = options;
      this.to(SessionState.Establishing);
      return Promise.resolve();
    }
    cancel() { this.sent.push("CANCEL"); return Promise.resolve(); }
  }

  class Invitation extends Session {
    constructor(ua, user, displayName) {
      super(ua);
      this.remoteIdentity = { uri: { user }, displayName };
      this.accepts = 0;
    }
    accept(options) {
      this.accepts++;
      this.acceptOptions = options;
      this.to(SessionState.Establishing);
      return Promise.resolve();
    }
    reject(options) { this.sent.push(String(options?.statusCode)); return Promise.resolve(); }
  }

  class Registerer {
    constructor(ua, options) {
      this.ua = ua;
      this.options = options;
      this.state = RegistererState.Initial;
      this.stateChange = new Emitter();
      this.unregisters = 0;
      ua.registerer = this;
    }
    to(state) { this.state = state; this.stateChange.emit(state); }
    register() {
      if (lib.auto) {
        queueMicrotask(() => this.to(lib.refuseRegister ? RegistererState.Unregistered : RegistererState.Registered));
      }
      return this.ua.registerResult?.promise ?? Promise.resolve();
    }
    unregister() {
      this.unregisters++;
      if (this.ua.unregisterThrows) throw new Error("REGISTER request already in progress");
      return Promise.resolve();
    }
  }

  class UserAgent {
    static makeURI(text) { return RealUserAgent.makeURI(text); }
    constructor(options) {
      this.options = options;
      this.delegate = options.delegate;
      this.connected = false;
      this.stops = 0;
      this.sessions = [];
      this.registerer = null;
      this.opening = deferred();
      this.transport = { disposed: 0, dispose: () => { this.transport.disposed++; return new Promise(() => {}); } };
      lib.agents.push(this);
    }
    start() {
      if (lib.auto) {
        if (lib.startError) this.fail(lib.startError);
        else this.open();
      }
      return this.opening.promise;
    }
    /** The socket opens. */
    open() { this.connected = true; this.opening.resolve(); }
    /** The socket cannot be opened. */
    fail(error = new Error("WebSocket closed")) { this.opening.reject(error); }
    isConnected() { return this.connected; }
    stop() {
      this.stops++;
      if (lib.hangStop) return new Promise(() => {});
      const was = this.connected;
      this.connected = false;
      // The library reports its own close of a connected socket as a disconnect as well.
      if (was) this.delegate.onDisconnect?.();
      return Promise.resolve();
    }
    /** The socket is lost without the phone causing it. */
    lose() { this.connected = false; this.delegate.onDisconnect?.(new Error("WebSocket closed (code: 1006)")); }
    /** An INVITE arrives (after the library's 180). */
    ring(user = "1002", displayName = "Ann Example") {
      const inv = new Invitation(this, user, displayName);
      this.sessions.push(inv);
      this.delegate.onInvite?.(inv);
      return inv;
    }
  }

  Object.assign(lib, { UserAgent, Registerer, Inviter, Invitation });
  return lib;
}
