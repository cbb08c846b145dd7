// A fake host bridge for browser tests, installed with `context.addInitScript(fakeBridge, config)`.
// It runs inside the page: `invoke` answers from a route table, logs every call, can hold a route until the
// test releases it, and keeps the session vault in an in-page store. Tests steer it through `window.__bridge`.
//
// config: {
//   routes: { "GET /api/x": {status, body} | {seq: [{status, body}, ...]} | {reject: "text"}, "recording": {reject: "http 404"} | {wav: true} | {bytes: [..]}, ... },
//   session: SignInSession | string | null   (what session_load answers first)
//   version: "1.0.0", speaker: false, focusDocument: true|false (overrides document.hasFocus),
//   notifyAllowed: true, permission: "granted"
// }
// An api route is looked up as "METHOD path?query", then "METHOD path", then "* path"; unknown ones answer 404.

export function fakeBridge(config) {
  const cfg = config ?? {};
  const log = [];
  const held = new Map(); // key -> {waiting: [resolve], holding: boolean}
  const state = {
    routes: { ...(cfg.routes ?? {}) },
    store: cfg.session === undefined || cfg.session === null ? null
      : typeof cfg.session === "string" ? cfg.session : JSON.stringify(cfg.session),
    speaker: cfg.speaker ?? false,
    notifyAllowed: cfg.notifyAllowed ?? true,
    permission: cfg.permission ?? "granted",
    notifications: [],
    windowCalls: [],
    log,
  };

  const gate = (key) => {
    const h = held.get(key);
    if (!h || !h.holding) return Promise.resolve();
    return new Promise((resolve) => h.waiting.push(resolve));
  };

  // A small WAV (8 kHz, 16-bit mono) of the given seconds, for the recording relay.
  const wav = (seconds) => {
    const n = Math.round(8000 * seconds);
    const buf = new ArrayBuffer(44 + n * 2);
    const v = new DataView(buf);
    const put = (o, s) => { for (let i = 0; i < s.length; i++) v.setUint8(o + i, s.charCodeAt(i)); };
    put(0, "RIFF"); v.setUint32(4, 36 + n * 2, true); put(8, "WAVE"); put(12, "fmt ");
    v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, 8000, true); v.setUint32(28, 16000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    put(36, "data"); v.setUint32(40, n * 2, true);
    for (let i = 0; i < n; i++) v.setInt16(44 + i * 2, Math.trunc(4000 * Math.sin((2 * Math.PI * 440 * i) / 8000)), true);
    return buf;
  };

  async function invoke(cmd, args) {
    const entry = { cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) };
    log.push(entry);
    if (typeof cmd === "string" && cmd.startsWith("plugin:")) {
      const name = cmd.slice(7).split("|")[0];
      throw `plugin ${name} not found`;
    }
    switch (cmd) {
      case "api": {
        const req = args?.req ?? {};
        const path = String(req.path ?? "");
        const bare = path.split("?")[0];
        const keys = [`${req.method} ${path}`, `${req.method} ${bare}`, `* ${bare}`];
        const key = keys.find((k) => k in state.routes);
        entry.key = key ?? `${req.method} ${bare}`;
        await gate(key);
        const route = key ? state.routes[key] : { status: 404, body: "{}" };
        // A `seq` route answers its entries in turn and then keeps answering the last one.
        const answer = route && Array.isArray(route.seq) ? (route.seq.length > 1 ? route.seq.shift() : route.seq[0]) : route;
        if (answer && answer.reject !== undefined) throw answer.reject;
        const body = answer?.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
        return { status: answer?.status ?? 200, body };
      }
      case "recording": {
        const key = "recording";
        await gate(key);
        const route = state.routes[`recording ${args?.path ?? ""}`] ?? state.routes.recording ?? { reject: "http 404" };
        if (route.reject !== undefined) throw route.reject;
        if (route.bytes) return new Uint8Array(route.bytes).buffer;
        return wav(route.seconds ?? 0.5);
      }
      case "speaker":
        await gate("speaker");
        if (state.speaker === "reject") throw "cannot route audio";
        return state.speaker;
      case "session_load":
        await gate("session_load");
        return state.store;
      case "session_save":
        await gate("session_save");
        state.store = args?.value ?? null;
        return null;
      case "session_clear":
        await gate("session_clear");
        state.store = null;
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  // Window calls can be held like routes, under the key "window:" and the call's name.
  const windowSpy = (name) => () => { state.windowCalls.push(name); return gate(`window:${name}`); };
  globalThis.hostBridge = {
    invoke,
    onPluginEvent: (plugin) => Promise.reject(`plugin ${plugin} not found`),
    currentWindow: () => ({ unminimize: windowSpy("unminimize"), show: windowSpy("show"), setFocus: windowSpy("setFocus") }),
    notificationAllowed: () => { state.windowCalls.push("notificationAllowed"); return Promise.resolve(state.notifyAllowed); },
    requestPermission: () => { state.windowCalls.push("requestPermission"); return Promise.resolve(state.permission); },
    showNotification: (n) => { state.windowCalls.push("showNotification"); state.notifications.push(n); return Promise.resolve(); },
    appVersion: () => Promise.resolve(cfg.version ?? "1.0.0"),
  };
  if (cfg.focusDocument !== undefined) document.hasFocus = () => cfg.focusDocument;

  globalThis.__bridge = {
    state,
    log,
    /** Calls of one command (and for `api`, of one route key "METHOD path"). */
    calls(cmd, key) { return log.filter((e) => e.cmd === cmd && (key === undefined || e.key === key)); },
    setRoute(key, answer) { state.routes[key] = answer; },
    hold(key) { held.set(key, { waiting: [], holding: true }); },
    release(key) {
      const h = held.get(key);
      if (!h) return;
      held.delete(key);
      for (const resolve of h.waiting) resolve();
    },
  };
}

/** Spies for every scenario: audio contexts, object URLs, media play, CSP violations. Runs in the page. */
export function pageSpies() {
  const spy = { audioMade: 0, audioClosed: 0, oscillators: 0, csp: [], urlsLive: 0, urlsMade: 0, plays: 0, blobTypes: [] };
  globalThis.__spy = spy;
  document.addEventListener("securitypolicyviolation", (e) => {
    spy.csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const Real = globalThis.AudioContext;
  if (Real) {
    globalThis.AudioContext = class extends Real {
      constructor(...a) { super(...a); spy.audioMade++; }
      close() { spy.audioClosed++; return super.close(); }
      createOscillator() { spy.oscillators++; return super.createOscillator(); }
    };
  }
  const make = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  const live = new Set();
  URL.createObjectURL = (obj) => {
    const u = make(obj);
    live.add(u);
    spy.urlsMade++;
    spy.urlsLive = live.size;
    if (obj && obj.type !== undefined) spy.blobTypes.push(obj.type);
    return u;
  };
  URL.revokeObjectURL = (u) => { live.delete(u); spy.urlsLive = live.size; return revoke(u); };
  const play = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function (...a) { spy.plays++; return play.apply(this, a); };
}
