// Demo workspace: an offline imitation of the service, a simulated phone and the demo recording.
// Imports nothing, so it loads in a plain browser and in Node alike.

/** Whether the page runs inside the desktop host; read once, when the module loads. */
const HAS_HOST = globalThis.hostBridge != null;

export const DEMO_WORKSPACE = "demo";
/** The demo password; the demo session's tokens carry the same text. */
export const DEMO_PASSWORD = "trog";
/** The demo user's e-mail address (any address signs in; this one is used by the tour). */
export const DEMO_EMAIL = "demo.user@example.com";
/** Mobile numbers 1 to 7 of the demo data set (index 0 is mobile number 1), as written in the lists. */
export const DEMO_MOBILES = Object.freeze([
  "0712 345 678",
  "0723 456 789",
  "0734 567 890",
  "0745 678 901",
  "0756 789 012",
  "0767 890 123",
  "0778 901 234",
]);
/** Mobile number 1 in international form. */
export const DEMO_MOBILE_1_INTL = "+254" + DEMO_MOBILES[0].replace(/ /g, "").slice(1);

const ANSWER_DELAY_MS = 150;
const REGISTER_DELAY_MS = 300;
const ESTABLISH_DELAY_MS = 1500;
const RECORDING_DELAY_MS = 300;

const NOT_CONNECTED = "Not connected to the phone system yet.";
const ALREADY_ON_CALL = "You are already on a call.";

const DEMO_USER = "Demo User";
const ORG_NAME = "Demo Company Ltd";

// ---------------------------------------------------------------------------------------------------------
// Data set, made when the module loads; every time in it is relative to that moment.

const LOADED_AT = Date.now();
const ago = (minutes) => new Date(LOADED_AT - minutes * 60000).toISOString();

const SESSION = {
  accessToken: DEMO_PASSWORD,
  refreshToken: DEMO_PASSWORD,
  name: DEMO_USER,
  userEmail: DEMO_EMAIL,
  role: "ORG_ADMIN",
  agentId: "demo-agent",
  agentCode: "A101",
  pbxExtension: "1001",
  orgId: "demo-org",
  orgName: ORG_NAME,
  workspace: DEMO_WORKSPACE,
};

const M = DEMO_MOBILES;
const CALLS = [
  [M[0], "Client One", "in", 312, 6],
  ["1004", "Support queue", "out", 45, 38],
  [M[1], "", "missed", 0, 71],
  [M[2], "Client Three", "out", 128, 160],
  [M[3], "Eastline Freight", "in", 905, 1500],
  [M[4], "", "in", 64, 1620],
  [M[5], "Client Two", "missed", 0, 2950],
  ["1002", "Colleague (Accounts)", "out", 210, 3100],
].map(([number, name, kind, duration, minutes], i) => {
  const out = kind === "out";
  return {
    id: "c" + i,
    callerNumber: out ? "1001" : number,
    receiverNumber: out ? number : "1001",
    callerName: out ? DEMO_USER : name,
    receiverName: out ? name : DEMO_USER,
    startTime: ago(minutes),
    duration,
    status: kind === "missed" ? "MISSED" : "ANSWERED",
    recordingUrl: kind === "missed" ? null : `demo-${i}.wav`,
  };
});

const CONTACTS = [
  ["Client Two", M[5], "Harbour Textiles", true],
  ["Client One", M[0], "Northgate Supplies", true],
  ["Client Three", M[2], "Hillside Chemists", false],
  ["Eastline Freight", M[3], "Eastline Freight", false],
  ["Client Four", M[6], "Lakeview Hotel", false],
  ["Colleague (Accounts)", "1002", ORG_NAME, false],
  ["Support queue", "1004", ORG_NAME, false],
].map(([name, phoneNumber, company, favorite], i) => ({ id: "p" + i, name, phoneNumber, company, favorite }));

const presence = { extension: "1001", state: "AVAILABLE" };

const ALL_RIGHTS = {
  VIEW_WALLBOARD: true,
  CHANGE_AGENT_STATUS: true,
  REDIRECT_CALL: true,
  TRANSFER_CALL: true,
  MONITOR_LISTEN: true,
  MONITOR_WHISPER: true,
  MONITOR_BARGE: true,
  PARK_CALL: true,
  TOGGLE_OWN_RECORDING: true,
};

const AGENTS = [
  ["demo-agent", DEMO_USER, "1001", "AVAILABLE"],
  ["a2", "Colleague Two", "1002", "ON_CALL"],
  ["a3", "Agent Three", "1003", "PAUSED"],
  ["a6", "Agent Six", "1006", "AVAILABLE"],
  ["a7", "Agent Seven", "1007", "RINGING"],
  ["a4", "Agent Five", "1005", "OFFLINE"],
].map(([id, name, extension, state]) => ({ id, name, extension, sipId: extension, state, archived: false, deactivated: false }));

const LIVE = [{
  channelId: "ch1",
  agentName: "Colleague Two",
  extension: "1002",
  sipId: "1002",
  otherParty: DEMO_MOBILE_1_INTL,
  state: "CONNECTED",
  since: null,
  monitorSessionId: null,
  monitorMode: null,
  monitoredBy: null,
}];

/** Start of the demo's live call: fixed at the first live-calls request, three minutes before it. */
let liveSince = null;

let policy = {
  version: 1,
  configuration: {
    timezone: "Africa/Nairobi",
    scheduleEnabled: true,
    closedDestination: { type: "VOICEMAIL", value: "1001" },
    businessHours: [],
    breakHours: [],
    holidays: [],
    inboundAllowOnly: false,
    outboundAllowOnly: false,
    numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254799000111" }],
    recording: "DEFAULT",
  },
};

const AIRTIME = { balance: 2467.83 };

// ---------------------------------------------------------------------------------------------------------
// Demo service

/**
 * True for the demo label; without the host also for every label when the page's address has the query
 * key "demo".
 * @param {string} [workspace]
 */
export function isDemo(workspace) {
  if (workspace === DEMO_WORKSPACE) return true;
  if (HAS_HOST) return false;
  return hasDemoKey();
}

function hasDemoKey() {
  try {
    const loc = globalThis.location;
    if (!loc) return false;
    const search = typeof loc.search === "string" ? loc.search : new URL(String(loc.href)).search;
    return new URLSearchParams(search).has("demo");
  } catch {
    return false;
  }
}

const ok = (value) => ({ status: 200, body: JSON.stringify(value) });
const NOT_FOUND = () => ({ status: 404, body: "{}" });
const CONFLICT = () => ({ status: 409, body: "{}" });

/** The JSON body as an object; text that does not parse, or is no plain object, counts as empty. */
function readBody(json) {
  if (typeof json !== "string") return {};
  try {
    const v = JSON.parse(json);
    return v !== null && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

/**
 * Answers one request of the service client offline, after 150 ms, like the host's `api` command.
 * Never rejects.
 * @param {string} method
 * @param {string} path the path with its query
 * @param {Record<string,string>|null} [form]
 * @param {string|null} [json] the JSON body as text
 * @returns {Promise<{status: number, body: string}>}
 */
export async function demoFetch(method, path, form, json) {
  await new Promise((resolve) => setTimeout(resolve, ANSWER_DELAY_MS));
  try {
    return answer(String(method), String(path), form, json);
  } catch {
    return NOT_FOUND();
  }
}

function answer(method, path, form, json) {
  const route = path.split("?", 1)[0];
  if (route === "/login") {
    const password = form !== null && typeof form === "object" ? form.password : undefined;
    if (password === DEMO_PASSWORD) return ok(SESSION);
    return { status: 401, body: JSON.stringify({ error_message: `In the demo workspace the password is "${DEMO_PASSWORD}".` }) };
  }
  if (route === "/api/auth/refresh") return ok({ accessToken: DEMO_PASSWORD });
  if (route.endsWith("/sip-config")) return ok({ pbxType: "DEMO", extension: "1001" });
  if (route.startsWith("/api/calls/in-org/")) return ok({ content: CALLS });
  const admin = demoAdmin(method, route, json);
  if (admin) return admin;
  if (route === "/api/contacts/all") return ok(CONTACTS);
  if (route.endsWith("/presence/mine")) {
    if (method === "PUT") {
      const body = readBody(json);
      // Own data properties only: a "__proto__" member must not reach the record's prototype.
      for (const key of Object.keys(body)) {
        Object.defineProperty(presence, key, { value: body[key], enumerable: true, writable: true, configurable: true });
      }
    }
    return ok(presence);
  }
  return NOT_FOUND();
}

const ARCHIVE_ROUTE = /^\/api\/agents\/([^/]+)\/(archive|unarchive)$/;
const MODE_ROUTE = /\/monitoring\/[^/]+\/mode$/;
const STOP_ROUTE = /\/monitoring\/[^/]+$/;

/** The administration routes; nothing when none matches. */
function demoAdmin(method, route, json) {
  const body = readBody(json);
  const live = LIVE[0];
  if (route.endsWith("/agent-state/permissions")) return ok([{ role: "ORG_ADMIN", version: 1, rights: ALL_RIGHTS }]);
  if (route.endsWith("/live/calls")) {
    if (liveSince === null) liveSince = new Date(Date.now() - 3 * 60000).toISOString();
    live.since = liveSince;
    return ok({ known: true, calls: LIVE });
  }
  const archive = method === "PATCH" ? ARCHIVE_ROUTE.exec(route) : null;
  if (archive) {
    let id;
    try {
      id = decodeURIComponent(archive[1]);
    } catch {
      return NOT_FOUND();
    }
    const agent = AGENTS.find((a) => a.id === id);
    if (!agent) return NOT_FOUND();
    agent.archived = archive[2] === "archive";
    if (agent.archived) agent.state = "OFFLINE";
    return ok(agent);
  }
  if (route.endsWith("/live/agents")) return ok({ agents: AGENTS });
  if (route.endsWith("/agent-state/paused")) {
    return ok([{ agentId: "a3", extension: "1003", reasonLabel: "Lunch", autoPaused: false, startedAt: ago(20) }]);
  }
  if (route.endsWith("/monitoring/start")) {
    live.monitorSessionId = "m1";
    live.monitorMode = body.mode ?? null;
    live.monitoredBy = "1001";
    return ok({});
  }
  if (MODE_ROUTE.test(route)) {
    live.monitorMode = body.mode ?? null;
    return ok({});
  }
  if (method === "DELETE" && STOP_ROUTE.test(route)) {
    live.monitorSessionId = null;
    live.monitorMode = null;
    live.monitoredBy = null;
    return ok({});
  }
  if (route.endsWith("/pbx/policy")) {
    if (method !== "PUT") return ok(policy);
    if (body.version !== policy.version) return CONFLICT();
    policy = { version: policy.version + 1, configuration: body.configuration };
    return ok(policy);
  }
  if (route.startsWith("/api/airtime/balance/")) return ok(AIRTIME);
  return null;
}

// ---------------------------------------------------------------------------------------------------------
// Demo phone

/**
 * A phone object that plays calls out by timers, with the members and events of the softphone engine.
 * Events: `state` ("registered" | "off"), `incoming` ({number, name}), `outgoing` ({number}),
 * `established`, `ended`.
 */
export class DemoPhone extends EventTarget {
  /** @type {{number: string}|null} */
  session = null;
  incoming = false;
  muted = false;
  held = false;
  /** The pending timer that reports an outgoing call established. */
  timer = null;
  #registerTimer = null;
  #stopped = false;
  #established = false;

  /** @param {string} type @param {*} [detail] */
  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  /** "registered", or "off" from `stop` until the next `start`. */
  get state() {
    return this.#stopped ? "off" : "registered";
  }

  /** Ignores the configuration; reports "registered" 300 ms later. */
  start(_cfg) {
    this.#stopped = false;
    clearTimeout(this.#registerTimer);
    this.#registerTimer = setTimeout(() => {
      this.#registerTimer = null;
      this.emit("state", "registered");
    }, REGISTER_DELAY_MS);
    return Promise.resolve();
  }

  stop() {
    clearTimeout(this.#registerTimer);
    this.#registerTimer = null;
    this.hangup();
    this.#stopped = true;
    this.emit("state", "off");
    return Promise.resolve();
  }

  /** Places a call that is reported established 1500 ms later. @param {string} number */
  call(number) {
    if (this.#stopped) return Promise.reject(new Error(NOT_CONNECTED));
    if (this.session) return Promise.reject(new Error(ALREADY_ON_CALL));
    const call = this.#begin(number, false);
    this.emit("outgoing", { number });
    this.timer = setTimeout(() => {
      if (this.session !== call) return;
      this.timer = null;
      this.#established = true;
      this.emit("established");
    }, ESTABLISH_DELAY_MS);
    return Promise.resolve();
  }

  /** Plays an incoming call; ignored while stopped or on a call (a second caller would get busy). */
  ring(number = DEMO_MOBILES[0], name = "Client One") {
    if (this.#stopped || this.session) return;
    this.#begin(number, true);
    this.emit("incoming", { number, name });
  }

  answer() {
    if (this.session && this.incoming && !this.#established) {
      this.#established = true;
      this.emit("established");
    }
    return Promise.resolve();
  }

  hangup() {
    clearTimeout(this.timer);
    this.timer = null;
    if (this.session) {
      this.session = null;
      this.#established = false;
      this.emit("ended");
    }
    return Promise.resolve();
  }

  /** @param {boolean} on */
  setMuted(on) {
    this.muted = Boolean(on);
  }

  /** @param {boolean} on */
  setHeld(on) {
    this.held = Boolean(on);
    return Promise.resolve();
  }

  dtmf(_key) {}
  nudge() {}
  scheduleReconnect() {}

  #begin(number, incoming) {
    const call = { number };
    this.session = call;
    this.incoming = incoming;
    this.muted = false;
    this.held = false;
    this.#established = false;
    return call;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Demo recording: four seconds of 8 kHz mono 16-bit PCM, a soft tone switching 440/554 Hz every half second.

const RATE = 8000;
const SAMPLES = 32000;
let wavTemplate = null;

function makeWav() {
  const buf = new ArrayBuffer(44 + SAMPLES * 2);
  const v = new DataView(buf);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  text(0, "RIFF");
  v.setUint32(4, buf.byteLength - 8, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, RATE, true);
  v.setUint32(28, RATE * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  v.setUint32(40, SAMPLES * 2, true);
  for (let i = 0; i < SAMPLES; i++) {
    const f = i % RATE < RATE / 2 ? 440 : 554;
    v.setInt16(44 + i * 2, Math.trunc(6000 * Math.sin((2 * Math.PI * f * i) / RATE)), true);
  }
  return buf;
}

/** Resolves after 300 ms to a new ArrayBuffer holding the demo recording (a WAV file). */
export function demoRecording() {
  return new Promise((resolve) => {
    setTimeout(() => {
      wavTemplate ??= makeWav();
      resolve(wavTemplate.slice(0));
    }, RECORDING_DELAY_MS);
  });
}
