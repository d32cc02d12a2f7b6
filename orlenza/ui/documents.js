// Doklady: the most recently read documents with their extracted values in Czech form, their
// alerts and the "k ověření" mark; filtered by agent, each agent's folder one click away.
import { get } from "./api.js";
import { h, fill, notice, field } from "./dom.js";
import { fmtDateTime, fmtValue, label } from "./format.js";
import { folderButton } from "./common.js";

let lastEventSeen = 0;

export function mount(root, { store, watch }) {
  const message = h("p", { class: "notice", hidden: true, role: "status" });
  const report = (text, kind) => notice(message, text, kind);
  const select = h("select", { name: "agent" }, h("option", { value: "", text: "Všichni agenti" }));
  const count = h("p", { class: "muted", id: "doc-count" });
  const list = h("div", { class: "docs", id: "docs" }, h("p", { class: "muted", text: "Načítám doklady…" }));
  const reload = h("button", { type: "button", text: "Obnovit" });
  root.append(h("div", { class: "toolbar" }, field("Agent", select), reload), message, count, list);

  let results = [];
  const folders = new Map();

  function agentsFromStatus() {
    const rows = (store.status && store.status.folders.agents) || [];
    for (const a of rows) folders.set(a.id, a.folder);
    const chosen = select.value;
    const options = [h("option", { value: "", text: "Všichni agenti" })];
    for (const a of rows) options.push(h("option", { value: a.id, text: a.name }));
    fill(select, options);
    select.value = rows.some((a) => a.id === chosen) ? chosen : "";
  }

  function render() {
    const chosen = select.value;
    const shown = results.filter((r) => !chosen || r.agent === chosen);
    count.textContent = shown.length ? "Počet dokladů: " + shown.length : "";
    if (!shown.length) {
      fill(list, h("p", { class: "muted", text: chosen ? "Tento agent zatím nic nepřečetl." : "Zatím nebyl přečten žádný doklad. Vložte dokument do složky agenta nebo ho nahrajte do schránky na webu." }));
      return;
    }
    fill(list, shown.map((r) => {
      const values = Object.entries(r.data || {});
      const folder = folders.get(r.agent);
      return h("article", { class: "doc", dataset: { agent: r.agent } },
        h("div", { class: "doc-head" },
          h("span", { class: "doc-name", text: r.file }),
          r.needs_review ? h("span", { class: "badge review", text: "k ověření", title: "Některé údaje se nepodařilo přečíst. Zkontrolujte je." }) : null,
          h("span", { class: "muted small", text: r.agent_name + " · přečteno " + fmtDateTime(r.processed_at) }),
          folder ? folderButton(folder, report) : null),
        values.length ? h("dl", { class: "values" }, values.map(([name, value]) => h("div", {},
          h("dt", { text: label(name) }),
          h("dd", { class: value === null || value === "" ? "none" : null, text: fmtValue(name, value) })))) :
          h("p", { class: "muted", text: "Bez přečtených údajů." }),
        r.alerts && r.alerts.length ? h("ul", { class: "alerts" }, r.alerts.map((a) =>
          h("li", { class: String(a.level || "warning"), text: a.message || String(a) }))) : null);
    }));
  }

  async function load() {
    reload.disabled = true;
    try {
      results = await get("/api/results?limit=200");
      report("", "info");
      render();
    } catch (err) {
      report(err.message, "error");
    } finally {
      reload.disabled = false;
    }
  }

  select.addEventListener("change", render);
  reload.addEventListener("click", load);
  agentsFromStatus();
  load();
  lastEventSeen = store.lastEventId;
  // A finished analysis announces itself in the feed; only then are the results read again.
  watch((what) => {
    if (what === "status") return agentsFromStatus();
    const fresh = store.events.filter((e) => e.id > lastEventSeen);
    lastEventSeen = store.lastEventId;
    if (fresh.some((e) => e.kind === "analyze" || e.kind === "alert")) load();
  });
}
