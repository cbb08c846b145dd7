// The call screen over the demo phone under a paused clock: ring tone, answer and timer, hold and mute,
// decline, dialling, sign-out during a call, toasts over the call and sheets under an incoming call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startRig, openPage } from "../support/page-rig.mjs";

let rig;
before(async () => { rig = await startRig(); }, { timeout: 180_000 });
after(async () => { await rig?.close(); }, { timeout: 180_000 });

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const spy = (page) => page.evaluate(() => ({ ...__spy }));
const focused = (page) => page.evaluate(() => document.activeElement?.id ?? "");
/** The state of the page's one ring-tone context ("none" before the first ringing). */
const ringState = (page) => page.evaluate(async () => (await import("/app.js")).ring.ctx?.state ?? "none");
const untilRing = (page, state) => page.waitForFunction(async (s) => (await import("/app.js")).ring.ctx?.state === s, state);

/** Demo sign-in in a plain browser, then the clock paused so that timers move only when the test says. */
async function demoCall(viewport) {
  const t = await openPage(rig, { path: "/?demo", clock: true, viewport });
  const { page, context } = t;
  await page.fill("#email", "demo@example.com");
  await page.fill("#password", "trog");
  await page.click("#login-btn");
  await page.waitForSelector("#home:not([hidden])");
  await page.waitForFunction(() => __phone.state === "registered" && document.getElementById("conn-banner").hidden);
  // Contacts loaded (names on the call screen come from them).
  await page.waitForSelector("#contacts > li:not(.empty)", { state: "attached" });
  const now = await page.evaluate(() => Date.now());
  await context.clock.pauseAt(now + 1000);
  const run = (ms) => context.clock.runFor(ms);
  return { ...t, run };
}

test("ringing, answering, the timer on hold, mute and keypad, then End", async () => {
  const t = await demoCall();
  const { page, run } = t;
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  assert.equal(await text(page, "call-name"), "Client One");
  assert.equal(await text(page, "call-status"), "Incoming call");
  assert.equal(await focused(page), "call");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("home").inert, document.getElementById("login").inert]), [true, true]);
  assert.deepEqual(await Promise.all(["btn-answer", "btn-decline", "btn-hangup", "call-controls"].map((id) => shown(page, id))), [true, true, false, false]);
  assert.equal((await spy(page)).audioMade, 1);
  await untilRing(page, "running");
  assert.equal((await spy(page)).oscillators, 4, "one burst at once: two pairs of two tones");
  await run(2999);
  assert.equal((await spy(page)).oscillators, 4);
  await run(1);
  assert.equal((await spy(page)).oscillators, 8, "the next burst after 3000 ms");

  await page.click("#btn-answer");
  await page.waitForSelector("#call-controls:not([hidden])");
  assert.equal(await text(page, "call-status"), "0:00");
  await untilRing(page, "suspended");
  await page.click("#btn-hold");
  assert.equal(await page.getAttribute("#btn-hold", "aria-pressed"), "true");
  await run(65000);
  assert.equal(await text(page, "call-status"), "On hold · 1:05");
  await page.click("#btn-hold");
  await run(1000);
  assert.equal(await text(page, "call-status"), "1:06");
  await page.click("#btn-mute");
  assert.equal(await page.getAttribute("#btn-mute", "aria-pressed"), "true");
  assert.equal(await page.evaluate(() => __phone.muted), true);
  await page.click("#btn-keypad");
  assert.equal(await shown(page, "call-keypad"), true);
  assert.equal(await page.getAttribute("#btn-keypad", "class"), "ctl on");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });
  assert.equal(await page.evaluate(() => document.getElementById("home").inert), false);
  const status = await text(page, "call-status");
  await run(5000);
  assert.equal(await text(page, "call-status"), status, "the call timer stopped");
  // The next call starts with every toggle off.
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  assert.deepEqual(await page.evaluate(() => ["btn-mute", "btn-hold", "btn-keypad"].map((i) => document.getElementById(i).getAttribute("aria-pressed"))), ["false", "false", "false"]);
  await page.click("#btn-decline");
  await page.waitForSelector("#call", { state: "hidden" });
  await untilRing(page, "suspended");
  const s = await spy(page);
  assert.deepEqual([s.audioMade, s.audioClosed, s.oscillators], [1, 0, 12], "one context for the page, rung twice");
  await t.done();
});

test("dialling by the keypad keys and by Enter on a pasted number", async () => {
  const t = await demoCall();
  const { page, run } = t;
  await page.click('.tabbar [data-tab="dialer"]');
  for (const key of ["1", "0", "0", "2"]) await page.click(`#keypad button[aria-label="${key}"]`);
  assert.equal(await page.inputValue("#dial-input"), "1002");
  await page.click("#dial-call");
  await page.waitForSelector("#call:not([hidden])");
  assert.deepEqual([await text(page, "call-name"), await text(page, "call-number"), await text(page, "call-status")], ["Colleague (Accounts)", "1002", "Calling…"]);
  assert.equal(await focused(page), "call");
  await run(1500);
  assert.equal(await text(page, "call-status"), "0:00");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });

  await page.fill("#dial-input", "");
  await page.focus("#dial-input");
  await page.keyboard.insertText("(0712) 345-678x");
  assert.equal(await page.inputValue("#dial-input"), "0712345678");
  await page.press("#dial-input", "Enter");
  await page.waitForSelector("#call:not([hidden])");
  assert.deepEqual([await text(page, "call-name"), await text(page, "call-number")], ["Client One", "0712 345 678".replace(/ /g, "")]);
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });
  assert.equal(await page.inputValue("#dial-input"), "0712345678", "dialling keeps the field");
  await t.done();
});

test("sign-out while ringing or in a call closes the call screen and frees the ring tone", async () => {
  for (const answer of [false, true]) {
    const t = await demoCall();
    const { page, run } = t;
    await page.evaluate(() => { globalThis.__old = __phone; __phone.ring(); });
    await page.waitForSelector("#call:not([hidden])");
    if (answer) {
      await page.click("#btn-answer");
      await page.waitForSelector("#call-controls:not([hidden])");
    }
    // The sign-out button lies under the call screen; a sign-out can still come (an expired sign-in).
    await page.evaluate(() => document.getElementById("sign-out").click());
    await page.waitForSelector("#login:not([hidden])");
    assert.equal(await shown(page, "call"), false);
    assert.deepEqual(await page.evaluate(() => [document.getElementById("home").inert, document.getElementById("login").inert]), [false, false]);
    await untilRing(page, "suspended");
    const s = await spy(page);
    assert.deepEqual([s.audioMade, s.audioClosed], [1, 0], "the ring tone's context is kept, suspended");
    assert.equal(await page.evaluate(() => __old.session), null, "the phone's stop hung up");
    await run(5000);
    assert.equal(await shown(page, "call"), false);
    await t.done();
  }
});

test("a refused second call toasts over the ringing call and leaves it; a newer toast restarts the time", async () => {
  const t = await demoCall();
  const { page, run } = t;
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  const dialUnder = () => page.evaluate(() => {
    document.getElementById("dial-input").value = "0799 000 111";
    document.getElementById("dial-call").click();
  });
  await dialUnder();
  await page.waitForSelector("#toast:not([hidden])");
  assert.equal(await text(page, "toast"), "You are already on a call.");
  assert.equal(await shown(page, "call"), true);
  assert.equal(await shown(page, "btn-answer"), true);
  assert.equal(await page.evaluate(() => {
    // Hit-testing skips the toast (it lets clicks through), so it is made hittable for this look only.
    const toast = document.getElementById("toast");
    toast.style.pointerEvents = "auto";
    const r = toast.getBoundingClientRect();
    const id = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.id;
    toast.style.pointerEvents = "";
    return id;
  }), "toast", "the toast lies above the call screen");
  // It stands clear of Answer and Decline, and lets a click through to whatever lies beneath it.
  const beneath = await page.evaluate(() => {
    const t = document.getElementById("toast").getBoundingClientRect();
    const covered = ["btn-answer", "btn-decline"].filter((id) => {
      const b = document.getElementById(id).getBoundingClientRect();
      return Math.max(t.left, b.left) < Math.min(t.right, b.right) && Math.max(t.top, b.top) < Math.min(t.bottom, b.bottom);
    });
    return { covered, hit: document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2)?.id };
  });
  assert.deepEqual(beneath.covered, []);
  assert.notEqual(beneath.hit, "toast");
  await run(2000);
  await dialUnder();
  await run(3000);
  assert.equal(await shown(page, "toast"), true, "the second toast keeps its full time");
  await run(500);
  assert.equal(await shown(page, "toast"), false);
  assert.equal(await shown(page, "call"), true);
  await dialUnder();
  await page.waitForSelector("#toast:not([hidden])");
  await page.click("#btn-answer");
  await page.waitForSelector("#call-controls:not([hidden])");
  await t.done();
});

test("keyboard: the call screen takes the focus itself; Tab reaches Answer and End, Enter and Space press them", async () => {
  // The wide layout draws the keypad column while its tab section still carries `hidden`.
  for (const width of [400, 1100]) {
    const t = await demoCall({ width, height: 760 });
    const { page, run } = t;
    const tabTo = async (id) => {
      for (let i = 0; i < 8 && (await focused(page)) !== id; i++) await page.keyboard.press("Tab");
      assert.equal(await focused(page), id, `${width}: Tab reaches ${id}`);
    };
    await page.evaluate(() => __phone.ring());
    await page.waitForSelector("#call:not([hidden])");
    assert.equal(await focused(page), "call");
    await page.keyboard.press("Enter");
    await page.keyboard.press(" ");
    assert.equal(await shown(page, "btn-answer"), true, `${width}: keys on the dialog itself press nothing`);
    await tabTo("btn-answer");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#call-controls:not([hidden])");
    assert.equal(await focused(page), "call", "the focus stays on the call screen once Answer hides, not on End");
    await tabTo("btn-hangup");
    await page.keyboard.press(" ");
    await page.waitForSelector("#call", { state: "hidden" });

    if (width < 760) await page.click('.tabbar [data-tab="dialer"]');
    await page.fill("#dial-input", "1002");
    await page.press("#dial-input", "Enter");
    await page.waitForSelector("#call:not([hidden])");
    assert.equal(await focused(page), "call");
    await run(1500);
    await page.waitForSelector("#call-controls:not([hidden])");
    await tabTo("btn-hangup");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#call", { state: "hidden" });
    assert.equal(await focused(page), "dial-input", `${width}: the focus returns to where the call started`);
    await t.done();
  }
});

test("stray keys: a second Enter in the dial field and typing in the contact search neither end nor answer a call", async () => {
  const t = await demoCall();
  const { page, run } = t;
  await page.click('.tabbar [data-tab="dialer"]');
  await page.fill("#dial-input", "1002");
  await page.press("#dial-input", "Enter");
  await page.waitForSelector("#call:not([hidden])");
  await page.keyboard.press("Enter");
  assert.deepEqual([await shown(page, "call"), await text(page, "call-status")], [true, "Calling…"], "the second Enter leaves the call");
  await run(1500);
  await page.keyboard.press("Enter");
  assert.deepEqual([await shown(page, "call"), await text(page, "call-status")], [true, "0:00"]);
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });

  // Enter held down in the dial field: its repeats land wherever the focus goes, even on End.
  await page.fill("#dial-input", "1002");
  await page.focus("#dial-input");
  await page.keyboard.down("Enter");
  await page.waitForSelector("#call:not([hidden])");
  await page.keyboard.down("Enter");
  await page.focus("#btn-hangup");
  await page.keyboard.down("Enter");
  await page.keyboard.down("Enter");
  await page.keyboard.up("Enter");
  assert.equal(await shown(page, "call"), true, "a held Enter that began in the field does not press End");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#call", { state: "hidden" });

  await page.click('.tabbar [data-tab="contacts"]');
  await page.click("#contact-search");
  await page.keyboard.type("Cli");
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  await page.keyboard.type(" ent");
  await page.keyboard.press("Enter");
  assert.deepEqual([await shown(page, "btn-answer"), await text(page, "call-status")], [true, "Incoming call"], "typing on answers nothing");
  assert.equal(await page.inputValue("#contact-search"), "Cli", "nor does it reach the search under the call screen");
  // Space held down in the search as the call comes in: its repeats must not answer on Answer.
  await page.click("#btn-decline");
  await page.waitForSelector("#call", { state: "hidden" });
  await page.focus("#contact-search");
  await page.keyboard.down(" ");
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  await page.focus("#btn-answer");
  await page.keyboard.down(" ");
  await page.keyboard.up(" ");
  assert.equal(await shown(page, "btn-answer"), true, "a held Space that began in the search does not press Answer");
  await page.keyboard.press(" ");
  await page.waitForSelector("#call-controls:not([hidden])");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });
  await t.done();
});

test("an incoming call closes open sheets so it can be answered", async () => {
  const t = await demoCall();
  const { page } = t;
  await page.click("#account-btn");
  assert.equal(await page.evaluate(() => document.getElementById("account").open), true);
  await page.evaluate(() => __phone.ring());
  await page.waitForSelector("#call:not([hidden])");
  assert.equal(await page.evaluate(() => document.getElementById("account").open), false);
  await page.click("#btn-answer");
  await page.waitForSelector("#call-controls:not([hidden])");
  await page.click("#btn-hangup");
  await page.waitForSelector("#call", { state: "hidden" });
  await t.done();
});

test("in a call with the keypad open every part fits, apart, without scrolling, at each window size", async () => {
  for (const [width, height] of [[400, 760], [340, 560], [800, 700], [1100, 760], [1100, 900]]) {
    const t = await demoCall({ width, height });
    const { page, run } = t;
    await page.evaluate(() => { document.getElementById("dial-input").value = "1002"; document.getElementById("dial-call").click(); });
    await page.waitForSelector("#call:not([hidden])");
    await run(2000);
    await page.waitForSelector("#call-controls:not([hidden])");
    await page.click("#btn-keypad");
    const m = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      const c = document.getElementById("call");
      const parts = [".call-who", "#call-keypad", "#call-controls", ".call-actions"].map((s) => box(document.querySelector(s)));
      return { overflow: c.scrollHeight - c.clientHeight, gaps: parts.slice(1).map((p, i) => Math.round(p.top - parts[i].bottom)) };
    });
    const size = `${width}x${height}`;
    assert.equal(m.overflow, 0, `${size}: the call screen scrolls`);
    for (const gap of m.gaps) assert.ok(gap >= 8, `${size}: parts touch (${m.gaps})`);
    await t.done();
  }
});
