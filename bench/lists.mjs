// List drawing benchmark in Chromium: 200 recent calls and 1,000 contacts from a seeded generator, served at
// once by the fake host bridge. Usage: node bench/lists.mjs [rounds]
// Targets (medians): recents200 <= 50 ms, contacts1000 <= 50 ms; the floor is 1,000 plain rows.
import { startRig, openPage, ACME, acmeRoutes } from "../tests/support/page-rig.mjs";

const ROUNDS = Number(process.argv[2] ?? 30);

// Small deterministic generator (mulberry32).
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(20261212);
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const FIRST = ["Amina", "Émile", "Jürgen", "Zoë", "Ngozi", "Wanjiru", "Ólafur", "Мария", "Дмитрий", "Ελένη", "محمد", "فاطمة", "李", "王芳", "さくら", "민준", "Siddharth", "Åsa", "Bartholomew-Maximilian", "Kwame"];
const LAST = ["Otieno", "Müller", "Nakamura", "Ivanova", "Papadopoulos", "Al-Hashimi", "Van der Westhuizen-Oppenheimer", "Ó Súilleabháin", "Chen", "Kowalczyk", "Njoroge", "Fernández de la Cruz"];
const COMPANY = ["Harbour Textiles", "Northgate Supplies", "Rift Valley Logistics and Cold Chain Holdings", "Café Ümlaut", "Σύνδεσμος", "株式会社サンプル", ""];
const phone = () => `07${Math.floor(rand() * 100).toString().padStart(2, "0")} ${Math.floor(rand() * 1000).toString().padStart(3, "0")} ${Math.floor(rand() * 1000).toString().padStart(3, "0")}`;
const name = () => `${pick(FIRST)} ${pick(LAST)}`;

const contacts = Array.from({ length: 1000 }, (_, i) => ({
  id: `c${i}`, name: name(), phoneNumber: phone(), company: pick(COMPANY), favorite: rand() < 0.1,
}));
const now = Date.now();
const calls = Array.from({ length: 200 }, (_, i) => {
  const out = rand() < 0.4;
  const missed = !out && rand() < 0.2;
  const other = phone();
  return {
    id: `k${i}`,
    callerNumber: out ? "1001" : other, receiverNumber: out ? other : "1001",
    callerName: out ? "Ada Lovelace" : name(), receiverName: out ? name() : "Ada Lovelace",
    startTime: new Date(now - i * 37 * 60000).toISOString(),
    duration: missed ? 0 : Math.floor(rand() * 900), status: missed ? "MISSED" : "ANSWERED",
    recordingUrl: !missed && rand() < 0.2 ? `rec-${i}.wav` : null,
  };
});

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const p95 = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)]; };
const fmt = (x) => x.toFixed(1);

const rig = await startRig();
let out;
try {
  const t = await openPage(rig, {
    bridge: {
      session: ACME,
      routes: acmeRoutes({
        "GET /api/calls/in-org/org1": { status: 200, body: { content: calls } },
        "GET /api/contacts/all": { status: 200, body: contacts },
      }),
    },
  });
  const { page } = t;
  await page.waitForFunction(() => document.querySelectorAll("#recents > li").length === 200);
  out = await page.evaluate(async (rounds) => {
    const $ = (id) => document.getElementById(id);
    const tab = (name) => document.querySelector(`.tabbar [data-tab="${name}"]`);
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const res = { recents: [], contacts: [], keystroke: [], floor: [] };
    for (let i = 0; i < rounds; i++) {
      // (a) Recents tab click -> 200 rows and a layout.
      tab("contacts").click();
      await frame();
      const list = $("recents");
      list.replaceChildren();
      const filled = new Promise((resolve) => {
        const mo = new MutationObserver(() => { if (list.children.length === 200) { mo.disconnect(); resolve(); } });
        mo.observe(list, { childList: true });
      });
      let t0 = performance.now();
      tab("recents").click();
      await filled;
      void list.lastElementChild.offsetTop;
      res.recents.push(performance.now() - t0);

      // (b) search cleared -> 1,000 rows and a layout; (c) one letter typed.
      tab("contacts").click();
      const search = $("contact-search");
      search.value = "zzzz";
      search.dispatchEvent(new Event("input"));
      await frame();
      t0 = performance.now();
      search.value = "";
      search.dispatchEvent(new Event("input"));
      void $("contacts").lastElementChild.offsetTop;
      res.contacts.push(performance.now() - t0);
      await frame();
      t0 = performance.now();
      search.value = "a";
      search.dispatchEvent(new Event("input"));
      void $("contacts").lastElementChild.offsetTop;
      res.keystroke.push(performance.now() - t0);
      await frame();

      // (d) floor: 1,000 plain rows with the same texts in one fragment.
      search.value = "";
      search.dispatchEvent(new Event("input"));
      const all = [...$("contacts").children].map((li) => li.textContent);
      const ul = $("contacts");
      ul.replaceChildren();
      await frame();
      t0 = performance.now();
      const frag = document.createDocumentFragment();
      for (const s of all) { const li = document.createElement("li"); li.textContent = s; frag.append(li); }
      ul.append(frag);
      void ul.lastElementChild.offsetTop;
      res.floor.push(performance.now() - t0);
      search.dispatchEvent(new Event("input"));
      await frame();
    }
    return res;
  }, ROUNDS);
  await t.done();
} finally {
  await rig.close();
}

console.log(`rounds=${ROUNDS} calls=${calls.length} contacts=${contacts.length}`);
for (const [k, label] of [["recents", "(a) recents tab, 200 rows"], ["contacts", "(b) search cleared, 1000 rows"], ["keystroke", "(c) one letter typed"], ["floor", "(d) floor, 1000 plain li"]]) {
  console.log(`${label}: median=${fmt(median(out[k]))} p95=${fmt(p95(out[k]))} ms`);
}
console.log("targets: (a) <= 50 ms, (b) <= 50 ms (medians)");
console.log(`recents200-ms=${fmt(median(out.recents))} contacts1000-ms=${fmt(median(out.contacts))} keystroke-ms=${fmt(median(out.keystroke))} floor-ms=${fmt(median(out.floor))}`);
