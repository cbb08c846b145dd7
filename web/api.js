// The page's one road to the service: requests through the host relay (or the demo service), error texts,
// one shared token renewal, every endpoint, the session vault wrapper, workspace names and presence states.
import { isDemo, demoFetch, demoRecording } from "./demo.js";

/**
 * @typedef {object} SignInSession
 * @property {string} accessToken
 * @property {string} refreshToken
 * @property {string} name
 * @property {string} userEmail
 * @property {string} role
 * @property {*} agentId text or null
 * @property {*} agentCode text or null
 * @property {*} pbxExtension text or null
 * @property {*} orgId text or null
 * @property {*} orgName text or null
 * @property {string} workspace
 */
/**
 * @typedef {object} ApiRequest the `req` argument of the host's `api` command
 * @property {"GET"|"POST"|"PUT"|"PATCH"|"DELETE"} method
 * @property {string} path
 * @property {string} workspace
 * @property {string|null} token
 * @property {string|null} json
 * @property {Array<[string,string]>|null} form
 */
/** @typedef {{status: number, body: string}} ApiResponse */
/** @typedef {{pbxType?: string, wsUrl: string, username: string, password: string, sipDomain?: string, extension?: string}} SipConfig */
/**
 * @typedef {{id: string, callerNumber: string, receiverNumber: string, callerName: string, receiverName: string,
 *   startTime: string, duration: number, status: string, disposition?: string, recordingUrl: string|null}} CallRecord
 */
/** @typedef {{id: string, name: string, phoneNumber: string, company: string, favorite: boolean}} Contact */
/** @typedef {{extension: string, state: string, note?: string}} PresenceRecord */
/** @typedef {{role: string, version: number, rights?: Record<string, boolean>}} RolePermissions */
/**
 * @typedef {{channelId: string, agentName: string, extension: string, sipId: string, otherAgent?: string,
 *   otherParty: string, state: string, since: string|null, monitorSessionId: string|null,
 *   monitorMode: string|null, monitoredBy: string|null}} LiveCall
 */
/** @typedef {{known: boolean, calls: LiveCall[]}} LiveCallList */
/**
 * @typedef {{id: string, name: string, extension: string, sipId: string, state: string, archived: boolean,
 *   deactivated: boolean}} LiveAgent
 */
/** @typedef {{agents: LiveAgent[]}} LiveAgentList */
/** @typedef {{agentId: string, extension: string, reasonLabel: string, autoPaused: boolean, startedAt: string}} PausedAgent */
/** @typedef {{name: string, start: string, end: string}} Holiday */
/** @typedef {{direction: string, action: string, pattern: string}} NumberRule */
/**
 * @typedef {{timezone: string, scheduleEnabled: boolean, closedDestination: {type: string, value: string},
 *   businessHours: Array<*>, breakHours: Array<*>, holidays: Holiday[], inboundAllowOnly: boolean,
 *   outboundAllowOnly: boolean, numberRules: NumberRule[], recording: string}} PbxConfiguration
 */
/** @typedef {{version: number, configuration: PbxConfiguration}} PbxPolicy */
/** @typedef {number|{balance?: number|string, currentBalance?: number|string, amount?: number|string}} AirtimeBalance */

/** The host's script bridge, looked up once; absent in a plain browser. */
const host = globalThis.hostBridge ?? null;

export const SESSION_EXPIRED = "Your sign-in has expired. Please sign in again.";
const NEEDS_APP = "Open Brevlo as an app to sign in.";
const OFFLINE = "You are offline. Check your connection and try again.";
const UNREACHABLE = "We couldn't reach Brevlo. Check your connection and try again.";
const SIGN_IN_FAILED = "Sign-in failed. Please try again.";
const SIGNED_OUT = "Signed out.";

/** The presence states in menu order, as frozen [key, label] pairs. */
export const PRESENCE = Object.freeze([
  Object.freeze(["AVAILABLE", "Available"]),
  Object.freeze(["LUNCH_BREAK", "Lunch break"]),
  Object.freeze(["AWAY", "Away"]),
  Object.freeze(["BUSINESS_TRIP", "Business trip"]),
  Object.freeze(["DO_NOT_DISTURB", "Do not disturb"]),
  Object.freeze(["OFF_WORK", "Off work"]),
]);

const enc = (v) => (v === null || v === undefined ? "" : encodeURIComponent(v));

/** The service paths; parameters are encoded here, `org` comes already encoded (see `Api.org`). */
export const PATHS = Object.freeze({
  login: "/login",
  refresh: "/api/auth/refresh",
  sipConfig: (agentId) => `/api/agents/${enc(agentId)}/sip-config`,
  recentCalls: (org, page, size) => `/api/calls/in-org/${org}?page=${page}&size=${size}`,
  contacts: (org) => `/api/contacts/all?orgId=${org}`,
  presence: (org) => `/api/org/${org}/presence/mine`,
  rolePermissions: (org) => `/api/org/${org}/agent-state/permissions`,
  liveCalls: (org) => `/api/org/${org}/live/calls`,
  liveAgents: (org) => `/api/org/${org}/live/agents`,
  pausedAgents: (org) => `/api/org/${org}/agent-state/paused`,
  monitorStart: (org) => `/api/org/${org}/monitoring/start`,
  monitorMode: (org, sessionId) => `/api/org/${org}/monitoring/${enc(sessionId)}/mode`,
  monitorStop: (org, sessionId) => `/api/org/${org}/monitoring/${enc(sessionId)}`,
  pbxPolicy: (org) => `/api/org/${org}/pbx/policy`,
  airtimeBalance: (org) => `/api/airtime/balance/${org}`,
  archiveAgent: (agentId) => `/api/agents/${enc(agentId)}/archive`,
  unarchiveAgent: (agentId) => `/api/agents/${enc(agentId)}/unarchive`,
  recording: (file) => `/api/recordings/proxy-by-name?file=${enc(file)}`,
  devices: (org) => `/api/org/${org}/devices`,
  device: (org, installId) => `/api/org/${org}/devices/${enc(installId)}`,
});

/** The page's error: a text fit to show and the HTTP status (0 when no HTTP answer came back). */
export class ApiError extends Error {
  /**
   * @param {number} status
   * @param {string} message
   * @param {boolean} [aborted] true only for requests cut off by `Api.close`
   */
  constructor(status, message, aborted = false) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.aborted = aborted;
  }
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isText = (v) => typeof v === "string" && v !== "";
const hasWords = (v) => typeof v === "string" && /\S/.test(v);
const signedOut = () => new ApiError(0, SIGNED_OUT, true);

function isOffline() {
  try {
    return typeof navigator !== "undefined" && navigator !== null && navigator.onLine === false;
  } catch {
    return false;
  }
}

/** The text for a failing HTTP status. */
function httpMessage(status) {
  if (status === 401) return "Wrong email or password.";
  if (status === 403) return "This account cannot use the Brevlo app.";
  if (status === 404) return "Not found.";
  if (status >= 500) return "The server is having trouble. Try again shortly.";
  return `Request failed (${status}).`;
}

const RESERVED = new Set(["www", "admin", "voiceadmin", "api", "voice"]);
const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;

/**
 * Turns what a user types (a label, a host name, a pasted address) into the workspace label, or "".
 * @param {*} input
 * @returns {string}
 */
export function normalizeWorkspace(input) {
  if (input === null || input === undefined) return "";
  let s;
  try {
    s = String(input).trim().toLowerCase();
  } catch {
    return "";
  }
  if (s === "") return "";
  const scheme = s.indexOf("://");
  if (scheme >= 0) {
    const rest = s.slice(scheme + 3);
    const next = rest.indexOf("://");
    s = next >= 0 ? rest.slice(0, next) : rest;
  }
  s = s.split("/", 1)[0].split("?", 1)[0];
  // A user name before the host ("user@host", "user:pw@host") names no workspace.
  if (s.includes("@")) return "";
  s = s.split(":", 1)[0].replace(/^\.+|\.+$/g, "");
  const pieces = s.split(".").filter((p) => p !== "");
  if (pieces.length === 2 || pieces.length === 0) return "";
  const label = pieces[0];
  return LABEL.test(label) && !RESERVED.has(label) ? label : "";
}

/**
 * One request, through the demo service or the host's `api` relay.
 * @param {string} method
 * @param {string} path
 * @param {string} workspace
 * @param {{token?: string, json?: *, form?: Record<string,string>}} [opts]
 * @returns {Promise<*>} the parsed body, or null
 */
async function raw(method, path, workspace, opts = {}) {
  const json = opts.json === undefined ? null : JSON.stringify(opts.json);
  let res;
  if (isDemo(workspace)) {
    res = await demoFetch(method, path, opts.form ?? undefined, json);
  } else {
    if (!host) throw new ApiError(0, NEEDS_APP);
    /** @type {ApiRequest} */
    const req = {
      method,
      path,
      workspace,
      token: isText(opts.token) ? opts.token : null,
      json,
      form: opts.form ? Object.entries(opts.form) : null,
    };
    try {
      res = await host.invoke("api", { req });
    } catch {
      res = null;
    }
    if (!isObject(res) || !Number.isInteger(res.status)) throw new ApiError(0, isOffline() ? OFFLINE : UNREACHABLE);
  }
  const body = typeof res.body === "string" ? res.body : "";
  let data = null;
  if (body !== "") {
    try {
      data = JSON.parse(body);
    } catch {
      data = null;
    }
  }
  if (res.status < 200 || res.status >= 300) {
    let text = httpMessage(res.status);
    if (isObject(data)) {
      if (hasWords(data.error_message)) text = data.error_message;
      else if (hasWords(data.message)) text = data.message;
    }
    throw new ApiError(res.status, text);
  }
  return data;
}

/** The service client of one signed-in session. */
export class Api {
  /** @type {SignInSession} */
  session;
  /** @type {((session: SignInSession) => *)|null} */
  onSessionChanged;
  /** @type {Promise<boolean>|null} the token refresh in flight */
  refreshing = null;
  #closed = false;
  /** Rejecters of the calls in flight, cut off by `close`. */
  #pending = new Set();

  /**
   * @param {SignInSession} session
   * @param {(session: SignInSession) => *} [onSessionChanged] called with every renewed session
   */
  constructor(session, onSessionChanged) {
    this.session = session;
    this.onSessionChanged = onSessionChanged ?? null;
  }

  /**
   * Signs in; resolves to a new session.
   * @param {string} workspace an already normalised label
   * @param {string} email
   * @param {string} password sent exactly as typed
   * @returns {Promise<SignInSession>}
   */
  static async login(workspace, email, password) {
    const typed = String(email ?? "").trim();
    const a = await raw("POST", PATHS.login, workspace, {
      form: { email: typed, password: typeof password === "string" ? password : String(password ?? "") },
    });
    if (!isObject(a) || !isText(a.accessToken)) throw new ApiError(0, SIGN_IN_FAILED);
    const text = (v, fallback) => (isText(v) ? v : fallback);
    const id = (v) => (v === undefined || v === null ? null : v);
    return {
      accessToken: a.accessToken,
      refreshToken: text(a.refreshToken, ""),
      name: text(a.name, ""),
      userEmail: text(a.userEmail, typed),
      role: text(a.role, ""),
      agentId: id(a.agentId),
      agentCode: id(a.agentCode),
      pbxExtension: id(a.pbxExtension),
      orgId: id(a.orgId),
      orgName: id(a.orgName),
      workspace,
    };
  }

  /** True once `close` has been called. */
  get closed() {
    return this.#closed;
  }

  /**
   * Cuts the client off at sign-out: calls in flight and later calls reject as aborted, nothing more is
   * sent, and a renewal that settles later changes nothing. Idempotent.
   */
  close() {
    if (this.#closed) return;
    this.#closed = true;
    const pending = [...this.#pending];
    this.#pending.clear();
    for (const reject of pending) reject(signedOut());
  }

  /** The session's organisation id, encoded for a path; "" without one. */
  get org() {
    return enc(this.session?.orgId);
  }

  /** Settles like `promise`, unless `close` comes first: then rejects as aborted. */
  #watch(promise) {
    if (this.#closed) return Promise.reject(signedOut());
    return new Promise((resolve, reject) => {
      this.#pending.add(reject);
      const settle = (fn, v) => {
        this.#pending.delete(reject);
        if (this.#closed) reject(signedOut());
        else fn(v);
      };
      promise.then((v) => settle(resolve, v), (e) => settle(reject, e));
    });
  }

  /** Renews the access token once; true when renewed. Never rejects. */
  async refresh() {
    const token = this.session?.refreshToken;
    if (this.#closed || !isText(token)) return false;
    let a;
    try {
      a = await raw("POST", PATHS.refresh, this.session.workspace, { json: { refreshToken: token } });
    } catch {
      return false;
    }
    if (this.#closed || !isObject(a) || !isText(a.accessToken)) return false;
    const next = { ...this.session, accessToken: a.accessToken };
    this.session = next;
    const cb = this.onSessionChanged;
    if (typeof cb === "function") {
      try {
        const r = cb(next);
        if (r && typeof r.then === "function") r.then(undefined, () => {});
      } catch {
        // The renewal counts even when storing it fails.
      }
    }
    return true;
  }

  /** The one refresh that every 401 of this client waits for. */
  #sharedRefresh() {
    if (!this.refreshing) {
      const p = this.refresh().finally(() => {
        if (this.refreshing === p) this.refreshing = null;
      });
      this.refreshing = p;
    }
    return this.refreshing;
  }

  /** Sends with the current token; on 401 waits for the shared renewal and sends once more. */
  async #renewing(send) {
    try {
      if (this.#closed) throw signedOut();
      return await this.#watch(send(this.session));
    } catch (e) {
      if (!(e instanceof ApiError) || e.status !== 401 || e.aborted) throw e;
    }
    const renewed = await this.#watch(this.#sharedRefresh());
    if (!renewed) throw new ApiError(401, SESSION_EXPIRED);
    if (this.#closed) throw signedOut();
    return this.#watch(send(this.session));
  }

  /**
   * One request with the session's bearer token and a single renewal on 401.
   * @param {string} method
   * @param {string} path
   * @param {{json?: *, form?: Record<string,string>}} [opts]
   */
  authed(method, path, opts = {}) {
    const { json, form } = opts;
    return this.#renewing((s) => raw(method, path, s.workspace, { token: s.accessToken, json, form }));
  }

  /** @returns {Promise<SipConfig>} */
  sipConfig() {
    return this.authed("GET", PATHS.sipConfig(this.session?.agentId));
  }

  /** @returns {Promise<CallRecord[]>} always a list */
  async recentCalls(page, size) {
    const a = await this.authed("GET", PATHS.recentCalls(this.org, page ?? 0, size ?? 50));
    return isObject(a) && Array.isArray(a.content) ? a.content : [];
  }

  /** @returns {Promise<Contact[]>} always a list */
  async contacts() {
    const a = await this.authed("GET", PATHS.contacts(this.org));
    return Array.isArray(a) ? a : [];
  }

  /** @returns {Promise<PresenceRecord>} */
  presence() {
    return this.authed("GET", PATHS.presence(this.org));
  }

  /** @param {string} state a PRESENCE key @param {string} [note] */
  setPresence(state, note) {
    const json = note === undefined || note === null ? { state } : { state, note };
    return this.authed("PUT", PATHS.presence(this.org), { json });
  }

  /** @returns {Promise<RolePermissions[]>} */
  rolePermissions() {
    return this.authed("GET", PATHS.rolePermissions(this.org));
  }

  /** @returns {Promise<LiveCallList>} */
  liveCalls() {
    return this.authed("GET", PATHS.liveCalls(this.org));
  }

  /** @returns {Promise<LiveAgentList>} */
  liveAgents() {
    return this.authed("GET", PATHS.liveAgents(this.org));
  }

  /** @returns {Promise<PausedAgent[]>} */
  pausedAgents() {
    return this.authed("GET", PATHS.pausedAgents(this.org));
  }

  /** @param {string} agentExtension the call's sipId @param {"LISTEN"|"WHISPER"|"BARGE"} mode */
  monitorStart(agentExtension, mode) {
    return this.authed("POST", PATHS.monitorStart(this.org), { json: { agentExtension, mode } });
  }

  monitorMode(sessionId, mode) {
    return this.authed("POST", PATHS.monitorMode(this.org, sessionId), { json: { mode } });
  }

  monitorStop(sessionId) {
    return this.authed("DELETE", PATHS.monitorStop(this.org, sessionId));
  }

  /** @returns {Promise<PbxPolicy>} */
  pbxPolicy() {
    return this.authed("GET", PATHS.pbxPolicy(this.org));
  }

  /** @param {number} version the version last read @param {PbxConfiguration} configuration */
  savePbxPolicy(version, configuration) {
    return this.authed("PUT", PATHS.pbxPolicy(this.org), { json: { version, configuration } });
  }

  /** @returns {Promise<AirtimeBalance>} */
  airtimeBalance() {
    return this.authed("GET", PATHS.airtimeBalance(this.org));
  }

  archiveAgent(agentId) {
    return this.authed("PATCH", PATHS.archiveAgent(agentId), { json: {} });
  }

  unarchiveAgent(agentId) {
    return this.authed("PATCH", PATHS.unarchiveAgent(agentId), { json: {} });
  }

  /** @param {{installId: string, token: string, appVersion: string, deviceLabel: string}} state */
  registerPushDevice(state) {
    const json = {
      installId: state?.installId,
      platform: "IOS",
      transport: "APNS_VOIP",
      pushToken: state?.token,
      appVersion: state?.appVersion,
      deviceLabel: state?.deviceLabel,
    };
    return this.authed("POST", PATHS.devices(this.org), { json });
  }

  unregisterPushDevice(installId) {
    return this.authed("DELETE", PATHS.device(this.org, installId));
  }

  /**
   * A call's recording as bytes, through the `recording` relay (the demo's own sound for the demo).
   * @param {string} file the call's recordingUrl
   * @returns {Promise<ArrayBuffer>}
   */
  recording(file) {
    const path = PATHS.recording(file);
    if (isDemo(this.session?.workspace)) {
      if (this.#closed) return Promise.reject(signedOut());
      return this.#watch(demoRecording());
    }
    return this.#renewing((s) => fetchRecording(s.workspace, s.accessToken, path));
  }
}

const HTTP_STATUS = /^http [0-9]+$/;

async function fetchRecording(workspace, token, path) {
  if (!host) throw new ApiError(0, NEEDS_APP);
  let bytes;
  try {
    bytes = await host.invoke("recording", { workspace, token, path });
  } catch (e) {
    const status = typeof e === "string" && HTTP_STATUS.test(e) ? Number(e.slice(5)) : 0;
    if (status === 404) throw new ApiError(404, "No recording was kept for this call.");
    if (status === 403) throw new ApiError(403, "You are not allowed to hear this recording.");
    if (status !== 0) throw new ApiError(status, httpMessage(status));
    throw new ApiError(0, UNREACHABLE);
  }
  if (!(bytes instanceof ArrayBuffer)) throw new ApiError(0, UNREACHABLE);
  return bytes;
}

const TEXT_FIELDS = ["accessToken", "refreshToken", "name", "userEmail", "role"];
const ID_FIELDS = ["agentId", "agentCode", "pbxExtension", "orgId", "orgName"];

/** A stored session as the page may use it, rebuilt in field order; null when it is not one. */
function storedSession(v) {
  if (!isObject(v) || !isText(v.accessToken)) return null;
  const agent = v.agentId;
  if (!(isText(agent) || (typeof agent === "number" && Number.isFinite(agent)))) return null;
  if (!isText(v.workspace) || normalizeWorkspace(v.workspace) !== v.workspace) return null;
  const s = {};
  for (const k of TEXT_FIELDS) s[k] = typeof v[k] === "string" ? v[k] : "";
  for (const k of ID_FIELDS) s[k] = v[k] === undefined ? null : v[k];
  s.workspace = v.workspace;
  return s;
}

/** The session vault wrapper: none of its operations rejects or reports whether it worked. */
export const vault = {
  /** @returns {Promise<SignInSession|null>} */
  async load() {
    if (!host) return null;
    try {
      const text = await host.invoke("session_load");
      if (!isText(text)) return null;
      return storedSession(JSON.parse(text));
    } catch {
      return null;
    }
  },
  /** @param {SignInSession} session */
  async save(session) {
    if (!host) return;
    try {
      await host.invoke("session_save", { value: JSON.stringify(session) });
    } catch {
      // Too large or a store failure: the user stays signed in for this run only.
    }
  },
  async clear() {
    if (!host) return;
    try {
      await host.invoke("session_clear");
    } catch {
      // Nothing was stored, or nothing can be done.
    }
  },
};
