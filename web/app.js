// Brevlo page controller: start-up, sign-in and sign-out, the expiry guard, tabs, keypads, lists, presence,
// the account sheet, the call screen with ring tone and notifications, and the screenshot tour.
import { Api, ApiError, SESSION_EXPIRED, normalizeWorkspace, vault, PRESENCE } from "./api.js";
import { DemoPhone, DEMO_WORKSPACE, DEMO_EMAIL, DEMO_PASSWORD, DEMO_MOBILES, isDemo } from "./demo.js";
import { Phone } from "./phone.js";
import { callkit } from "./callkit.js";
import { createAdmin, isMissed } from "./admin.js";
import { TOUR, TOUR_URL } from "./tour.js";

// The host bridge is read once; a plain browser has none.
const bridge = globalThis.hostBridge ?? null;

export const KEYS = [
  ["1", ""], ["2", "ABC"], ["3", "DEF"],
  ["4", "GHI"], ["5", "JKL"], ["6", "MNO"],
  ["7", "PQRS"], ["8", "TUV"], ["9", "WXYZ"],
  ["*", ""], ["0", "+"], ["#", ""],
];
const TOAST_MS = 3500;
const TOAST_GAP = 12;
const RELOAD_AFTER_CALL_MS = 1500;
const RING_EVERY_MS = 3000;
const EXT_EVERY_MS = 5000;
const STOP_CAP_MS = 3000;
const SVG_NS = "http://www.w3.org/2000/svg";

// ---- module state -------------------------------------------------------------------------------------
let api = null;
let phone = null;
let contactsCache = [];
let admin = null;
let callTimer = null;
let speakerOn = false;
let ckState = null;
let pushReady = false;
let playerUrl = null;
let extTimer = null;
let toastTimer = null;
let reloadTimer = null;
let loginBusy = false;
let signOutRun = null;

// ---- utilities ----------------------------------------------------------------------------------------
export const $ = (id) => document.getElementById(id);

/** Builds an element without ever parsing markup: texts become text nodes, `on…` keys bind functions only. */
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined) continue;
    if (key === "class") node.className = String(value);
    else if (key.startsWith("on")) { if (typeof value === "function") node.addEventListener(key.slice(2), value); }
    else node.setAttribute(key, String(value));
  }
  appendAll(node, children);
  return node;
}

function appendAll(node, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) appendAll(node, child);
    else if (typeof child === "object" && typeof child.nodeType === "number") node.append(child);
    else node.append(document.createTextNode(String(child)));
  }
}

/** A constant SVG glyph: a 24-unit view box with the given paths and circles, hidden from assistive tech. */
function glyph(size, shapes) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  for (const [kind, attrs] of shapes) {
    const shape = document.createElementNS(SVG_NS, kind);
    for (const [k, v] of Object.entries(attrs)) shape.setAttribute(k, v);
    svg.append(shape);
  }
  return svg;
}

export function personIcon() {
  return glyph(20, [
    ["circle", { cx: "12", cy: "8", r: "4", fill: "currentColor" }],
    ["path", { d: "M4 20c0-4 4-6 8-6s8 2 8 6", fill: "currentColor" }],
  ]);
}

export function toast(message, ms = TOAST_MS) {
  const box = $("toast");
  box.textContent = String(message ?? "");
  box.hidden = false;
  placeToast();
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { box.hidden = true; toastTimer = null; }, ms);
}

/**
 * Keeps the toast off the call screen's buttons. It stays where the style puts it when that is clear; else it
 * stands just above the buttons it would cover (End first, then the controls or the keypad above them), and
 * where no room is left below the caller's name, at the top over that name. Run again whenever the call
 * screen's buttons move: the screen shown or hidden, answered, its keypad opened or closed, the window resized.
 */
function placeToast() {
  const box = $("toast");
  const call = $("call");
  box.style.removeProperty("top");
  box.style.removeProperty("bottom");
  if (box.hidden || call.hidden) return;
  const buttons = [...call.querySelectorAll("button")].map((b) => b.getBoundingClientRect())
    .filter((r) => r.width > 0 && r.height > 0);
  for (let moves = 0; moves < buttons.length; moves++) {
    const t = box.getBoundingClientRect();
    // A button counts as covered when the toast comes nearer than the gap above or below it (half a pixel spare).
    const covered = buttons.filter((r) => r.left < t.right && t.left < r.right
      && r.top - TOAST_GAP < t.bottom - 0.5 && t.top < r.bottom + TOAST_GAP - 0.5);
    if (!covered.length) return;
    const bottom = Math.min(...covered.map((r) => r.top)) - TOAST_GAP;
    if (bottom - t.height < TOAST_GAP) {
      box.style.top = `calc(${TOAST_GAP}px + env(safe-area-inset-top))`;
      box.style.bottom = "auto";
      return;
    }
    box.style.bottom = `${document.documentElement.clientHeight - bottom}px`;
  }
}

function hideToast() {
  clearTimeout(toastTimer);
  toastTimer = null;
  $("toast").hidden = true;
}

let askAnswer = null;
/** The yes/no sheet; Escape or any other close answers no, and so does a newer question for an open one. */
export function ask(title, body, okLabel) {
  askAnswer?.(false);
  const sheet = $("confirm");
  $("confirm-title").textContent = String(title ?? "");
  $("confirm-body").textContent = String(body ?? "");
  $("confirm-ok").textContent = String(okLabel ?? "");
  return new Promise((resolve) => {
    const answer = (value) => {
      if (askAnswer !== answer) return;
      askAnswer = null;
      sheet.removeEventListener("close", onClose);
      resolve(value);
    };
    // The close event comes a moment after the close: by then the sheet may be open for the next question.
    const onClose = () => { if (!sheet.open) answer(false); };
    const reply = (value) => {
      answer(value);
      if (sheet.open) sheet.close();
    };
    askAnswer = answer;
    $("confirm-ok").onclick = () => reply(true);
    $("confirm-cancel").onclick = () => reply(false);
    sheet.addEventListener("close", onClose);
    if (!sheet.open) sheet.showModal();
  });
}

/** Whole minutes, a colon and two-digit seconds; anything that is not a finite number reads "0:00". */
export function dur(seconds) {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return "0:00";
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/** One or two capital initials of a name, or the person icon when the name holds no letter. */
export function initials(name) {
  const text = typeof name === "string" ? name : "";
  const words = text.replace(/[^\p{L}\s]/gu, " ").trim().split(/\s+/).filter(Boolean);
  if (!words.length) return personIcon();
  return words.slice(0, 2).map((w) => Array.from(w)[0]).join("").toUpperCase();
}

let timeFmt = null;
let dayFmt = null;
/** A call's start: the local time when it is today (local calendar), else day and short month. */
export function when(iso) {
  if (typeof iso !== "string" || !iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  if (today) {
    timeFmt ??= new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
    return timeFmt.format(d);
  }
  dayFmt ??= new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short" });
  return dayFmt.format(d);
}

const digitsOf = (value) => (typeof value === "string" || typeof value === "number" ? String(value) : "").replace(/[^0-9]/g, "");
/** Only what can be dialled: ASCII digits, "*", "#" and "+". */
export const dialable = (value) => String(value ?? "").replace(/[^0-9*#+]/g, "");

/**
 * The name of the first contact whose number matches: the last nine digits agree, or, for a number of
 * fewer than nine digits, all digits are equal (a short extension must not name a customer).
 */
export function matchName(number, contacts) {
  const d = digitsOf(number);
  if (!d) return "";
  const key = d.slice(-9);
  for (const c of Array.isArray(contacts) ? contacts : []) {
    if (!c || typeof c !== "object") continue;
    const cd = digitsOf(c.phoneNumber);
    if (!cd) continue;
    if (key.length < 9 ? cd === key : cd.endsWith(key)) return typeof c.name === "string" ? c.name : "";
  }
  return "";
}

export const nameFor = (number) => matchName(number, contactsCache);

export function show(screen) {
  $("login").hidden = screen !== "login";
  $("home").hidden = screen !== "home";
}

const isAborted = (e) => !!e && (e.aborted === true || e.name === "AbortError");

/**
 * Runs one service call. A 401 signs out as expired, but only when the session that made the call is still
 * the current one (a late 401 of a signed-out user must not sign out the next one); it then yields nothing.
 */
export async function guarded(operation) {
  const started = api;
  try {
    return await operation();
  } catch (e) {
    if (isAborted(e)) return undefined;
    if (e instanceof ApiError && e.status === 401) {
      if (started && api === started) await signOut(true);
      return undefined;
    }
    throw e;
  }
}

/** True while the api and phone captured at the start of an async step are still the current ones. */
const still = (a, p) => api === a && phone === p;

// ---- tabs and keypads ---------------------------------------------------------------------------------
export function showTab(tab) {
  for (const btn of document.querySelectorAll(".tabbar button")) {
    const on = btn.dataset.tab === tab;
    btn.classList.toggle("active", on);
    if (on) btn.setAttribute("aria-current", "page");
    else btn.removeAttribute("aria-current");
  }
  for (const name of ["recents", "dialer", "contacts", "admin"]) $(`tab-${name}`).hidden = name !== tab;
  if (tab === "recents") loadRecents();
  else if (tab === "dialer") $("dial-input").focus();
  if (tab === "admin") admin?.open();
  else admin?.close();
}

export function buildKeypad(container, onKey) {
  const keys = KEYS.map(([key, letters]) =>
    el("button", { type: "button", "aria-label": key, onclick: () => onKey(key) }, key, letters ? el("small", null, letters) : null));
  container.replaceChildren(...keys);
}

function wideRule(mq) {
  if (mq.matches && $("tab-recents").hidden && $("tab-contacts").hidden && $("tab-admin").hidden) showTab("recents");
}

/** Marks a call-screen toggle on or off, for the eye and for assistive technology. */
function mark(id, on) {
  const btn = $(id);
  btn.classList.toggle("on", !!on);
  btn.setAttribute("aria-pressed", on ? "true" : "false");
}

// ---- start-up -----------------------------------------------------------------------------------------
function wire() {
  $("login-form").addEventListener("submit", onLogin);
  admin = createAdmin({ $, el, toast, guarded, ask, dur, getApi: () => api });
  for (const btn of document.querySelectorAll(".tabbar button")) btn.addEventListener("click", () => showTab(btn.dataset.tab));
  const input = $("dial-input");
  buildKeypad($("keypad"), (key) => { input.value += key; });
  $("dial-back").addEventListener("click", () => { input.value = input.value.slice(0, -1); });
  $("dial-call").addEventListener("click", () => dial(input.value));
  input.addEventListener("keydown", (e) => {
    if (e.key !== "Enter") return;
    e.preventDefault();
    dial(input.value);
  });
  input.addEventListener("input", () => { const kept = dialable(input.value); if (kept !== input.value) input.value = kept; });
  buildKeypad($("call-keypad"), (key) => { if (phone) phone.dtmf(key); });
  trackKeyPresses();
  $("btn-answer").addEventListener("click", ownPress(answerCall));
  $("btn-decline").addEventListener("click", ownPress(hangUp));
  $("btn-hangup").addEventListener("click", ownPress(hangUp));
  $("btn-mute").addEventListener("click", toggleMute);
  $("btn-hold").addEventListener("click", toggleHold);
  $("btn-speaker").addEventListener("click", () => setSpeaker(!speakerOn));
  $("btn-keypad").addEventListener("click", () => {
    const pad = $("call-keypad");
    pad.hidden = !pad.hidden;
    $("call").classList.toggle("keys", !pad.hidden);
    mark("btn-keypad", !pad.hidden);
    placeToast();
  });
  $("contact-search").addEventListener("input", () => renderContacts());
  $("status-btn").addEventListener("click", () => openStatusMenu());
  $("account-btn").addEventListener("click", () => openAccount());
  $("account").addEventListener("close", () => { clearInterval(extTimer); extTimer = null; });
  $("player").addEventListener("close", () => stopPlayer());
  $("sign-out").addEventListener("click", () => signOut(false));
  for (const btn of document.querySelectorAll("[data-close]")) {
    btn.addEventListener("click", () => { const d = btn.closest("dialog"); if (d?.open) d.close(); });
  }
  addEventListener("resize", () => placeToast());
  const mq = matchMedia("(min-width: 760px)");
  mq.addEventListener("change", () => wideRule(mq));
  wideRule(mq);
  addEventListener("online", () => { if (phone) phone.nudge(); });
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState !== "visible") return;
    if (phone && typeof phone.resume === "function") phone.resume();
    loadRecents();
  });
}

async function main() {
  wire();
  if (!bridge && isDemo()) $("ws").value = DEMO_WORKSPACE;
  if (bridge) {
    try { $("app-version").textContent = (await bridge.appVersion()) || ""; } catch { /* version stays as it is */ }
    try { if ((await bridge.invoke("speaker", { on: false })) === true) $("btn-speaker").hidden = false; } catch { /* stays hidden */ }
  } else {
    $("app-version").textContent = "";
  }
  const stored = await vault.load();
  if (stored && typeof stored === "object" && stored.accessToken && stored.agentId) enter(stored);
  else show("login");
  try { ckState = await callkit.init(ckHandlers); } catch { ckState = null; }
  registerPush();
  if (TOUR) runTour();
}

// ---- sign-in and sign-out -----------------------------------------------------------------------------
function loginFail(message) {
  const line = $("login-error");
  line.textContent = message;
  line.hidden = false;
}

export async function onLogin(event) {
  event?.preventDefault();
  if (loginBusy) return;
  $("login-error").hidden = true;
  const workspace = normalizeWorkspace($("ws").value);
  const email = $("email").value.trim();
  const password = $("password").value;
  if (!workspace) return loginFail("Enter your workspace, the first part of your Brevlo web address.");
  if (!email || !password) return loginFail("Enter your email and password.");
  loginBusy = true;
  const btn = $("login-btn");
  btn.disabled = true;
  btn.textContent = "Signing in…";
  try {
    const session = await Api.login(workspace, email, password);
    if (!session || !session.agentId || !session.pbxExtension) {
      loginFail("This account has no phone extension. Ask your admin to set you up as an agent.");
      return;
    }
    $("password").value = "";
    await vault.save(session);
    enter(session);
  } catch (e) {
    loginFail(e instanceof ApiError ? e.message : "Sign-in failed. Please try again.");
  } finally {
    loginBusy = false;
    btn.disabled = false;
    btn.textContent = "Sign in";
  }
}

export function enter(session) {
  const a = new Api(session, (renewed) => { if (api === a) vault.save(renewed); });
  api = a;
  const name = session.name || session.userEmail || "";
  $("me-name").textContent = name;
  $("me-ext").textContent = session.pbxExtension ? `Ext. ${session.pbxExtension}` : "";
  fillAccountLines(session);
  show("home");
  startPhone();
  registerPush();
  loadRecents();
  loadContacts();
  loadPresence();
  admin.detect();
}

function serviceDomain() {
  return ($("ws").nextElementSibling?.textContent ?? "").replace(/^\./, "");
}

function fillAccountLines(session) {
  $("acc-name").textContent = session.name || session.userEmail || "";
  $("acc-detail").textContent = [session.userEmail, session.orgName].filter((t) => typeof t === "string" && t).join(" · ");
  $("acc-phone").textContent = `Extension ${session.pbxExtension ?? ""} · ${session.workspace}.${serviceDomain()}`;
}

/** Closes every sheet: the question answers no, the player frees its media. */
function closeSheets() {
  for (const id of ["status-menu", "account", "player", "confirm"]) {
    const d = $(id);
    if (d.open) d.close();
  }
}

const settleWithin = (promise, ms) => new Promise((resolve) => {
  const t = setTimeout(resolve, ms);
  Promise.resolve(promise).catch(() => {}).finally(() => { clearTimeout(t); resolve(); });
});

/**
 * Ends the sign-in. The service client and the phone are dropped first, so every step still running for
 * them stops on its next check, and a second sign-out joins the first.
 */
export function signOut(expired) {
  if (signOutRun) return signOutRun;
  signOutRun = (async () => {
    const a = api;
    const p = phone;
    api = null;
    phone = null;
    dropCallScreen();
    closeSheets();
    hideToast();
    try {
      if (!expired && pushReady && ckState?.installId && a) {
        try { await a.unregisterPushDevice(ckState.installId); } catch { /* best effort */ }
      }
      pushReady = false;
      try { a?.close?.(); } catch { /* nothing to close */ }
      if (callkit.uuid) Promise.resolve().then(() => callkit.end()).catch(() => {});
      if (p) {
        let stopping;
        try { stopping = p.stop(); } catch { stopping = null; }
        await settleWithin(stopping, STOP_CAP_MS);
        delete p.cfg;
      }
      admin.reset();
      clearUserData();
      showTab("recents");
      await vault.clear();
      closeSheets();
      show("login");
      if (expired) loginFail(SESSION_EXPIRED);
    } finally {
      signOutRun = null;
    }
  })();
  return signOutRun;
}

// ---- phone and call screen ----------------------------------------------------------------------------
export async function startPhone() {
  const a = api;
  if (!a) return;
  const p = isDemo(a.session?.workspace) ? new DemoPhone() : new Phone();
  phone = p;
  globalThis.__phone = p;
  const on = (type, fn) => p.addEventListener(type, (e) => { if (p === phone) fn(e.detail); });
  on("state", (state) => setBanner(state));
  on("incoming", (party) => onIncoming(party ?? {}));
  on("outgoing", (party) => {
    const number = party?.number ?? "";
    openCall({ number }, "Calling…", false);
    if (callkit.available) callkit.startOutgoing(number, nameFor(number));
  });
  on("established", () => { callkit.connected(); onEstablished(); });
  on("ended", () => closeCall());
  setBanner("connecting");
  try {
    const cfg = await guarded(() => a.sipConfig());
    if (!still(a, p)) return;
    await p.start(cfg ?? {});
  } catch (e) {
    if (!still(a, p)) return;
    setBanner("error", (e && e.message) || "Could not connect to the phone system.");
    if (p.cfg) p.scheduleReconnect();
  }
}

export function setBanner(state, text) {
  const banner = $("conn-banner");
  if (state === "registered") { banner.hidden = true; return; }
  banner.className = state === "error" ? "banner bad" : "banner";
  banner.textContent = text || "Connecting to the phone system…";
  banner.hidden = false;
}

export async function dial(number) {
  const n = dialable(number);
  const p = phone;
  if (!n || !p) return;
  try {
    await p.call(n);
  } catch (e) {
    if (phone !== p) return;
    toast((e && e.message) || "Could not place the call.");
    // A refused second call must not hide the call that is ringing or running.
    if (!p.session) closeCall();
  }
}

// ---- keys and the call actions --------------------------------------------------------------------
// The Enter or Space press under way and the element it went down on (null: before the page saw it).
let keyPress = null;
const PRESSING = ["Enter", " "];

function trackKeyPresses() {
  addEventListener("keydown", (e) => {
    if (!PRESSING.includes(e.key)) return;
    if (!e.repeat) keyPress = { key: e.key, origin: e.target };
    else if (!keyPress) keyPress = { key: e.key, origin: null };
  }, true);
  addEventListener("keyup", (e) => {
    const press = keyPress;
    if (!press || e.key !== press.key) return;
    // Space presses a button after its keyup has been dispatched: the press ends only after that.
    setTimeout(() => { if (keyPress === press) keyPress = null; }, 0);
  }, true);
  addEventListener("blur", () => { keyPress = null; });
}

/**
 * Answer, Decline and End act on a pointer, on assistive technology, or on a key that went down on the
 * button itself; never on a key pressed for something else (held down, or typed as the screen opened).
 */
function ownPress(action) {
  return (e) => {
    if (e.detail === 0 && keyPress && keyPress.origin !== e.currentTarget) return;
    action();
  };
}

// Where the keyboard focus was before the call screen took it, so that closing the screen can give it back.
let focusBeforeCall = null;

function showCallScreen() {
  const call = $("call");
  if (call.hidden) {
    const active = document.activeElement;
    focusBeforeCall = active && active !== document.body && !call.contains(active) ? active : null;
  }
  call.hidden = false;
  $("login").inert = true;
  $("home").inert = true;
  placeToast();
}

/** Hides the call screen and gives the screens below it back to the user, the focus where it was. */
function hideCallScreen() {
  const call = $("call");
  const hadFocus = call.contains(document.activeElement) || document.activeElement === document.body;
  call.hidden = true;
  $("login").inert = false;
  $("home").inert = false;
  placeToast();
  const back = focusBeforeCall;
  focusBeforeCall = null;
  // Only to an element still drawn: its tab may have been left meanwhile.
  if (hadFocus && back?.isConnected && back.getClientRects().length) back.focus({ preventScroll: true });
}

export function openCall(party, status, incoming) {
  closeSheets();
  const number = typeof party?.number === "string" ? party.number : String(party?.number ?? "");
  const given = typeof party?.name === "string" ? party.name : "";
  const shown = given || nameFor(number) || number;
  $("call-avatar").replaceChildren(initials(given || nameFor(number)));
  $("call-name").textContent = shown;
  $("call-number").textContent = shown === number ? "" : number;
  $("call-status").textContent = status;
  $("call-controls").hidden = true;
  $("call-keypad").hidden = true;
  $("call").classList.remove("keys");
  $("btn-answer").hidden = !incoming;
  $("btn-decline").hidden = !incoming;
  $("btn-hangup").hidden = !!incoming;
  for (const id of ["btn-mute", "btn-hold", "btn-keypad", "btn-speaker"]) mark(id, false);
  showCallScreen();
  // The screen itself takes the focus, not Answer or End: a key meant for the field below must not act here.
  $("call").focus({ preventScroll: true });
}

export async function onIncoming(party) {
  const p = phone;
  const number = party.number ?? "";
  const shownName = party.name || nameFor(number);
  if (callkit.available) {
    let answered = false;
    try {
      ({ answered } = await callkit.incoming(number, shownName));
    } catch {
      if (phone === p) p.hangup();
      return;
    }
    if (phone !== p) return;
    openCall(party, answered ? "Connecting…" : "Incoming call", !answered);
    if (answered) answerNow();
    return;
  }
  openCall(party, "Incoming call", true);
  ring.start();
  await raiseWindow();
  // A call answered, declined or ended while the window came forward is no longer an incoming call.
  if (phone !== p || !p || $("call").hidden || $("btn-answer").hidden) return;
  if (!document.hasFocus()) await notify("Incoming call", shownName || number);
}

async function raiseWindow() {
  try {
    const win = bridge?.currentWindow?.();
    if (!win) return;
    await win.unminimize();
    await win.show();
    await win.setFocus();
  } catch { /* best effort */ }
}

export function onEstablished() {
  ring.stop();
  $("btn-answer").hidden = true;
  $("btn-decline").hidden = true;
  $("btn-hangup").hidden = false;
  $("call-controls").hidden = false;
  placeToast();
  // Answer, which may hold the keyboard focus, has just been hidden: keep the focus on the call screen.
  if (!$("call").contains(document.activeElement) || document.activeElement.hidden) $("call").focus({ preventScroll: true });
  clearInterval(callTimer);
  const start = performance.now();
  const status = $("call-status");
  status.textContent = "0:00";
  callTimer = setInterval(() => {
    status.textContent = (phone?.held ? "On hold · " : "") + dur((performance.now() - start) / 1000);
  }, 1000);
}

/** Stops what a call screen holds (ring, timer, pending reload, speaker) and hides it. */
function dropCallScreen() {
  ring.stop();
  clearInterval(callTimer);
  callTimer = null;
  clearTimeout(reloadTimer);
  reloadTimer = null;
  try { callkit.ended(); } catch { /* nothing held */ }
  if (speakerOn) setSpeaker(false);
  hideCallScreen();
}

export function closeCall() {
  dropCallScreen();
  reloadTimer = setTimeout(() => { reloadTimer = null; loadRecents(); }, RELOAD_AFTER_CALL_MS);
}

export async function answerCall() {
  if (callkit.available) {
    try { await callkit.answer(); return; } catch { /* answer here instead */ }
  }
  answerNow();
}

export async function answerNow() {
  const p = phone;
  ring.stop();
  if (!p) return;
  try {
    await p.answer();
  } catch (e) {
    if (phone !== p) return;
    toast((e && e.message) || "Could not answer the call.");
    hangUp();
  }
}

export async function hangUp() {
  const p = phone;
  if (!p) return;
  if (callkit.available && callkit.uuid) {
    try { await callkit.end(); } catch { /* hang up here anyway */ }
  }
  try { await p.hangup(); } catch { /* the ended event closes the screen */ }
}

async function toggleMute() {
  const p = phone;
  if (!p) return;
  const want = !p.muted;
  if (callkit.available && callkit.uuid) {
    try { await callkit.setMuted(want); return; } catch { /* apply directly */ }
  }
  p.setMuted(want);
  mark("btn-mute", p.muted);
}

async function toggleHold() {
  const p = phone;
  if (!p) return;
  const want = !p.held;
  if (callkit.available && callkit.uuid) {
    try { await callkit.setHeld(want); return; } catch { /* apply directly */ }
  }
  await applyHold(p, want);
}

async function applyHold(p, want) {
  try {
    await p.setHeld(want);
  } catch {
    // Only a call that is still up and did not get there is worth a word.
    if (phone === p && p.session && p.held !== want) toast("Could not change hold.");
  }
  if (phone === p) mark("btn-hold", p.held);
}

export async function setSpeaker(on) {
  try {
    if (!bridge) throw new Error("no host");
    await bridge.invoke("speaker", { on });
  } catch {
    toast("Could not switch the speaker.");
    return;
  }
  speakerOn = on;
  mark("btn-speaker", on);
}

export async function notify(title, body) {
  if (!bridge || typeof bridge.showNotification !== "function") return;
  try {
    let allowed = await bridge.notificationAllowed();
    if (!allowed) allowed = (await bridge.requestPermission()) === "granted";
    if (allowed) await bridge.showNotification({ title, body });
  } catch { /* best effort */ }
}

/**
 * The ring tone: two 440 + 480 Hz pairs every three seconds, synthesised so that no audio file ships. The page
 * keeps one audio context for its whole life, made at the first ringing, running only while it rings: a context
 * for each ringing costs the web view memory that closing it does not give back.
 */
export const ring = {
  ctx: null,
  timer: null,
  out: null, // this ringing's output; cut off when it stops, with the tones still sounding or scheduled
  tones: [], // the oscillators of this ringing's last burst
  start() {
    this.stop();
    const ctx = this.context();
    if (!ctx) return;
    // The context starts, and stays between ringings, suspended: resume it (the web view needs no gesture).
    quietly(() => ctx.resume());
    let out;
    try {
      out = ctx.createGain();
      out.connect(ctx.destination);
    } catch { return; }
    this.out = out;
    const burst = () => {
      const tones = [];
      try {
        const t0 = ctx.currentTime;
        for (const at of [t0, t0 + 0.45]) {
          for (const f of [440, 480]) {
            const osc = ctx.createOscillator();
            const gain = ctx.createGain();
            osc.frequency.value = f;
            gain.gain.setValueAtTime(0.08, at);
            gain.gain.setValueAtTime(0, at + 0.4);
            osc.connect(gain).connect(out);
            osc.start(at);
            osc.stop(at + 0.4);
            tones.push(osc);
          }
        }
      } catch { /* a broken context plays nothing */ }
      this.tones = tones;
    };
    burst();
    this.timer = setInterval(burst, RING_EVERY_MS);
  },
  stop() {
    clearInterval(this.timer);
    this.timer = null;
    for (const osc of this.tones) { try { osc.stop(); } catch { /* already ended */ } }
    this.tones = [];
    const out = this.out;
    this.out = null;
    if (out) { try { out.disconnect(); } catch { /* ignored */ } }
    const ctx = this.ctx;
    if (ctx && ctx.state !== "closed") quietly(() => ctx.suspend());
  },
  /** The page's audio context, made on first use (again only if something closed it); null without audio. */
  context() {
    if (this.ctx && this.ctx.state !== "closed") return this.ctx;
    try { this.ctx = new AudioContext(); } catch { this.ctx = null; }
    return this.ctx;
  },
};

/** Runs an operation that may throw or give a promise that may reject, ignoring both. */
function quietly(operation) {
  try { Promise.resolve(operation()).catch(() => {}); } catch { /* ignored */ }
}

const ckHandlers = {
  answer() {
    if (phone?.session && phone.incoming) answerNow();
    else $("call-status").textContent = "Connecting…";
  },
  end() {
    if (phone?.session) Promise.resolve().then(() => phone.hangup()).catch(() => {});
    else closeCall();
  },
  mute(m) {
    if (!phone) return;
    phone.setMuted(!!m);
    mark("btn-mute", !!m);
  },
  async hold(h) {
    if (phone) await applyHold(phone, !!h);
  },
  dtmf(digits) {
    if (!phone) return;
    for (const key of String(digits ?? "")) phone.dtmf(key);
  },
  pushIncoming(call) {
    if (!api) { Promise.resolve().then(() => callkit.end()).catch(() => {}); return; }
    if (!phone?.session) {
      const answered = !!call?.answered;
      openCall({ number: call?.number ?? "", name: call?.name ?? "" }, answered ? "Connecting…" : "Incoming call", !answered);
    }
    if (typeof phone?.resume === "function") phone.resume();
  },
  token(t) {
    if (ckState) ckState.token = t;
    registerPush();
  },
  async background() {
    if (pushReady && !callkit.uuid && typeof phone?.suspend === "function") {
      try { await phone.suspend(); } catch { /* ignored */ }
    }
    callkit.backgroundDone();
  },
  foreground() {
    if (typeof phone?.resume === "function") phone.resume();
  },
};

export async function registerPush() {
  const a = api;
  if (!callkit.available || !a || !ckState?.token || isDemo(a.session?.workspace)) return;
  try {
    await guarded(() => a.registerPushDevice(ckState));
    if (api === a) pushReady = true;
  } catch {
    if (api === a) pushReady = false;
  }
}

// ---- recents, contacts and player ---------------------------------------------------------------------
const AUDIO_TYPES = { wav: "audio/wav", mp3: "audio/mpeg", ogg: "audio/ogg", m4a: "audio/mp4", gsm: "audio/x-gsm" };
const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
/** Service text, or empty text for anything missing or not text (numbers are written out). */
const txt = (v) => (typeof v === "string" ? v : typeof v === "number" && Number.isFinite(v) ? String(v) : "");

let collatorOnce = null;
const collator = () => (collatorOnce ??= new Intl.Collator());

// Only the newest load of each list draws; older answers are dropped.
let recentsSeq = 0;
let contactsSeq = 0;
let extSeq = 0;
let extLoading = 0; // extension loads not answered yet (each ends: the relay bounds every request)
let presenceSeq = 0;
let statusSeq = 0;
// Each opening of the player has its own token; bytes for an older one are dropped.
let playerToken = 0;

/** How one recent call reads: direction, the other party, missed or not, label and recording. */
export function callView(call, ownExtension) {
  const own = txt(ownExtension);
  const outgoing = own !== "" && txt(call?.callerNumber) === own;
  const number = txt(outgoing ? call?.receiverNumber : call?.callerNumber);
  const name = txt(outgoing ? call?.receiverName : call?.callerName);
  const missed = !outgoing && isMissed(call);
  const d = call?.duration;
  const label = (outgoing ? "Outgoing" : missed ? "Missed" : "Incoming") +
    (typeof d === "number" && Number.isFinite(d) && d > 0 ? ` · ${dur(d)}` : "");
  const recording = typeof call?.recordingUrl === "string" ? call.recordingUrl : "";
  return { outgoing, missed, number, name, label, recording };
}

/** The media type of a recording by its file name's extension ("audio/wav" when unknown). */
export function audioType(recordingUrl) {
  const m = /\.(\w+)(?:\?|$)/.exec(typeof recordingUrl === "string" ? recordingUrl : "");
  const ext = m ? m[1].toLowerCase() : "wav";
  return Object.prototype.hasOwnProperty.call(AUDIO_TYPES, ext) ? AUDIO_TYPES[ext] : "audio/wav";
}

/** Contacts matching a query (name, number, company), favourites first, then by name in locale order. */
export function filterContacts(list, query) {
  const q = String(query ?? "").trim().toLowerCase();
  const compare = collator().compare;
  return (Array.isArray(list) ? list : [])
    .filter((c) => isObj(c) && (!q || `${txt(c.name)} ${txt(c.phoneNumber)} ${txt(c.company)}`.toLowerCase().includes(q)))
    .map((c, i) => [c, i])
    .sort(([a, i], [b, j]) => (b.favorite === true) - (a.favorite === true) || compare(txt(a.name), txt(b.name)) || i - j)
    .map(([c]) => c);
}

function draw(list, rows) {
  const frag = document.createDocumentFragment();
  frag.append(...rows);
  list.replaceChildren(frag);
}

const emptyRow = (message) => el("li", { class: "empty" }, message);

/** Attributes of a row that dials: focusable, click, Enter or Space (keys of inner buttons excluded). */
function dialling(number, before) {
  const go = () => { before?.(); dial(number); };
  return {
    tabindex: "0",
    onclick: go,
    onkeydown: (e) => {
      if (e.target !== e.currentTarget || (e.key !== "Enter" && e.key !== " ")) return;
      e.preventDefault(); // Space must not scroll the list as well
      go();
    },
  };
}

function playIcon() {
  return glyph(18, [["path", { d: "M8 5.5v13l11-6.5z", fill: "currentColor" }]]);
}

function recentRow(call, own) {
  const v = callView(call, own);
  const who = v.name || v.number || "Unknown";
  const at = when(call.startTime);
  const attrs = { class: v.missed ? "missed" : null, title: v.number ? `Call ${v.number}` : null, ...(v.number ? dialling(v.number) : {}) };
  const play = v.recording ? el("button", {
    type: "button",
    class: "play",
    title: "Listen to the recording",
    "aria-label": `Listen to the recording of the call with ${v.name || v.number || "this caller"}`,
    onclick: (e) => { e.stopPropagation(); playRecording(call, who, v.label, at); },
    onkeydown: (e) => e.stopPropagation(),
  }, playIcon()) : null;
  return el("li", attrs,
    el("div", { class: "avatar" }, initials(v.name)),
    el("div", { class: "who" }, el("b", null, who), el("small", null, v.label)),
    play,
    el("div", { class: "when" }, at));
}

export async function loadRecents() {
  const a = api;
  if (!a) return;
  const seq = ++recentsSeq;
  try {
    const calls = await guarded(() => a.recentCalls());
    if (api !== a || seq !== recentsSeq) return;
    const own = a.session?.pbxExtension;
    const rows = (Array.isArray(calls) ? calls : []).filter(isObj).map((c) => recentRow(c, own));
    draw($("recents"), rows.length ? rows : [emptyRow("No calls yet")]);
  } catch (e) {
    if (api !== a || seq !== recentsSeq) return;
    draw($("recents"), [emptyRow((e && e.message) || "Could not load your calls.")]);
  }
}

export async function playRecording(call, who, label, at) {
  const a = api;
  if (!a) return;
  stopPlayer();
  const token = playerToken;
  const sheet = $("player");
  const msg = $("player-msg");
  const audio = $("player-audio");
  $("player-who").textContent = [who, label, at].filter((t) => typeof t === "string" && t).join(" · ");
  msg.textContent = "Loading the recording…";
  msg.hidden = false;
  audio.hidden = true;
  if (!sheet.open) sheet.showModal();
  const stale = () => api !== a || token !== playerToken || !sheet.open;
  try {
    const bytes = await guarded(() => a.recording(call.recordingUrl));
    if (stale() || bytes === undefined || bytes === null) return;
    const url = URL.createObjectURL(new Blob([bytes], { type: audioType(call.recordingUrl) }));
    if (playerUrl) URL.revokeObjectURL(playerUrl);
    playerUrl = url;
    audio.src = url;
    audio.hidden = false;
    msg.hidden = true;
    try { await audio.play(); } catch { /* the controls still work */ }
  } catch (e) {
    if (stale()) return;
    msg.textContent = (e && e.message) || "Could not load the recording.";
  }
}

export function stopPlayer() {
  playerToken++;
  const audio = $("player-audio");
  audio.pause();
  if (audio.hasAttribute("src")) {
    audio.removeAttribute("src");
    audio.load();
  }
  if (playerUrl) {
    URL.revokeObjectURL(playerUrl);
    playerUrl = null;
  }
}

export async function loadContacts() {
  const a = api;
  if (!a) return;
  const seq = ++contactsSeq;
  try {
    const list = await guarded(() => a.contacts());
    if (api !== a || seq !== contactsSeq) return;
    contactsCache = Array.isArray(list) ? list : [];
  } catch (e) {
    if (api !== a || seq !== contactsSeq) return;
    draw($("contacts"), [emptyRow((e && e.message) || "Could not load contacts.")]);
    return;
  }
  renderContacts();
}

function contactRow(c) {
  const name = txt(c.name);
  const number = txt(c.phoneNumber);
  const attrs = { title: number ? `Call ${number}` : null, ...(number ? dialling(number) : {}) };
  return el("li", attrs,
    el("div", { class: "avatar" }, initials(name)),
    el("div", { class: "who" },
      el("b", null, (c.favorite === true ? "★ " : "") + (name || number || "Unnamed")),
      el("small", null, [number, txt(c.company)].filter(Boolean).join(" · "))));
}

export function renderContacts() {
  const query = $("contact-search").value;
  const rows = filterContacts(contactsCache, query).map(contactRow);
  draw($("contacts"), rows.length ? rows : [emptyRow(query.trim() ? "No matches" : "No contacts yet")]);
}

// ---- presence and account sheet -----------------------------------------------------------------------
const presenceLabel = (state) => (PRESENCE.find(([key]) => key === state) ?? [null, "Available"])[1];
const presenceDot = (state) => (state === "AVAILABLE" ? "" : state === "DO_NOT_DISTURB" ? "busy" : state === "OFF_WORK" ? "off" : "away");
const dotEl = (kind) => el("span", { class: kind ? `dot ${kind}` : "dot", "aria-hidden": "true" });

export const EXT_STATE = new Map([
  ["ON_CALL", ["On a call", "busy", 0]],
  ["RINGING", ["Ringing", "busy", 1]],
  ["AVAILABLE", ["Available", "", 2]],
  ["PAUSED", ["Away", "away", 3]],
  ["DO_NOT_DISTURB", ["Do not disturb", "busy", 4]],
  ["OFFLINE", ["No phone connected", "off", 5]],
  ["UNKNOWN", ["Status unknown", "off", 6]],
]);

export function showPresence(state) {
  const label = presenceLabel(state);
  const chip = $("status-btn");
  $("status-label").textContent = label;
  $("status-dot").className = presenceDot(state) ? `dot ${presenceDot(state)}` : "dot";
  chip.dataset.state = state;
  chip.setAttribute("aria-label", `Status: ${label}`);
}

/** The chip's look before any state was shown. */
function resetPresence() {
  const chip = $("status-btn");
  delete chip.dataset.state;
  $("status-label").textContent = "Available";
  $("status-dot").className = "dot";
  chip.setAttribute("aria-label", "Status: Available");
}

export async function loadPresence() {
  const a = api;
  if (!a) return;
  const seq = ++presenceSeq;
  const changes = statusSeq;
  try {
    const record = await guarded(() => a.presence());
    // A state the user picked meanwhile wins over the one read before it.
    if (api !== a || seq !== presenceSeq || changes !== statusSeq) return;
    if (isObj(record) && typeof record.state === "string" && record.state) showPresence(record.state);
  } catch { /* the chip keeps what it shows */ }
}

export function openStatusMenu() {
  if (!api) return;
  const current = $("status-btn").dataset.state || "AVAILABLE";
  $("status-options").replaceChildren(...PRESENCE.map(([key, label]) => el("button", {
    type: "button",
    class: key === current ? "current" : null,
    "aria-current": key === current ? "true" : null,
    onclick: () => setStatus(key),
  }, dotEl(presenceDot(key)), label)));
  const menu = $("status-menu");
  if (!menu.open) menu.showModal();
}

export async function setStatus(state) {
  const a = api;
  if (!a) return;
  const menu = $("status-menu");
  if (menu.open) menu.close();
  const previous = $("status-btn").dataset.state;
  const seq = ++statusSeq;
  showPresence(state);
  try {
    await guarded(() => a.setPresence(state));
  } catch (e) {
    // Only the latest change may take itself back: an older failure would show a state no longer held.
    if (api !== a || seq !== statusSeq) return;
    if (previous === undefined) resetPresence();
    else showPresence(previous);
    toast((e && e.message) || "Could not change your status.");
  }
}

export function openAccount() {
  const sheet = $("account");
  if (!sheet.open) sheet.showModal();
  loadExtensions();
  clearInterval(extTimer);
  // A tick is skipped while an earlier load is unanswered, so a silent service does not pile requests up.
  extTimer = setInterval(() => {
    if (document.visibilityState !== "hidden" && extLoading === 0) loadExtensions();
  }, EXT_EVERY_MS);
}

/** Colleagues for the account sheet: without archived, deactivated or own entries, by state then name. */
export function extensionsList(live, paused, session) {
  const agents = isObj(live) && Array.isArray(live.agents) ? live.agents.filter(isObj) : [];
  const reasons = new Map();
  for (const p of Array.isArray(paused) ? paused : []) {
    if (isObj(p) && txt(p.agentId) && !reasons.has(txt(p.agentId))) reasons.set(txt(p.agentId), txt(p.reasonLabel));
  }
  const ownId = txt(session?.agentId);
  const ownExt = txt(session?.pbxExtension);
  const compare = collator().compare;
  return agents
    .filter((g) => !g.archived && !g.deactivated && !(ownId && txt(g.id) === ownId) && !(ownExt && txt(g.extension) === ownExt))
    .map((g, i) => {
      const state = EXT_STATE.has(g.state) ? g.state : "UNKNOWN";
      const [label, dot, position] = EXT_STATE.get(state);
      const reason = state === "PAUSED" ? reasons.get(txt(g.id)) ?? "" : "";
      return { name: txt(g.name), extension: txt(g.extension), label: reason ? `Away · ${reason}` : label, dot, position, i };
    })
    .sort((a, b) => a.position - b.position || compare(a.name, b.name) || a.i - b.i);
}

function extRow(p) {
  const closeSheet = () => { const s = $("account"); if (s.open) s.close(); };
  const attrs = { title: p.extension ? `Call ext ${p.extension}` : null, ...(p.extension ? dialling(p.extension, closeSheet) : {}) };
  return el("li", attrs,
    dotEl(p.dot),
    el("div", { class: "who" },
      el("b", null, p.name || `Ext ${p.extension}`),
      el("small", null, [p.extension ? `Ext ${p.extension}` : "", p.label].filter(Boolean).join(" · "))));
}

export async function loadExtensions() {
  const a = api;
  if (!a) return;
  const seq = ++extSeq;
  extLoading++;
  let live, paused;
  try {
    [live, paused] = await Promise.all([
      guarded(() => a.liveAgents()).then((value) => ({ ok: true, value }), () => ({ ok: false })),
      guarded(() => a.pausedAgents()).catch(() => []),
    ]);
  } finally {
    extLoading--;
  }
  if (api !== a || seq !== extSeq) return;
  const head = $("acc-ext-head");
  const list = $("acc-ext");
  if (!live.ok) {
    head.hidden = true;
    list.replaceChildren();
    return;
  }
  const people = extensionsList(live.value, paused, a.session);
  head.hidden = people.length === 0;
  draw(list, people.map(extRow));
}

/** Forgets the signed-out user's lists, cache, search and status. */
function clearUserData() {
  recentsSeq++;
  contactsSeq++;
  extSeq++;
  presenceSeq++;
  statusSeq++;
  contactsCache = [];
  $("recents").replaceChildren();
  $("contacts").replaceChildren();
  $("acc-ext").replaceChildren();
  $("acc-ext-head").hidden = true;
  $("contact-search").value = "";
  resetPresence();
}

// ---- screenshot tour ----------------------------------------------------------------------------------
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function runTour() {
  // Each request is waited for (its answer unread) so that the runner can capture before the page moves on.
  const hit = async (path) => { try { await fetch(`${TOUR_URL}/${path}`); } catch { /* ignored */ } };
  await hit("log?msg=tour%20start");
  if (!api) {
    try {
      enter(await Api.login(DEMO_WORKSPACE, DEMO_EMAIL, DEMO_PASSWORD));
    } catch {
      return;
    }
  }
  await pause(4000);
  const steps = [
    ["keypad", () => {
      showTab("dialer");
      const input = $("dial-input");
      input.value = DEMO_MOBILES[0].replace(/\s/g, "");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      input.blur();
    }],
    ["recents", () => showTab("recents")],
    ["contacts", () => showTab("contacts")],
    ["incoming", () => openCall({ number: DEMO_MOBILES[0], name: "Client One" }, "Incoming call", true)],
    ["outgoing", () => openCall({ number: DEMO_MOBILES[2], name: "Client Three" }, "Calling…", false)],
    ["admin", () => { hideCallScreen(); showTab("admin"); }],
    ["extensions", () => openAccount()],
  ];
  for (const [name, action] of steps) {
    try {
      await action();
    } catch (e) {
      await hit(`log?msg=${encodeURIComponent(`${name}: ${e && e.message ? e.message : String(e)}`)}`);
      continue;
    }
    await pause(3000);
    await hit(`shot?name=${name}`);
  }
  await hit("done");
}

// The module starts the page when it is loaded as the page's controller.
if (typeof document !== "undefined" && document.getElementById("login")) main();
