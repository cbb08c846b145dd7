// Admin tab test bench: a happy-dom page holding web/index.html, the controller's helpers as fakes, and a
// fake service client whose answers are deferreds settled by the test, in any order.
import { readFile } from "node:fs/promises";
import { Window } from "happy-dom";
import { WEB_ROOT } from "./static-server.mjs";

/** Sets window, document, navigator and location as globals; call before importing page modules. */
export async function installDom(url = "http://127.0.0.1/index.html") {
  const window = new Window({
    url,
    settings: {
      disableJavaScriptEvaluation: true,
      disableJavaScriptFileLoading: true,
      disableCSSFileLoading: true,
      disableComputedStyleRendering: true,
    },
  });
  const html = await readFile(`${WEB_ROOT}/index.html`, "utf8");
  window.document.write(html);
  for (const name of ["window", "document", "navigator", "location"]) {
    Object.defineProperty(globalThis, name, { value: window[name], configurable: true, writable: true });
  }
  return window;
}

/** Same contract as the controller's element builder. */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs ?? {})) {
    if (k === "class") node.className = v;
    else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v);
  }
  for (const c of children) {
    if (c == null) continue;
    node.append(typeof c === "string" ? document.createTextNode(c) : c);
  }
  return node;
}

export function dur(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

/** Lets every settled promise run its continuations (setImmediate is not mocked). */
export const flush = async (rounds = 3) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setImmediate(r));
};

const METHODS = ["rolePermissions", "airtimeBalance", "recentCalls", "pbxPolicy", "savePbxPolicy", "liveCalls",
  "liveAgents", "pausedAgents", "monitorStart", "monitorMode", "monitorStop", "archiveAgent", "unarchiveAgent"];

/**
 * A fake `Api`. `answers[name]` (a value, or a function of the arguments giving a value or throwing) answers
 * at once; a method without an answer, or listed in `hold`, stays pending until the test settles it.
 */
export function fakeApi(session, answers = {}) {
  const api = { session, calls: [], hold: new Set() };
  for (const name of METHODS) {
    api[name] = (...args) => {
      const d = deferred();
      const call = { name, args, ...d, settled: false };
      call.promise.then(() => { call.settled = true; }, () => { call.settled = true; });
      api.calls.push(call);
      if (name in answers && !api.hold.has(name)) {
        try {
          const a = answers[name];
          d.resolve(typeof a === "function" ? a(...args) : structuredClone(a));
        } catch (e) {
          d.reject(e);
        }
      }
      return call.promise;
    };
  }
  api.sent = (name) => api.calls.filter((c) => c.name === name);
  api.pending = (name) => api.calls.filter((c) => c.name === name && !c.settled);
  return api;
}

/**
 * The helpers the controller hands to createAdmin, as fakes: a recording toast, a scripted ask, and a guard
 * that turns 401 into reset and a null Api (what a sign-out does).
 */
export function makeHelpers(ApiError) {
  const h = {
    api: null,
    admin: null,
    toasts: [],
    asked: [],
    replies: [],          // answers for the next questions; true when empty
    askGate: null,        // a deferred the next question waits for, when set
    $: (id) => document.getElementById(id),
    el,
    dur,
    toast: (m) => { h.toasts.push(m); },
    async ask(title, body, ok) {
      h.asked.push({ title, body, ok });
      if (h.askGate) { const g = h.askGate; h.askGate = null; return g.promise; }
      return h.replies.length ? h.replies.shift() : true;
    },
    async guarded(op) {
      try {
        return await op();
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) {
          h.api = null;
          h.admin?.reset();
          return undefined;
        }
        throw e;
      }
    },
    getApi: () => h.api,
  };
  return h;
}

export const ADMIN_SESSION = { role: "ORG_ADMIN", agentId: "demo-agent", pbxExtension: "1001", orgId: "demo-org", workspace: "demo" };

/** A policy like the demo's, in Nairobi, schedule on, one block rule. */
export function policyFixture(over = {}) {
  return {
    version: 1,
    configuration: {
      timezone: "Africa/Nairobi",
      scheduleEnabled: true,
      closedDestination: { type: "VOICEMAIL", value: "1001" },
      businessHours: [{ day: "MON", open: "08:00", close: "17:00" }],
      breakHours: [],
      holidays: [],
      inboundAllowOnly: false,
      outboundAllowOnly: false,
      numberRules: [{ direction: "INBOUND", action: "BLOCK", pattern: "+254700000001" }],
      recording: "DEFAULT",
      extraField: { kept: true },
      ...over,
    },
  };
}

export const LIVE_FIXTURE = {
  known: true,
  calls: [{ channelId: "ch1", agentName: "Colleague Two", extension: "1002", sipId: "1002", otherParty: "+254711000001",
    state: "CONNECTED", since: null, monitorSessionId: null, monitorMode: null, monitoredBy: null }],
};

export const AGENTS_FIXTURE = {
  agents: [
    { id: "demo-agent", name: "Demo User", extension: "1001", sipId: "1001", state: "AVAILABLE", archived: false, deactivated: false },
    { id: "a2", name: "Colleague Two", extension: "1002", sipId: "1002", state: "ON_CALL", archived: false, deactivated: false },
    { id: "a3", name: "Agent Three", extension: "1003", sipId: "1003", state: "PAUSED", archived: false, deactivated: false },
    { id: "a6", name: "Agent Six", extension: "1006", sipId: "1006", state: "AVAILABLE", archived: false, deactivated: false },
    { id: "a7", name: "Agent Seven", extension: "1007", sipId: "1007", state: "RINGING", archived: false, deactivated: false },
    { id: "a4", name: "Agent Five", extension: "1005", sipId: "1005", state: "OFFLINE", archived: false, deactivated: false },
  ],
};

export const PAUSED_FIXTURE = [{ agentId: "a3", extension: "1003", reasonLabel: "Lunch", autoPaused: false, startedAt: "2026-01-01T00:00:00Z" }];

/** Answers for every method, like the demo workspace (role list with all rights for ORG_ADMIN). */
export function defaultAnswers(over = {}) {
  // Saves change what the next policy load answers, like the service.
  let held = policyFixture();
  return {
    pbxPolicy: () => structuredClone(held),
    savePbxPolicy: (version, configuration) => {
      held = { version: version + 1, configuration: structuredClone(configuration) };
      return structuredClone(held);
    },
    rolePermissions: [{ role: "ORG_ADMIN", version: 1, rights: { VIEW_WALLBOARD: true, MONITOR_LISTEN: true, MONITOR_WHISPER: true, MONITOR_BARGE: true } }],
    airtimeBalance: { balance: 2467.83 },
    recentCalls: [],
    liveCalls: LIVE_FIXTURE,
    liveAgents: AGENTS_FIXTURE,
    pausedAgents: PAUSED_FIXTURE,
    monitorStart: {},
    monitorMode: {},
    monitorStop: {},
    archiveAgent: {},
    unarchiveAgent: {},
    ...over,
  };
}

/** Visible text of a node with blanks squeezed. */
export function textOf(node) {
  const parts = [];
  const walker = node.ownerDocument.createTreeWalker(node, 4 /* text nodes */);
  while (walker.nextNode()) parts.push(walker.currentNode.data);
  return parts.join(" ").replace(/\s+/g, " ").trim();
}
/** Texts of the direct rows of a list. */
export const rowsOf = (id) => [...document.getElementById(id).children].map(textOf);
/** The buttons inside a node, by label. */
export const buttonsOf = (node) => [...node.querySelectorAll("button")].map((b) => textOf(b));
export const findButton = (node, label) => [...node.querySelectorAll("button")].find((b) => textOf(b) === label);
