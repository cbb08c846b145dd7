// The home screen's pure rules: how a recent call reads, the recording's media type, the contact filter and
// order, and the account sheet's extensions list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Window } from "happy-dom";

const window = new Window({ url: "http://127.0.0.1/" });
globalThis.document = window.document;
const app = await import("../../web/app.js");

test("callView: direction, the other party, missed, label with duration", () => {
  const cases = [
    // [call, own extension, outgoing, number, name, missed, label]
    [{ callerNumber: "1001", receiverNumber: "0712", receiverName: "Ann", status: "MISSED", duration: 65 }, "1001", true, "0712", "Ann", false, "Outgoing · 1:05"],
    [{ callerNumber: "0712", callerName: "Bob", status: "ANSWERED", disposition: "NO ANSWER", duration: 0 }, "1001", false, "0712", "Bob", true, "Missed"],
    [{ callerNumber: "0712", status: "no_answer" }, "1001", false, "0712", "", true, "Missed"],
    // The same rule as the Admin tab's Today card: a line break between the words still reads as missed.
    [{ callerNumber: "0712", status: "NO\nANSWER" }, "1001", false, "0712", "", true, "Missed"],
    [{ callerNumber: "0712", status: "ABANDONED", duration: 12 }, "1001", false, "0712", "", true, "Missed · 0:12"],
    [{ callerNumber: "0712", status: "ANSWERED", duration: 312 }, "1001", false, "0712", "", false, "Incoming · 5:12"],
    [{ callerNumber: "0712", status: null, disposition: 7, duration: -5 }, "1001", false, "0712", "", false, "Incoming"],
    [{ callerNumber: "0712", duration: "65" }, "1001", false, "0712", "", false, "Incoming"],
    [{ callerNumber: "0712", duration: NaN }, "1001", false, "0712", "", false, "Incoming"],
    // Without an own extension nothing is outgoing: a missing caller number must not match a missing extension.
    [{ receiverNumber: "0712", receiverName: "Ann", status: "ANSWERED" }, null, false, "", "", false, "Incoming"],
    [{ callerNumber: "", receiverNumber: "0712" }, "", false, "", "", false, "Incoming"],
    [{}, "1001", false, "", "", false, "Incoming"],
  ];
  for (const [call, own, outgoing, number, name, missed, label] of cases) {
    const v = app.callView(call, own);
    assert.deepEqual([v.outgoing, v.number, v.name, v.missed, v.label], [outgoing, number, name, missed, label], JSON.stringify(call));
  }
  assert.equal(app.callView({ recordingUrl: "" }, "1").recording, "");
  assert.equal(app.callView({ recordingUrl: 5 }, "1").recording, "");
  assert.equal(app.callView({ recordingUrl: "a.wav" }, "1").recording, "a.wav");
});

test("audioType: first extension before a query or the end, lower-cased; wav otherwise", () => {
  const cases = [
    ["x.MP3", "audio/mpeg"], ["x.wav?sig=1", "audio/wav"], ["2024/call.ogg", "audio/ogg"], ["a.m4a", "audio/mp4"],
    ["a.gsm", "audio/x-gsm"], ["noext", "audio/wav"], ["a.flac", "audio/wav"], ["a.mp3.gz", "audio/wav"],
    ["a.constructor", "audio/wav"], [null, "audio/wav"],
  ];
  for (const [url, want] of cases) assert.equal(app.audioType(url), want, String(url));
});

test("filterContacts: favourites first, locale order, equal names keep service order; query over all fields", () => {
  const list = [
    { id: 1, name: "Fatuma", phoneNumber: "0711 000 001", company: "Rift Co" },
    { id: 2, name: "Émile", phoneNumber: "0711 000 002" },
    "not a contact", null,
    { id: 3, name: "Eastline", phoneNumber: "0711 000 003", company: "Freight" },
    { id: 4, name: "Zed", favorite: true },
    { id: 5, name: "Sam", phoneNumber: "0711 000 005" },
    { id: 6, name: "Sam", phoneNumber: "0711 000 006" },
    { id: 7, phoneNumber: "0711 000 007" },
    { id: 8, name: "Abe", favorite: true },
  ];
  const ids = (q) => app.filterContacts(list, q).map((c) => c.id);
  assert.deepEqual(ids(""), [8, 4, 7, 3, 2, 1, 5, 6]);
  assert.deepEqual(ids("  RIFT "), [1]);
  assert.deepEqual(ids("000 00"), [7, 3, 2, 1, 5, 6]);
  assert.deepEqual(ids("émile"), [2]);
  assert.deepEqual(ids("nobody"), []);
  assert.deepEqual(app.filterContacts("nope", ""), []);
});

test("extensionsList: state order then name; own, archived and disabled left out; pause reasons", () => {
  const live = {
    agents: [
      { id: "me", name: "Me", extension: "1001", state: "AVAILABLE" },
      { id: "x", name: "Same ext", extension: "1001", state: "AVAILABLE" },
      { id: "a1", name: "Zoe", extension: "1010", state: "AVAILABLE" },
      { id: "a2", name: "Amy", extension: "1011", state: "AVAILABLE" },
      { id: "a3", name: "Paul", extension: "1003", state: "PAUSED" },
      { id: "a4", name: "Pia", extension: "1004", state: "PAUSED" },
      { id: "a5", name: "Odd", extension: "1005", state: "TELEPORTING" },
      { id: "a6", name: "Gone", extension: "1006", state: "AVAILABLE", archived: true },
      { id: "a7", name: "Off", extension: "1007", state: "AVAILABLE", deactivated: true },
      { id: "a8", extension: "1003x", state: "ON_CALL" },
      { id: "a9", name: "Proto", extension: "1009", state: "constructor" },
      "junk", null,
    ],
  };
  const paused = [{ agentId: "a3", reasonLabel: "Lunch" }, { agentId: "a4", reasonLabel: "" }, "junk"];
  const rows = app.extensionsList(live, paused, { agentId: "me", pbxExtension: "1001" });
  assert.deepEqual(rows.map((r) => [r.name || `(${r.extension})`, r.label, r.dot]), [
    ["(1003x)", "On a call", "busy"],
    ["Amy", "Available", ""],
    ["Zoe", "Available", ""],
    ["Paul", "Away · Lunch", "away"],
    ["Pia", "Away", "away"],
    ["Odd", "Status unknown", "off"],
    ["Proto", "Status unknown", "off"],
  ]);
  // No own extension: nobody is "mine" by a missing extension; pauses not a list count as none.
  const bare = app.extensionsList({ agents: [{ id: "a3", state: "PAUSED", name: "Paul" }, { id: "n", name: "No ext", state: "AVAILABLE" }] }, { nope: 1 }, { agentId: "me", pbxExtension: null });
  assert.deepEqual(bare.map((r) => [r.name, r.label]), [["No ext", "Available"], ["Paul", "Away"]]);
  assert.deepEqual(app.extensionsList({ agents: "x" }, [], {}), []);
  assert.deepEqual(app.extensionsList(null, null, null), []);
});
