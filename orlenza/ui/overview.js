// Přehled: the engine's state with its commands, the model server, the agents with their
// waiting documents, a first-run checklist while something is missing, and the event feed.
import { post } from "./api.js";
import { h, fill, notice } from "./dom.js";
import { fmtDateTime, fmtTime, fmtNumber } from "./format.js";
import { engineLook, folderButton } from "./common.js";

const STATE_WORDS = {
  idle: "čeká na další kontrolu", working: "zpracovává", paused: "pozastaveno",
  login_required: "čeká na přihlášení k webu", error: "chyba",
};

// Where the window offers the remedy of a problem.
const PROBLEM_LINKS = {
  ollama_unreachable: ["#/model", "Nastavit Ollamu"],
  model_missing: ["#/model", "Stáhnout model"],
  login_expired: ["#/nastaveni", "Přihlásit se"],
};

export function mount(root, { store, refreshStatus, watchStatusClosely, watch }) {
  const message = h("p", { class: "notice", hidden: true, role: "status" });
  const report = (text, kind) => notice(message, text, kind);
  const stateBox = h("div", { class: "card", id: "engine-card" });
  const modelBox = h("div", { class: "card", id: "ollama-card" });
  const checklist = h("div", { class: "card", id: "checklist", hidden: true });
  const problemBox = h("div", { class: "card problem", id: "problem", role: "status", hidden: true });
  const agents = h("div", { class: "card", id: "agents-card" });
  const feed = h("ol", { class: "feed", id: "feed", "aria-live": "polite" });

  const command = (path, okText) => async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    try {
      await post(path);
      if (watchStatusClosely) watchStatusClosely();
      report(okText, "ok");
      await refreshStatus();
    } catch (err) {
      report(err.message, "error");
    } finally {
      button.disabled = false;
    }
  };
  const runButton = h("button", { type: "button", class: "primary", id: "run-now", text: "Spustit teď",
    onclick: command("/api/run", "Zpracování spuštěno.") });
  const pauseButton = h("button", { type: "button", id: "pause", text: "Pozastavit",
    onclick: command("/api/pause", "Zpracování pozastaveno.") });
  const resumeButton = h("button", { type: "button", id: "resume", text: "Pokračovat",
    onclick: command("/api/resume", "Zpracování pokračuje.") });

  root.append(problemBox, checklist, message,
    h("div", { class: "grid" }, stateBox, modelBox),
    agents,
    h("div", { class: "card" }, h("h2", { text: "Události" }), feed));

  function renderStatus() {
    const s = store.status;
    if (!s) {
      fill(stateBox, h("p", { class: "muted", text: "Načítám stav…" }));
      return;
    }
    const e = s.engine;
    const look = engineLook(e, s.problem);
    renderProblem(s.problem);
    fill(stateBox,
      h("h2", { text: "Zpracování" }),
      h("div", { class: "state" }, h("span", { class: "dot " + look.colour, "aria-hidden": "true" }),
        h("span", { id: "engine-state", text: look.text })),
      e.progress ? h("p", { class: "muted small", id: "engine-file", text: "Právě čtu: " + e.progress.file }) : null,
      h("dl", { class: "facts" },
        h("dt", { text: "Stav" }), h("dd", { text: STATE_WORDS[e.state] || e.state }),
        h("dt", { text: "Poslední stažení" }), h("dd", { text: e.last_sync ? fmtDateTime(e.last_sync) : "zatím ne" }),
        h("dt", { text: "Poslední analýza" }), h("dd", { text: e.last_analyze ? fmtDateTime(e.last_analyze) : "zatím ne" }),
        h("dt", { text: "Poslední chyba" }), h("dd", { id: "last-error", text: e.last_error || "žádná" })),
      h("div", { class: "actions" }, runButton, e.paused ? resumeButton : pauseButton));

    const o = s.ollama;
    fill(modelBox,
      h("h2", { text: "Model a Ollama" }),
      h("div", { class: "state" }, h("span", { class: "dot " + (o.running ? "green" : "red"), "aria-hidden": "true" }),
        h("span", { text: o.running ? "Ollama běží" : "Ollama neběží" })),
      h("dl", { class: "facts" },
        h("dt", { text: "Server" }), h("dd", { text: (o.mode === "network" ? "v domácí síti: " : "tento počítač: ") + o.url }),
        h("dt", { text: "Model pro čtení" }), h("dd", { id: "vision-model", text: o.vision_model || "žádný" }),
        h("dt", { text: "Nainstalováno" }), h("dd", { text: o.models && o.models.length ? o.models.join(", ") : "nic" }),
        o.message ? [h("dt", { text: "Zpráva" }), h("dd", { text: o.message })] : null),
      h("div", { class: "actions" }, h("a", { href: "#/model", text: "Nastavit model" })));

    const missing = [
      [o.running, "Ollama běží", "Spusťte Ollamu na tomto počítači, nebo připojte Ollamu v domácí síti.", "#/model"],
      [Boolean(o.vision_model), "Je nainstalovaný model pro čtení dokladů", "Stáhněte doporučený model.", "#/model"],
      [s.web.logged_in, "Program je přihlášený k webu Zentadok", "Přihlaste se nebo propojte počítač párovacím kódem.", "#/nastaveni"],
    ];
    checklist.hidden = missing.every(([done]) => done);
    fill(checklist, h("h2", { text: "Než začnete" }),
      h("ul", { class: "checklist" }, missing.map(([done, title, todo, href]) =>
        h("li", { class: done ? "done" : "todo" },
          h("span", { class: "mark", "aria-hidden": "true", text: done ? "✓" : "•" }),
          h("span", {}, h("span", { text: title + (done ? "" : ": ") }),
            done ? null : h("a", { href, text: todo }))))));

    const rows = s.folders.agents;
    fill(agents, h("h2", { text: "Agenti" }),
      h("p", { class: "muted small", text: "Složka dokladů: " + s.folders.base }),
      rows.length === 0 ? h("p", { class: "muted", text: "Žádní agenti." }) :
        h("table", { id: "agents" },
          h("colgroup", {}, h("col"), h("col", { style: "width:110px" }), h("col", { style: "width:130px" }), h("col", { style: "width:130px" })),
          h("thead", {}, h("tr", {}, h("th", { text: "Agent" }), h("th", { text: "Čeká" }),
            h("th", { text: "Nelze přečíst" }), h("th", { text: "Složka" }))),
          h("tbody", {}, rows.map((a) => h("tr", { dataset: { agent: a.id } },
            h("td", { text: a.name }),
            h("td", { text: fmtNumber(a.pending) }),
            h("td", { text: a.unsupported ? fmtNumber(a.unsupported) : "—", title: a.unsupported ? "Soubory, které tento počítač neumí přečíst (např. HEIC nebo PDF bez podpory)." : null }),
            h("td", {}, folderButton(a.folder, report)))))));
  }

  // What stands in the way, what to do, and where in the window to do it.
  function renderProblem(problem) {
    problemBox.hidden = !problem;
    if (!problem) return;
    const where = PROBLEM_LINKS[problem.kind];
    fill(problemBox, h("h2", { text: "Doklady se teď nezpracují, jak mají" }),
      h("p", { id: "problem-message", class: "problem-message", text: problem.message }),
      h("p", { id: "problem-action", text: problem.action }),
      where ? h("div", { class: "actions" }, h("a", { href: where[0], text: where[1] })) : null);
  }

  function renderEvents() {
    const list = store.events.slice().reverse();
    if (!list.length) {
      fill(feed, h("li", { class: "muted" }, h("time", { text: "" }), h("span", { class: "msg", text: "Zatím žádné události." })));
      return;
    }
    fill(feed, list.map((e) => h("li", { class: e.level, dataset: { id: e.id, kind: e.kind } },
      h("time", { datetime: e.ts, title: fmtDateTime(e.ts), text: fmtTime(e.ts) }),
      h("span", { class: "msg", text: (e.level === "alert" ? "⚠ " : "") + e.message }))));
  }

  renderStatus();
  renderEvents();
  watch((what) => (what === "status" ? renderStatus() : renderEvents()));
}
