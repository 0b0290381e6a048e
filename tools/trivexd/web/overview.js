"use strict";

function showLines(lines) {
  const body = document.querySelector("#linky tbody");
  body.replaceChildren();
  for (const l of lines) {
    const row = body.insertRow();
    row.dataset.line = l.name;
    Console.cell(row, l.name);
    for (const k of ["exchanges", "timeouts", "frameErrors", "retries"]) Console.cell(row, String(l[k]), "cislo");
    Console.cell(row, Console.ms(l.cycleMs), "cislo");
    Console.cell(row, Console.ms(l.cycleWireFloorMs), "cislo");
    for (const k of ["writesDone", "writesFailed", "writesQueued"]) Console.cell(row, String(l[k]), "cislo");
  }
}

function showModules(modules) {
  const body = document.querySelector("#moduly tbody");
  body.replaceChildren();
  for (const m of modules) {
    const row = body.insertRow();
    row.dataset.module = m.name;
    const link = document.createElement("a");
    link.href = "/module.html?module=" + encodeURIComponent(m.name);
    link.textContent = m.name;
    row.insertCell().append(link);
    Console.cell(row, m.line);
    Console.cell(row, String(m.address), "cislo");
    Console.cell(row, String(m.unit), "cislo");
    Console.cell(row, m.online ? "online" : "offline", m.online ? "online" : "offline").dataset.state =
      m.online ? "online" : "offline";
    Console.cell(row, Console.time(m.since));
    Console.cell(row, Console.age(m.dataAgeMs), "cislo");
    Console.cell(row, m.identification || "–");
    Console.cell(row, m.lastError ? m.lastError + " – " + m.lastErrorText : "–");
  }
}

Console.start().then(() => {
  Console.listen("", (d) => {
    showLines(d.lines);
    showModules(d.modules);
  });
});
