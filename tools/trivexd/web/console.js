// What the console's pages share: the session, the event stream, actions and formatting.
"use strict";

const Console = {
  session: null,

  // The session first: who acts, in which role, with which token.
  async start() {
    const r = await fetch("/api/session", { cache: "no-store" });
    if (r.status === 401) {
      location.href = "/login";
      throw new Error("přihlášení");
    }
    Console.session = await r.json();
    return Console.session;
  },

  operator() {
    return Console.session && Console.session.role === "operator";
  },

  // The figures as they come; EventSource connects again by itself after a fault.
  listen(query, onData) {
    const state = document.getElementById("spojeni");
    const source = new EventSource("/api/events" + query);
    source.addEventListener("health", (e) => {
      state.textContent = "živě";
      state.className = "stav zive";
      onData(JSON.parse(e.data));
    });
    source.onerror = () => {
      state.textContent = "spojení přerušeno, připojuji znovu…";
      state.className = "stav preruseno";
    };
    return source;
  },

  // A command for a module, as on the MQTT set topics; the answer as JSON with its HTTP status.
  async act(module, command, body) {
    const r = await fetch("/api/modules/" + encodeURIComponent(module) + "/" + command, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": Console.session.csrf },
      body: body === undefined ? "" : JSON.stringify(body),
      cache: "no-store",
    });
    if (r.status === 401) {
      location.href = "/login";
      return { http: 401, result: "refused", message: "je třeba se přihlásit" };
    }
    const type = r.headers.get("Content-Type") || "";
    const answer = type.startsWith("application/json") ? await r.json() : { result: "error", message: (await r.text()).trim() };
    answer.http = r.status;
    return answer;
  },

  resultText(a) {
    const names = {
      done: "provedeno", error: "chyba", mismatch: "zpětné čtení nesouhlasí", refused: "odmítnuto",
      invalid: "neplatný příkaz", stopped: "brána se zastavuje", busy: "fronta zápisů je plná",
      expired: "vypršel čas ve frontě, nic nebylo odesláno",
      queued: "zápis je stále ve frontě, výsledek zatím není znám", unknown: "výsledek není znám",
    };
    const name = names[a.result] || a.result;
    return a.message ? name + ": " + a.message : name;
  },

  age(ms) {
    if (ms === null || ms === undefined) return "–";
    if (ms < 1000) return ms + " ms";
    if (ms < 120000) return (ms / 1000).toFixed(1).replace(".", ",") + " s";
    if (ms < 7200000) return Math.round(ms / 60000) + " min";
    if (ms < 172800000) return Math.round(ms / 3600000) + " h";
    return Math.round(ms / 86400000) + " d";
  },

  // Counts per second of a 32-bit counter between two of its reads (times in ms). The change is
  // taken as serial number arithmetic (RFC 1982, 3.2): below 2^31 it counted forward, across a wrap
  // too; anything else went backwards (a clear, a preset, a restarted module) and is no rate (null).
  rate(before, after, fromMs, toMs) {
    const change = (after - before) >>> 0;
    if (!(toMs > fromMs) || change >= 2 ** 31) return null;
    return change / ((toMs - fromMs) / 1000);
  },

  ms(v) {
    return v === null || v === undefined ? "–" : v.toFixed(1).replace(".", ",") + " ms";
  },

  time(iso) {
    if (!iso) return "–";
    return new Date(iso).toLocaleString("cs-CZ");
  },

  hex(v) {
    return "0x" + (v >>> 0).toString(16).toUpperCase().padStart(8, "0");
  },

  // A table cell with text only: nothing a module or the configuration names becomes markup.
  cell(row, text, cls) {
    const td = row.insertCell();
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  },
};
