// Admin tab: who sees it, airtime and today cards, opening hours, blocked numbers, live calls and the team.
import { ApiError } from "./api.js";

export const CLOSURE_NAME = "Closed from the app";
export const LOW_BALANCE = 500;
export const LIVE_EVERY_MS = 5000;

const NOT_ALLOWED = "Your account is not allowed to do that.";
const CONFLICT = "Someone changed the call rules just now. Check them and try again.";
const NO_RULES = "Could not load the call rules.";
const NO_CALLS = "Could not load live calls.";
const NO_TEAM = "Could not load the team.";
const ENTER_FULL = "Enter a full number, such as 0712 345 678 or +254712345678. End with * to block a prefix.";

// Monitoring modes in button order, with the right that shows each button.
const MODES = [
  { mode: "LISTEN", label: "Listen", right: "MONITOR_LISTEN" },
  { mode: "WHISPER", label: "Whisper", right: "MONITOR_WHISPER" },
  { mode: "BARGE", label: "Join", right: "MONITOR_BARGE" },
];
const MODE_LABEL = new Map([["LISTEN", "Listening"], ["WHISPER", "Whispering"], ["BARGE", "Joined"]]);

// Agent states: label, dot class and sort position. Maps, so a service text can never reach a prototype key.
const AGENT_STATE = new Map([
  ["ON_CALL", { label: "On a call", dot: "busy", pos: 0 }],
  ["RINGING", { label: "Ringing", dot: "busy", pos: 1 }],
  ["AVAILABLE", { label: "Available", dot: "", pos: 2 }],
  ["PAUSED", { label: "Away", dot: "away", pos: 3 }],
  ["DO_NOT_DISTURB", { label: "Do not disturb", dot: "busy", pos: 4 }],
  ["OFFLINE", { label: "No phone connected", dot: "off", pos: 5 }],
  ["UNKNOWN", { label: "Status unknown", dot: "off", pos: 6 }],
]);
const stateRow = (state) => AGENT_STATE.get(state) ?? AGENT_STATE.get("AVAILABLE");

const isObj = (x) => x !== null && typeof x === "object" && !Array.isArray(x);
const text = (x) => (x == null ? "" : String(x));
const pad = (n, w = 2) => String(n).padStart(w, "0");

/** Block pattern the service wants ("+" and 4 to 15 digits, optional trailing "*"), or null. */
export function toBlockPattern(typed) {
  let t = text(typed).replace(/[\s().-]/g, "");
  if (/^0[0-9]{9}$/.test(t)) t = "+254" + t.slice(1);
  else if (/^254[0-9]{9}$/.test(t)) t = "+" + t;
  return /^\+[0-9]{4,15}\*?$/.test(t) ? t : null;
}

/** Missed-call rule shared with the Recents list: status and disposition joined by a blank. */
export function isMissed(call) {
  const words = `${text(call?.status)} ${text(call?.disposition)}`;
  return /miss|no[\s\S]?answer|abandon/i.test(words);
}

/** The device's local calendar date of an instant, YYYY-MM-DD. */
export function localDate(at) {
  return `${pad(at.getFullYear(), 4)}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`;
}

/**
 * The calendar date of `now` in an IANA zone, YYYY-MM-DD; the local date when the zone is missing or unknown.
 * Parts are read by type so no locale's date order can creep in.
 */
export function todayIn(zone, now) {
  const at = now instanceof Date ? now : new Date(now);
  if (zone) {
    try {
      const parts = new Intl.DateTimeFormat("en-US", {
        timeZone: String(zone), year: "numeric", month: "2-digit", day: "2-digit",
      }).formatToParts(at);
      const get = (type) => parts.find((p) => p.type === type)?.value ?? "";
      return `${get("year").padStart(4, "0")}-${get("month")}-${get("day")}`;
    } catch (e) {
      if (!(e instanceof RangeError)) throw e;
    }
  }
  return localDate(at);
}

/** The airtime amount an answer gives, or null when it gives none. */
export function airtimeFigure(answer) {
  let v;
  if (typeof answer === "number") v = answer;
  else if (isObj(answer)) {
    v = answer.balance ?? answer.currentBalance;
    if (v == null) v = answer.amount;
  } else return null;
  if (typeof v === "number") return v;
  if (v === null) return 0;
  if (typeof v === "string") {
    const n = Number(v);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const MONEY = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

/** Caption, figure, note and warning of the Airtime card for an amount (null: not available). */
export function airtimeCard(amount) {
  if (amount == null) return { figure: "—", note: "Not available", warn: false };
  const note = amount <= 0 ? "Out of airtime: calls out will fail"
    : amount < LOW_BALANCE ? "Running low: top up on the web" : "Top up on the web";
  return { figure: `KES ${MONEY.format(amount)}`, note, warn: amount < LOW_BALANCE };
}

export const isAdminRole = (role) => typeof role === "string" && /ADMIN|MANAGER|OWNER|SUPERVISOR/i.test(role);

const covers = (h, day) => isObj(h) && typeof h.start === "string" && typeof h.end === "string"
  && h.start !== "" && h.end !== "" && h.start <= day && h.end >= day;
const isOurs = (h) => h.name === CLOSURE_NAME;
const listOf = (x) => (Array.isArray(x) ? x : []);
/** How an agent is named in rows and questions: the name, else the extension. */
const whoOf = (a) => text(a.name) || `Ext ${text(a.extension)}`;

function whereOf(cfg) {
  const d = cfg.closedDestination;
  if (!isObj(d) || d.type == null || d.type === "") return "not set";
  const type = text(d.type).toLowerCase().replace(/_/g, " ");
  return text(d.value) === "" ? type : `${type} ${text(d.value)}`;
}

// Already blocked: a BLOCK rule, any direction, whose pattern is the new one, also once normalised.
const blocks = (cfg, pattern) => listOf(cfg.numberRules).some((r) => isObj(r) && r.action === "BLOCK"
  && (r.pattern === pattern || toBlockPattern(r.pattern) === pattern));

// An answer that failed, keyed on its text (an Error's JSON would lose the message).
class Failed {
  constructor(message) { this.message = message; }
  get key() { return `\u0000${this.message}`; }
}
const keyOf = (answer) => (answer instanceof Failed ? answer.key : String(JSON.stringify(answer ?? null)));

/** @param {{$: Function, el: Function, toast: Function, guarded: Function, ask: Function, dur: Function, getApi: Function}} h */
export function createAdmin({ $, el, toast, guarded, ask, dur, getApi }) {
  let rights = null;      // role rights, null when the service named none
  let policy = null;      // held PbxPolicy
  let timer = null;
  let busy = false;       // one change at a time across the tab
  let callsKey = "";
  let teamKey = "";
  let gen = 0;            // advanced by reset: work of an ended session draws nothing
  let openEpoch = 0;      // advanced by open and close: live answers of an earlier opening are dropped
  let isOpen = false;
  let livePending = 0;    // live loads of this session still unanswered
  let drawnDay = null;    // the zone's date the hours box was drawn for
  let seq = 0;            // load numbers: a box draws only answers newer than the one it shows
  const drawn = { balance: 0, today: 0, policy: 0, calls: 0, team: 0 };
  const collator = new Intl.Collator();

  const can = (right) => rights == null || rights[right] === true;
  const here = () => ({ api: getApi(), gen });
  const current = (s) => s.api != null && s.gen === gen && s.api === getApi();
  const numbered = (s) => ({ ...s, n: ++seq });
  // Claims a box for a load's answer: false when the session ended or a later load drew the box.
  const claim = (s, box) => {
    if (!current(s) || drawn[box] >= s.n) return false;
    drawn[box] = s.n;
    return true;
  };

  function msg(e, fallback) {
    if (e instanceof ApiError) return e.status === 403 ? NOT_ALLOWED : e.message || fallback;
    console.error(e);
    return fallback;
  }

  const emptyRow = (message) => el("li", { class: "empty" }, message);
  const chip = (label, onclick, cls = "chip") => el("button", { type: "button", class: cls, onclick }, label);
  const fill = (node, rows) => {
    const frag = document.createDocumentFragment();
    frag.append(...rows);
    node.replaceChildren(frag);
  };

  function card(id, caption, { figure, note, warn }) {
    $(id).replaceChildren(el("small", {}, caption), el("strong", {}, figure),
      el("small", { class: warn ? "warn" : "" }, note));
  }

  // ---- access ----

  async function detect() {
    const api = getApi();
    reset();
    if (!api) return false;
    const s = here();
    let list;
    try {
      list = await guarded(() => api.rolePermissions());
    } catch {
      return false;
    }
    if (!current(s) || !Array.isArray(list)) return false;
    const role = text(api.session?.role);
    const roles = list.filter(isObj);
    const entry = roles.find((r) => r.role === role)
      ?? roles.find((r) => typeof r.role === "string" && r.role.toLowerCase() === role.toLowerCase());
    rights = isObj(entry?.rights) ? entry.rights : null;
    const shown = isAdminRole(role) || rights?.VIEW_WALLBOARD === true;
    $("tab-btn-admin").hidden = !shown;
    return shown;
  }

  function stopPoll() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function reset() {
    gen++;
    stopPoll();
    isOpen = false;
    openEpoch++;
    rights = null;
    policy = null;
    busy = false;
    livePending = 0;
    callsKey = "";
    teamKey = "";
    drawnDay = null;
    for (const id of ["adm-balance", "adm-today", "adm-hours", "adm-calls", "adm-team", "adm-disabled", "adm-blocked"]) {
      $(id).replaceChildren();
    }
    $("adm-team-sum").textContent = "";
    $("adm-disabled-head").hidden = true;
    $("adm-block-form").hidden = true;
    $("adm-block-input").value = "";
    $("tab-btn-admin").hidden = true;
  }

  function open() {
    stopPoll();
    isOpen = true;
    openEpoch++;
    loadSlow();
    loadLive();
    timer = setInterval(tick, LIVE_EVERY_MS);
  }

  function close() {
    stopPoll();
    isOpen = false;
    openEpoch++;
  }

  function tick() {
    if (document.hidden || document.visibilityState === "hidden") return;
    // Past midnight in the account's zone the box must act on the new day.
    if (policy && todayIn(policy.configuration.timezone, new Date()) !== drawnDay) drawPolicy();
    if (livePending === 0) loadLive();
  }

  function refresh() {
    loadSlow();
    loadLive();
  }

  // ---- slow cards ----

  function loadSlow() {
    const s = here();
    if (!s.api) return;
    loadBalance(numbered(s));
    loadToday(numbered(s));
    loadPolicy(s);
  }

  async function loadBalance(s) {
    let amount = null;
    try {
      const answer = await guarded(() => s.api.airtimeBalance());
      if (answer === undefined) return;
      amount = airtimeFigure(answer);
    } catch (e) {
      if (!(e instanceof ApiError)) console.error(e);
    }
    if (claim(s, "balance")) card("adm-balance", "Airtime", airtimeCard(amount));
  }

  async function loadToday(s) {
    let shown = { figure: "—", note: "Not available", warn: false };
    try {
      const answer = await guarded(() => s.api.recentCalls(0, 200));
      if (answer === undefined) return;
      const today = localDate(new Date());
      const calls = listOf(answer).slice(0, 200).filter((c) => {
        if (!isObj(c) || typeof c.startTime !== "string" || c.startTime === "") return false;
        const at = new Date(c.startTime);
        return !Number.isNaN(at.getTime()) && localDate(at) === today;
      });
      const n = calls.length;
      const m = calls.filter(isMissed).length;
      shown = { figure: n === 1 ? "1 call" : `${n} calls`, note: `${n - m} answered · ${m} missed`, warn: m > 0 };
    } catch (e) {
      if (!(e instanceof ApiError)) console.error(e);
    }
    if (claim(s, "today")) card("adm-today", "Today", shown);
  }

  // ---- policy: opening hours and blocked numbers ----

  async function loadPolicy(base) {
    const s = numbered(base);
    let answer;
    let failure = null;
    try {
      answer = await guarded(() => s.api.pbxPolicy());
      if (answer === undefined) return;
      if (!isObj(answer) || !isObj(answer.configuration)) failure = NO_RULES;
    } catch (e) {
      failure = msg(e, NO_RULES);
    }
    if (!claim(s, "policy")) return;
    if (failure !== null) {
      policy = null;
      drawnDay = null;
      $("adm-hours").replaceChildren(el("p", { class: "muted" }, failure));
      $("adm-blocked").replaceChildren();
      $("adm-block-form").hidden = true;
      return;
    }
    policy = answer;
    drawPolicy();
  }

  function drawPolicy() {
    const cfg = policy.configuration;
    drawHours(cfg);
    drawBlocked(cfg);
  }

  function drawHours(cfg) {
    const today = todayIn(cfg.timezone, new Date());
    drawnDay = today;
    const box = $("adm-hours");
    const where = whereOf(cfg);
    if (cfg.scheduleEnabled !== true) {
      box.replaceChildren(
        el("div", { class: "adm-row" }, el("strong", {}, "Open as usual"), el("span", { class: "pill" }, "No out-of-hours routing")),
        el("p", { class: "muted" }, "To close from the app, first turn on “Route calls differently outside business hours” on the web (Phone system → Business hours & rules), so closed calls have somewhere to go."),
      );
      return;
    }
    const closure = listOf(cfg.holidays).find((h) => covers(h, today));
    let title, pill, pillCls, para, button;
    if (!closure) {
      [title, pill, pillCls] = ["Following business hours", "Normal", "pill ok"];
      para = `When closed, calls go to: ${where}.`;
      button = el("button", { type: "button", class: "danger", onclick: closeToday }, "Close for today");
    } else if (isOurs(closure)) {
      [title, pill, pillCls] = ["Closed today", "Closed from the app", "pill bad"];
      para = `When closed, calls go to: ${where}.`;
      button = el("button", { type: "button", class: "primary", onclick: openAgain }, "Open again");
    } else {
      const name = text(closure.name) || "Closure";
      [title, pill, pillCls] = ["Closed today", name, "pill bad"];
      para = `“${name}” runs to ${closure.end}. Change it on the web.`;
      button = el("button", { type: "button", class: "secondary", disabled: "" }, "Closed on the web");
    }
    box.replaceChildren(
      el("div", { class: "adm-row" }, el("strong", {}, title), el("span", { class: pillCls, title: pill }, pill)),
      el("p", {}, para),
      button,
    );
  }

  function drawBlocked(cfg) {
    $("adm-block-form").hidden = false;
    const dirText = (d) => (d === "INBOUND" ? "Incoming" : d === "OUTBOUND" ? "Outgoing" : "Both directions");
    const rows = listOf(cfg.numberRules).filter((r) => isObj(r) && r.action === "BLOCK").map((r) => el("li", { class: "static" },
      el("div", { class: "who" }, el("strong", {}, text(r.pattern)), el("small", {}, dirText(r.direction))),
      el("button", { type: "button", class: "link", onclick: () => unblock(r) }, "Unblock")));
    fill($("adm-blocked"), rows.length ? rows : [emptyRow("No blocked numbers")]);
  }

  async function closeToday() {
    const s = here();
    const cfg = policy?.configuration ?? {};
    const zone = text(cfg.timezone) || "local time";
    const body = `New calls go to ${whereOf(cfg)} until you open again, or until midnight (${zone}). Calls in progress are not cut.`;
    if (!(await ask("Close for today?", body, "Close now"))) return;
    await savePolicy(s, (c) => {
      const today = todayIn(c.timezone, new Date());
      const holidays = listOf(c.holidays);
      if (holidays.some((h) => covers(h, today) && isOurs(h))) return null;
      c.holidays = [...holidays, { name: CLOSURE_NAME, start: today, end: today }];
      return c;
    }, "Closed. New calls go to your closed route.");
  }

  async function openAgain() {
    const s = here();
    if (!(await ask("Open again?", "New calls follow your normal business hours again.", "Open"))) return;
    await savePolicy(s, (c) => {
      const today = todayIn(c.timezone, new Date());
      const holidays = listOf(c.holidays);
      const kept = holidays.filter((h) => !(covers(h, today) && isOurs(h)));
      if (kept.length === holidays.length) return null;
      c.holidays = kept;
      return c;
    }, "Open again.");
  }

  async function block(ev) {
    ev.preventDefault();
    const input = $("adm-block-input");
    const pattern = toBlockPattern(input.value);
    if (!pattern) {
      toast(ENTER_FULL);
      return;
    }
    if (policy && blocks(policy.configuration, pattern)) {
      toast(`${pattern} is already blocked.`);
      return;
    }
    const s = here();
    if (!(await ask(`Block ${pattern}?`, "Calls from this number are refused straight away, for the whole account.", "Block"))) return;
    await savePolicy(s, (c) => {
      if (blocks(c, pattern)) return `${pattern} is already blocked.`;
      c.numberRules = [...listOf(c.numberRules), { direction: "INBOUND", action: "BLOCK", pattern }];
      return c;
    }, `${pattern} is blocked.`);
    if (s.gen === gen) input.value = "";
  }

  async function unblock(rule) {
    const s = here();
    const pattern = text(rule.pattern);
    if (!(await ask(`Unblock ${pattern}?`, "Calls from this number are let through again.", "Unblock"))) return;
    await savePolicy(s, (c) => {
      const rules = listOf(c.numberRules);
      const kept = rules.filter((r) => !(isObj(r) && r.action === "BLOCK" && r.pattern === rule.pattern && r.direction === rule.direction));
      if (kept.length === rules.length) return null;
      c.numberRules = kept;
      return c;
    }, `${pattern} is unblocked.`);
  }

  /**
   * The one way the tab changes the policy. `change` gets a deep copy of the configuration held now and
   * returns the changed one, null when there is nothing to change, or a text to toast instead.
   */
  async function savePolicy(s, change, done) {
    if (!current(s) || !policy || busy) return;
    busy = true;
    const held = policy;
    const cfg = change(structuredClone(held.configuration));
    if (cfg === null || typeof cfg === "string") {
      busy = false;
      if (cfg) toast(cfg);
      drawPolicy();
      return;
    }
    let answer;
    try {
      answer = await guarded(() => s.api.savePbxPolicy(held.version, cfg));
    } catch (e) {
      if (!current(s)) return;
      toast(e instanceof ApiError && e.status === 409 ? CONFLICT : msg(e, "Could not save the call rules."));
      // The lock stays until the service's current rules are on screen again.
      loadPolicy(s).then(() => { if (current(s)) busy = false; });
      return;
    }
    if (!current(s)) return;
    if (answer === undefined) { // the guard ended the session without resetting it
      busy = false;
      return;
    }
    // Newer than any load started so far: an older answer in flight must not bring the old version back.
    drawn.policy = ++seq;
    policy = isObj(answer) && isObj(answer.configuration) ? answer
      : { version: isObj(answer) && answer.version != null ? answer.version : held.version, configuration: cfg };
    drawPolicy();
    toast(done);
    busy = false;
    loadPolicy(s);
  }

  // ---- live calls and team ----

  async function loadLive() {
    const base = here();
    if (!base.api) return;
    const s = numbered(base);
    const epoch = openEpoch;
    livePending++;
    const [calls, agents, paused] = await Promise.all([
      guarded(() => s.api.liveCalls()).catch((e) => new Failed(msg(e, NO_CALLS))),
      guarded(() => s.api.liveAgents()).catch((e) => new Failed(msg(e, NO_TEAM))),
      guarded(() => s.api.pausedAgents()).catch(() => []),
    ]);
    if (s.gen === gen) livePending--;
    if (!isOpen || epoch !== openEpoch) return;
    drawCalls(s, calls);
    drawTeam(s, agents, paused);
  }

  const sinceText = (since) => {
    const t = Date.parse(since);
    return Number.isNaN(t) ? "" : dur((Date.now() - t) / 1000);
  };

  function drawCalls(s, answer) {
    if (!claim(s, "calls")) return;
    const list = $("adm-calls");
    const key = keyOf(answer);
    if (key === callsKey) {
      for (const span of list.querySelectorAll("span[data-since]")) {
        const t = sinceText(span.dataset.since);
        if (span.textContent !== t) span.textContent = t;
      }
      return;
    }
    callsKey = key;
    if (answer instanceof Failed || !isObj(answer)) {
      fill(list, [emptyRow(answer instanceof Failed && answer.message ? answer.message : NO_CALLS)]);
      return;
    }
    const rows = [];
    if (answer.known === false) rows.push(emptyRow("The phone system did not answer just now."));
    for (const call of listOf(answer.calls)) if (isObj(call)) rows.push(callRow(s, call));
    if (!rows.length) rows.push(emptyRow("No calls in progress"));
    fill(list, rows);
  }

  function callRow(s, call) {
    const other = call.otherAgent ? `${text(call.otherAgent)} (ext ${text(call.otherParty)})` : text(call.otherParty) || "—";
    const small = el("small", {}, other);
    if (call.since != null && call.since !== "") {
      const span = el("span", {}, sinceText(call.since));
      span.dataset.since = text(call.since);
      small.append(" · ", span);
    }
    const who = el("div", { class: "who" }, el("strong", {}, `${text(call.agentName) || "Agent"} · ext ${text(call.extension)}`), small);
    const actions = el("div", { class: "adm-actions" });
    if (call.state !== "CONNECTED") {
      actions.append(el("small", { class: "muted" }, "Ringing"));
    } else if (call.monitorSessionId) {
      const mode = text(call.monitorMode) || "LISTEN";
      const watching = `${MODE_LABEL.get(mode) ?? mode} · ext ${text(call.monitoredBy)}`;
      actions.append(el("span", { class: "pill warn", title: watching }, watching));
      for (const m of MODES) {
        if (m.mode === mode || !can(m.right)) continue;
        actions.append(chip(m.label, () => act(s, (api) => api.monitorMode(call.monitorSessionId, m.mode),
          `Now ${MODE_LABEL.get(m.mode).toLowerCase()}.`)));
      }
      actions.append(chip("Stop", () => act(s, (api) => api.monitorStop(call.monitorSessionId), "Stopped.")));
    } else {
      for (const m of MODES) {
        if (can(m.right)) actions.append(chip(m.label, () => startMonitor(s, call, m)));
      }
    }
    return el("li", { class: "static adm-call" }, who, actions);
  }

  async function startMonitor(s, call, m) {
    if (m.mode === "BARGE") {
      const name = text(call.agentName) || "The agent";
      if (!(await ask("Join the call?", `${name} and the caller will both hear you.`, "Join"))) return;
    }
    await act(s, (api) => api.monitorStart(call.sipId, m.mode), `${m.label}: this phone will ring. Answer it to start.`);
  }

  // The action rule shared by every live action: one change at a time, toast, reload the lists.
  async function act(s, op, done) {
    if (!current(s) || busy) return;
    busy = true;
    try {
      const answer = await guarded(() => op(s.api));
      if (!current(s)) return;
      if (answer === undefined) {
        busy = false;
        return;
      }
      toast(done);
    } catch (e) {
      if (!current(s)) return;
      toast(msg(e, "That did not work. Try again."));
    }
    busy = false;
    loadLive();
  }

  function drawTeam(s, answer, pausedAnswer) {
    if (!claim(s, "team")) return;
    const paused = listOf(pausedAnswer);
    const key = answer instanceof Failed ? answer.key : String(JSON.stringify([answer ?? null, paused]));
    if (key === teamKey) return;
    teamKey = key;
    const team = $("adm-team");
    if (answer instanceof Failed || !isObj(answer)) {
      fill(team, [emptyRow(answer instanceof Failed && answer.message ? answer.message : NO_TEAM)]);
      return;
    }
    const pauses = new Map(paused.filter(isObj).map((p) => [p.agentId, p]));
    const me = s.api.session?.agentId;
    const manages = isAdminRole(s.api.session?.role);
    const byName = (a, b) => collator.compare(text(a.name), text(b.name));
    const agents = listOf(answer.agents).filter((a) => isObj(a) && !a.deactivated);

    const disabled = agents.filter((a) => a.archived).sort(byName);
    $("adm-disabled-head").hidden = disabled.length === 0;
    fill($("adm-disabled"), disabled.map((a) => {
      const ext = text(a.extension);
      return el("li", { class: "static" }, el("span", { class: "dot off" }),
        el("div", { class: "who" }, el("strong", {}, whoOf(a)), el("small", {}, ext ? `Ext ${ext} · Disabled` : "Disabled")),
        manages ? chip("Restore", () => restore(s, a)) : null);
    }));

    const shown = agents.filter((a) => !a.archived)
      .sort((a, b) => stateRow(a.state).pos - stateRow(b.state).pos || byName(a, b));
    const able = shown.filter((a) => a.state !== "OFFLINE").length;
    $("adm-team-sum").textContent = shown.length ? `${able} of ${shown.length} can take calls` : "";
    fill(team, shown.length ? shown.map((a) => {
      const row = stateRow(a.state);
      const ext = text(a.extension);
      let label = row.label;
      if (a.state === "PAUSED" && pauses.has(a.id)) {
        const p = pauses.get(a.id);
        label = `Away · ${text(p.reasonLabel) || "no reason given"}${p.autoPaused ? " (automatic)" : ""}`;
      }
      return el("li", { class: "static" }, el("span", { class: row.dot ? `dot ${row.dot}` : "dot" }),
        el("div", { class: "who" }, el("strong", {}, whoOf(a)), el("small", {}, `${ext ? `Ext ${ext} · ` : ""}${label}`)),
        manages && a.id !== me ? chip("Disable", () => disable(s, a), "chip danger-chip") : null);
    }) : [emptyRow("Nobody yet")]);
  }

  async function disable(s, a) {
    const who = whoOf(a);
    const onCall = a.state === "ON_CALL" || a.state === "RINGING" ? " They are on a call right now." : "";
    const body = `They stop signing in and taking calls, and their seat is freed. Their calls and recordings stay. You can restore them later.${onCall}`;
    if (!(await ask(`Disable ${who}?`, body, "Disable"))) return;
    await act(s, (api) => api.archiveAgent(a.id), `${who} can no longer sign in or take calls.`);
  }

  async function restore(s, a) {
    const who = whoOf(a);
    if (!(await ask(`Restore ${who}?`, "They can sign in and take calls again.", "Restore"))) return;
    await act(s, (api) => api.unarchiveAgent(a.id), `${who} is restored.`);
  }

  $("adm-block-form").addEventListener("submit", block);
  $("adm-refresh").addEventListener("click", refresh);

  return { detect, reset, open, close };
}
