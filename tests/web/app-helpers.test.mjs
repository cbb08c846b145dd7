// The controller's pure helpers: durations, initials and the person icon, the element builder, dialable
// text and caller-name matching.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://127.0.0.1/" });
globalThis.document = window.document;
const app = await import("../../web/app.js");

test("dur: minutes and two-digit seconds; anything not a finite number reads 0:00", () => {
  const cases = [
    [0, "0:00"], [59.9, "0:59"], [65, "1:05"], [3600, "60:00"], [3725, "62:05"],
    [-1, "0:00"], [-0.5, "0:00"], [NaN, "0:00"], [Infinity, "0:00"], [-Infinity, "0:00"],
    ["x", "0:00"], ["65", "0:00"], [null, "0:00"], [undefined, "0:00"], [{}, "0:00"],
  ];
  for (const [input, want] of cases) assert.equal(app.dur(input), want, `dur(${String(input)})`);
});

test("initials: first letters of up to two words, any script, outside the BMP too", () => {
  const cases = [
    ["Help desk (2nd line)", "HD"], ["ada", "A"], ["  ada   lovelace  byron ", "AL"],
    ["élodie durand", "ÉD"], ["Ωmega βeta", "ΩΒ"], ["张 伟", "张伟"], ["Мария-Иванова", "МИ"],
    ["𐐨𐐩 𐐪", "𐐀𐐂"], ["𝒜lice", "𝒜"],
  ];
  for (const [input, want] of cases) assert.equal(app.initials(input), want, `initials(${input})`);
});

test("initials: no letter gives the person icon, hidden from assistive technology", () => {
  for (const input of ["", "0712 345 678", "+*#", null, undefined, 42]) {
    const icon = app.initials(input);
    assert.equal(typeof icon, "object", `initials(${String(input)}) is an element`);
    assert.equal(icon.tagName.toLowerCase(), "svg");
    assert.equal(icon.namespaceURI, "http://www.w3.org/2000/svg");
    assert.equal(icon.getAttribute("viewBox"), "0 0 24 24");
    assert.equal(icon.getAttribute("width"), "20");
    assert.equal(icon.getAttribute("aria-hidden"), "true");
    const circle = icon.querySelector("circle");
    assert.deepEqual(["cx", "cy", "r"].map((k) => circle.getAttribute(k)), ["12", "8", "4"]);
    assert.equal(icon.querySelector("path").getAttribute("d"), "M4 20c0-4 4-6 8-6s8 2 8 6");
  }
});

test("el: texts stay text, on-keys bind only functions, null attributes are skipped", () => {
  let clicks = 0;
  const node = app.el("li", { class: "row", title: "Call <b>x</b>", onclick: () => clicks++, onmouseover: "alert(1)", "data-x": null },
    "<img src=x onerror=alert(1)>", null, undefined, app.el("b", null, "bold"), 7);
  assert.equal(node.className, "row");
  assert.equal(node.getAttribute("title"), "Call <b>x</b>");
  assert.equal(node.hasAttribute("onmouseover"), false);
  assert.equal(node.hasAttribute("data-x"), false);
  assert.equal(node.querySelector("img"), null);
  assert.equal(node.textContent, "<img src=x onerror=alert(1)>bold7");
  node.dispatchEvent(new window.Event("click"));
  assert.equal(clicks, 1);
});

test("dialable keeps digits, star, hash and plus in order", () => {
  assert.equal(app.dialable("(0712) 345-678"), "0712345678");
  assert.equal(app.dialable("+254 712 a345 678#*"), "+254712345678#*");
  assert.equal(app.dialable(null), "");
});

test("matchName: last nine digits, all digits for short numbers, first contact in service order", () => {
  const contacts = [
    { name: "Not an object" }, null, "text",
    { name: "Customer", phoneNumber: "+254 712 345 002" },
    { name: "Intl", phoneNumber: "+254 (712) 345-678" },
    { name: "Second", phoneNumber: "0712345678" },
    { name: "Accounts", phoneNumber: "1002" },
    { name: "", phoneNumber: "0799 000 111" },
  ];
  const cases = [
    ["0712 345 678", "Intl"],
    ["712345678", "Intl"],
    ["1002", "Accounts"],
    ["2", ""],
    ["002", ""],
    ["0799000111", ""],
    ["anonymous", ""],
    ["", ""],
    [null, ""],
  ];
  for (const [number, want] of cases) assert.equal(app.matchName(number, contacts), want, `matchName(${number})`);
  assert.equal(app.matchName("1002", "not a list"), "");
});
