"use strict";

// Rows made once per line and module and then only their texts changed: a row replaced under the
// pointer would swallow a click on its link.
function rowFor(body, key, value, make) {
  let row = body.querySelector(`tr[data-${key}="${CSS.escape(value)}"]`);
  if (!row) {
    row = body.insertRow();
    row.dataset[key] = value;
    make(row);
  }
  row.dataset.seen = "1";
  return row;
}

// Rows of lines or modules that a reload of the configuration removed.
function dropUnseen(body) {
  for (const row of [...body.rows]) {
    if (row.dataset.seen !== "1") row.remove();
    delete row.dataset.seen;
  }
}

function set(cell, text, cls) {
  if (cell.textContent !== text) cell.textContent = text;
  if (cls !== undefined && cell.className !== cls) cell.className = cls;
}

function showLines(lines) {
  const body = document.querySelector("#linky tbody");
  for (const l of lines) {
    const row = rowFor(body, "line", l.name, (r) => {
      Console.cell(r, l.name);
      for (let i = 0; i < 9; ++i) Console.cell(r, "", "cislo");
    });
    const values = [
      String(l.exchanges), String(l.timeouts), String(l.frameErrors), String(l.retries),
      Console.ms(l.cycleMs), Console.ms(l.cycleWireFloorMs),
      String(l.writesDone), String(l.writesFailed), String(l.writesQueued),
    ];
    values.forEach((v, i) => set(row.cells[i + 1], v));
  }
  dropUnseen(body);
}

function showModules(modules) {
  const body = document.querySelector("#moduly tbody");
  for (const m of modules) {
    const row = rowFor(body, "module", m.name, (r) => {
      const link = document.createElement("a");
      link.href = "/module.html?module=" + encodeURIComponent(m.name);
      link.textContent = m.name;
      r.insertCell().append(link);
      for (let i = 0; i < 8; ++i) r.insertCell();
    });
    const c = row.cells;
    set(c[1], m.line);
    set(c[2], String(m.address), "cislo");
    set(c[3], String(m.unit), "cislo");
    const state = m.online ? "online" : "offline";
    set(c[4], state, state);
    c[4].dataset.state = state;
    set(c[5], Console.time(m.since));
    set(c[6], Console.age(m.dataAgeMs), "cislo");
    set(c[7], m.identification || "–");
    set(c[8], m.lastError ? m.lastError + " – " + m.lastErrorText : "–");
  }
  dropUnseen(body);
}

Console.start().then(() => {
  Console.listen("", (d) => {
    showLines(d.lines);
    showModules(d.modules);
  });
});
