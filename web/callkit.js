// Call-screen bridge: mirrors the softphone's call on a phone platform's system call screen; inactive on the desktop.

const PLUGIN = "callkit";
const EVENTS = ["answer", "end", "mute", "hold", "dtmf", "incoming", "token", "background", "foreground"];

function bridge() {
  return typeof globalThis.hostBridge === "object" && globalThis.hostBridge ? globalThis.hostBridge : null;
}

function send(command, args) {
  const host = bridge();
  if (!host || typeof host.invoke !== "function") return Promise.reject(new Error(`plugin ${PLUGIN} not found`));
  try {
    return Promise.resolve(host.invoke(`plugin:${PLUGIN}|${command}`, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

function quietly(command, args) {
  send(command, args).catch(() => {});
}

export const callkit = {
  available: false,
  uuid: null,
  outgoing: false,
  answered: false,

  /** Finds the plugin and subscribes its events; resolves its state, or null where there is none. */
  async init(handlers) {
    const host = bridge();
    if (!host || typeof host.onPluginEvent !== "function") return null;
    let state;
    try {
      state = await send("state", {});
    } catch {
      return null; // "plugin callkit not found": every platform but the phone platform
    }
    this.available = true;
    const on = {
      answer: (d) => {
        if (this.uuid !== null && d?.uuid !== this.uuid) return;
        this.uuid = d?.uuid ?? null;
        this.answered = true;
        handlers.answer?.();
      },
      end: (d) => {
        if (this.uuid !== null && d?.uuid !== this.uuid) return;
        this.reset();
        handlers.end?.(d?.reason);
      },
      mute: (d) => { if (this.uuid !== null && d?.uuid === this.uuid) handlers.mute?.(d.muted); },
      hold: (d) => { if (this.uuid !== null && d?.uuid === this.uuid) handlers.hold?.(d.onHold); },
      dtmf: (d) => { if (this.uuid !== null && d?.uuid === this.uuid) handlers.dtmf?.(d.digits); },
      incoming: (call) => {
        this.uuid = call?.uuid ?? null;
        this.outgoing = false;
        this.answered = !!call?.answered;
        handlers.pushIncoming?.(call);
      },
      token: (d) => handlers.token?.(d?.token),
      background: () => handlers.background?.(),
      foreground: () => handlers.foreground?.(),
    };
    await Promise.allSettled(EVENTS.map((name) => {
      try {
        return Promise.resolve(host.onPluginEvent(PLUGIN, name, (payload) => on[name](payload)));
      } catch (error) {
        return Promise.reject(error);
      }
    }));
    const call = state?.call;
    if (call && !call.outgoing) {
      this.uuid = call.uuid ?? null;
      this.answered = !!call.answered;
      handlers.pushIncoming?.(call);
    }
    return state;
  },

  reset() {
    this.uuid = null;
    this.outgoing = false;
    this.answered = false;
  },

  /** Reports an INVITE; rejects when the system refuses the call. Resolves whether it was answered already. */
  async incoming(number, name) {
    const res = await send("report_incoming", { number, name });
    this.uuid = res?.uuid ?? null;
    this.outgoing = false;
    this.answered = this.answered || !!res?.answered;
    return { answered: this.answered };
  },

  async startOutgoing(number, name) {
    try {
      const res = await send("start_outgoing", { number, name });
      this.uuid = res?.uuid ?? null;
      this.outgoing = true;
    } catch { /* the call still works, without the system call screen */ }
  },

  connected() {
    if (this.uuid !== null && this.outgoing) quietly("connected", { uuid: this.uuid });
  },

  answer() {
    if (this.uuid === null) return Promise.reject(new Error("No call to answer."));
    return send("answer", { uuid: this.uuid });
  },

  end() {
    if (this.uuid === null) return Promise.resolve();
    return send("end_call", { uuid: this.uuid });
  },

  setMuted(muted) {
    return send("set_muted", { uuid: this.uuid, muted });
  },

  setHeld(onHold) {
    return send("set_held", { uuid: this.uuid, onHold });
  },

  ended(reason) {
    const uuid = this.uuid;
    this.reset();
    if (uuid !== null) quietly("report_ended", { uuid, reason: reason ?? "remote" });
  },

  backgroundDone() {
    quietly("background_done", {});
  },
};
