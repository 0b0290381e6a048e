"use strict";

const name = new URLSearchParams(location.search).get("module") || "";
const SPEEDS = ["600", "1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"];
const PARITIES = ["sudá", "lichá", "žádná"];
const PROTOCOLS = ["Quilink-2", "Modbus RTU"];
const STATUS_BITS = [
  [1, "FN", "porucha funkce modulu"],
  [2, "PRF", "chyba parametrů (neplatné nastavení nahrazeno)"],
  [4, "PWR", "modul byl zapnut"],
  [5, "RST", "modul byl restartován"],
  [6, "ERR24", "výpadek napájení 24 V vstupů"],
];
const HISTORY = 40;
const history = Array.from({ length: 32 }, () => []);
let previous = null; // the last counter read: its time (ms), values and run mask
// Reads still to pass over per counter after a command of the page changed it.
const quiet = new Array(32).fill(0);

document.getElementById("jmeno").textContent = name;
document.title = "trivexd – modul " + name;

function result(answer) {
  const box = document.getElementById("vysledek");
  box.hidden = false;
  box.dataset.result = answer.result;
  // Queued or unanswered: the write may still be carried out, so it is shown as no failure.
  const open = answer.result === "queued" || answer.result === "unknown";
  box.className = answer.result === "done" ? "vysledek ok" : open ? "vysledek" : "vysledek chyba";
  box.textContent = Console.resultText(answer);
}

async function act(command, body) {
  const counter = /^counter\/(\d+)\//.exec(command);
  // A preset or a clear is no rate: the read it may fall into and the next are left out.
  if (counter) quiet[Number(counter[1])] = 2;
  const box = document.getElementById("vysledek");
  box.hidden = false;
  box.dataset.result = "";
  box.className = "vysledek";
  box.textContent = "odesílám " + command + "…";
  try {
    result(await Console.act(name, command, body));
  } catch (e) {
    result({ result: "unknown", message: "brána neodpověděla (" + e.message + "); zda byl zápis proveden, není známo" });
  }
}

// A number as typed: decimal or 0x-hexadecimal, 0 to 2^32 - 1.
function word(text) {
  const t = text.trim();
  const v = /^0x[0-9a-f]{1,8}$/i.test(t) ? parseInt(t, 16) : /^\d{1,10}$/.test(t) ? Number(t) : NaN;
  return Number.isInteger(v) && v >= 0 && v <= 0xffffffff ? v : null;
}

function build(writes) {
  const lamps = document.getElementById("vstupy");
  for (let k = 0; k < 32; ++k) {
    const lamp = document.createElement("span");
    lamp.className = "lampa";
    lamp.id = "din" + k;
    lamp.textContent = k;
    lamp.title = "DIN" + k;
    lamps.append(lamp);
  }
  const actions = writes && Console.operator();
  document.getElementById("hromadne").hidden = !actions;
  for (const th of document.querySelectorAll(".akce-sloupec")) th.hidden = !actions;
  const body = document.querySelector("#citace tbody");
  for (let k = 0; k < 32; ++k) {
    const row = body.insertRow();
    row.id = "cnt" + k;
    Console.cell(row, "CNT" + k);
    Console.cell(row, "–", "cislo hodnota");
    Console.cell(row, "–", "beh");
    const canvas = document.createElement("canvas");
    canvas.width = 90;
    canvas.height = 18;
    const rate = row.insertCell();
    rate.className = "rychlost";
    rate.append(canvas, document.createElement("span"));
    if (!actions) continue;
    const cell = row.insertCell();
    cell.className = "akce";
    for (const [cmd, label] of [["start", "Spustit"], ["stop", "Zastavit"], ["clear", "Vynulovat"]]) {
      const b = document.createElement("button");
      b.textContent = label;
      b.dataset.cmd = "counter/" + k + "/" + cmd;
      b.addEventListener("click", () => act(b.dataset.cmd));
      cell.append(b);
    }
    const input = document.createElement("input");
    input.size = 10;
    input.className = "predvolba";
    input.setAttribute("aria-label", "předvolba CNT" + k);
    const preset = document.createElement("button");
    preset.textContent = "Předvolit";
    preset.className = "predvolit";
    preset.addEventListener("click", () => {
      const v = word(input.value);
      if (v === null) return result({ result: "invalid", message: "hodnota musí být celé číslo 0 až 4294967295" });
      act("counter/" + k + "/preset", { value: v });
    });
    cell.append(input, preset);
  }
  if (!actions) return;
  document.querySelector('[data-cmd="status/clear"]').addEventListener("click", () => act("status/clear"));
  document.getElementById("nastavit-negaci").addEventListener("click", () => {
    const v = word(document.getElementById("negace").value);
    if (v === null) return result({ result: "invalid", message: "maska musí být celé číslo 0 až 0xFFFFFFFF" });
    act("negation", { value: v });
  });
}

function sparkline(canvas, values) {
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (values.length < 2) return;
  const top = Math.max(...values, 1);
  g.strokeStyle = "#2a6fb0";
  g.beginPath();
  values.forEach((v, i) => {
    const x = (i / (HISTORY - 1)) * (canvas.width - 1);
    const y = canvas.height - 1 - (v / top) * (canvas.height - 2);
    i ? g.lineTo(x, y) : g.moveTo(x, y);
  });
  g.stroke();
}

function show(m) {
  const summary = document.getElementById("souhrn");
  summary.replaceChildren();
  const facts = [
    ["Stav", m.online ? "online" : "offline"],
    ["Od", Console.time(m.since)],
    ["Linka", m.line],
    ["Adresa / jednotka", m.address + " / " + m.unit],
    ["Identifikace", m.identification || "–"],
    ["Stáří dat", Console.age(m.dataAgeMs)],
    ["Stáří čítačů", Console.age(m.countersAgeMs)],
    ["Zápisy", m.writes ? "povoleny" : "zakázány konfigurací"],
    ["Poslední chyba", m.lastError ? m.lastError + " – " + m.lastErrorText : "–"],
  ];
  for (const [k, v] of facts) {
    const item = document.createElement("div");
    const b = document.createElement("b");
    b.textContent = k;
    const s = document.createElement("span");
    s.textContent = v;
    if (k === "Stav") {
      s.className = m.online ? "online" : "offline";
      s.id = "stav-modulu";
    }
    item.append(b, s);
    summary.append(item);
  }

  for (let k = 0; k < 32; ++k) {
    const on = ((m.inputs >>> k) & 1) === 1;
    const lamp = document.getElementById("din" + k);
    lamp.classList.toggle("sviti", on);
    lamp.dataset.on = on ? "1" : "0";
  }

  // Rates only from the counters' own reads (once per counters-period), never from the events
  // between them, which bring the same values again.
  const readAt = m.countersReadAt ? Date.parse(m.countersReadAt) : null;
  const fresh = readAt !== null && (!previous || readAt !== previous.t);
  for (let k = 0; k < 32; ++k) {
    const row = document.getElementById("cnt" + k);
    const running = ((m.runMask >>> k) & 1) === 1;
    row.cells[1].textContent = m.hasCounters ? String(m.counters[k]) : "–";
    row.cells[2].textContent = running ? "běží" : "stojí";
    row.cells[2].className = running ? "beh bezi" : "beh stoji";
    if (fresh && previous && m.hasCounters) {
      // Counted only while the counter ran at both reads.
      const ranBefore = ((previous.runMask >>> k) & 1) === 1;
      const rate = running && ranBefore ? Console.rate(previous.counters[k], m.counters[k], previous.t, readAt) : 0;
      if (quiet[k] > 0) {
        --quiet[k];
      } else if (rate !== null) {
        history[k].push(rate);
        if (history[k].length > HISTORY) history[k].shift();
        row.cells[3].lastChild.textContent = rate.toFixed(1).replace(".", ",") + " /s";
      }
    }
    sparkline(row.cells[3].firstChild, history[k]);
  }
  if (fresh) previous = { t: readAt, counters: m.counters.slice(), runMask: m.runMask };

  const bits = document.getElementById("stav");
  bits.replaceChildren();
  for (const [bit, short, text] of STATUS_BITS) {
    const on = ((m.status >>> bit) & 1) === 1;
    const b = document.createElement("span");
    b.className = on ? "bit nastaven" : "bit";
    b.id = "status-" + short;
    b.textContent = short + " (bit " + bit + "): " + text;
    bits.append(b);
  }
  const raw = document.createElement("span");
  raw.className = "bit surovy";
  raw.textContent = "celý registr: " + Console.hex(m.status);
  bits.append(raw);

  const list = document.getElementById("nastaveni");
  list.replaceChildren();
  const s = m.settings;
  const rows = s
    ? [
        ["Adresa", String(s.address)],
        ["Rychlost", (SPEEDS[s.speedCode] || "kód " + s.speedCode) + " Bd"],
        ["Parita (Modbus RTU)", PARITIES[s.parity] || "kód " + s.parity],
        ["Protokol", PROTOCOLS[s.protocol] || "kód " + s.protocol],
      ]
    : [["Nastavení", "zatím nepřečteno"]];
  rows.push(["Negace vstupů", Console.hex(m.negation)]);
  for (const [k, v] of rows) {
    const dt = document.createElement("dt");
    dt.textContent = k;
    const dd = document.createElement("dd");
    dd.textContent = v;
    list.append(dt, dd);
  }
}

Console.start().then(() => {
  let built = false;
  Console.listen("?module=" + encodeURIComponent(name), (d) => {
    if (!d.module) {
      document.getElementById("souhrn").textContent = "Modul „" + name + "“ v bráně není.";
      return;
    }
    if (!built) {
      build(d.module.writes);
      built = true;
    }
    show(d.module);
  });
});
