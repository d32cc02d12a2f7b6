// Agenti: the kinds of documents the program reads, as the agents file holds them. Add one
// (empty or from a template), change its name, folder, inbox categories, fields and alert
// rules, or remove it. The server checks every save with the agents file's own rules; the same
// rules run here first so that a mistake shows before the trip. Removing an agent leaves its
// folder, documents and results where they are.
import { get, put } from "./api.js";
import { h, fill, field, notice } from "./dom.js";

const TYPES = [["string", "text"], ["number", "číslo"], ["integer", "celé číslo"], ["date", "datum"], ["boolean", "ano / ne"]];
const OPS = [
  ["gt", "je větší než"], ["gte", "je alespoň"], ["lt", "je menší než"], ["lte", "je nejvýše"],
  ["eq", "se rovná"], ["contains", "obsahuje"], ["empty", "chybí"],
  ["days_until_lt", "nastane za méně než (dní)"], ["days_since_gt", "uplynulo víc než (dní)"],
];
const NUMBER_OPS = new Set(["gt", "gte", "lt", "lte", "days_until_lt", "days_since_gt"]);
const LEVELS = [["info", "informace"], ["warning", "upozornění"], ["high", "důležité"]];

const ID_RULE = /^[a-z0-9][a-z0-9_-]{0,40}$/;
const FIELD_RULE = /^[a-z][a-z0-9_]{0,40}$/;

// The checks the agents file applies, with its own words; the first problem found, or "".
export function checkAgents(agents) {
  const ids = new Set();
  for (const a of agents) {
    if (typeof a.id !== "string" || !ID_RULE.test(a.id)) return "id: malá písmena, číslice, pomlčka nebo podtržítko.";
    const names = new Set();
    for (const f of a.extraction_schema || []) {
      if (typeof f.name !== "string" || !FIELD_RULE.test(f.name)) return "Název pole: malá písmena, číslice a podtržítko, začíná písmenem.";
      if (names.has(f.name)) return "Pole v extraction_schema se opakují.";
      names.add(f.name);
    }
    for (const r of a.alert_rules || []) {
      if (!names.has(r.field)) return `Pravidlo odkazuje na neznámé pole '${r.field}'.`;
    }
    if (ids.has(a.id)) return `Dva agenti mají stejné id '${a.id}'.`;
    ids.add(a.id);
  }
  return "";
}

// A proposal for the id of a new agent from its name: "Záruční listy" → "zarucni-listy".
function idFrom(name) {
  return name.normalize("NFD").replace(/[\u0300-\u036f]/g, "").toLowerCase()
    .replace(/[^a-z0-9]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 41);
}

function options(list, chosen) {
  return list.map(([value, text]) => h("option", { value, text, selected: value === chosen }));
}

// A rule's operand as the agents file holds it: a number for the comparing operators, nothing
// for "empty", else the text.
function operand(op, text) {
  if (op === "empty") return null;
  const t = text.trim();
  if (NUMBER_OPS.has(op) && t !== "" && !Number.isNaN(Number(t.replace(",", ".")))) return Number(t.replace(",", "."));
  return t;
}

export function mount(root, { refreshStatus, signal }) {
  const message = h("p", { class: "notice", hidden: true, role: "status", id: "agents-message" });
  const list = h("div", { class: "card", id: "agent-list" }, h("p", { class: "muted", text: "Načítám agenty…" }));
  const editor = h("div", { class: "card", id: "agent-editor", hidden: true });
  root.append(h("p", { class: "muted", text: "Agent čte jeden druh dokladů: dokumenty ze své složky a doklady z telefonu, jejichž kategorie odpovídá jeho názvu nebo kategoriím." }),
    message, list, editor);

  let content = { agents: [] };
  let templates = [];

  async function load() {
    try {
      const [file, offered] = await Promise.all([get("/api/agents/definitions"), get("/api/agents/templates").catch(() => [])]);
      if (signal.aborted) return;
      content = file;
      templates = Array.isArray(offered) ? offered : [];
      renderList();
    } catch (err) {
      if (!signal.aborted) fill(list, h("p", { class: "notice error", text: err.message }));
    }
  }

  async function save(agents) {
    const next = { ...content, agents };
    await put("/api/agents/definitions", next);
    content = next;
    renderList();
    // The overview's agent rows and the sidebar follow the new agents.
    if (refreshStatus) refreshStatus().catch(() => {});
  }

  function renderList() {
    const agents = content.agents || [];
    const known = new Set(agents.map((a) => a.id));
    const fresh = templates.filter((t) => !known.has(t.id));
    fill(list, h("h2", { text: "Agenti" }),
      agents.length === 0 ? h("p", { class: "muted", text: "Zatím žádní agenti." }) :
        h("table", { id: "agent-table" },
          h("colgroup", {}, h("col"), h("col", { style: "width:24%" }), h("col", { style: "width:70px" }), h("col", { style: "width:170px" })),
          h("thead", {}, h("tr", {}, h("th", { text: "Agent" }), h("th", { text: "Složka" }), h("th", { text: "Pole" }), h("th", { text: "" }))),
          h("tbody", {}, agents.map((a, i) => h("tr", { dataset: { agent: a.id } },
            h("td", {}, h("strong", { text: a.name }),
              (a.category_names || []).length ? h("div", { class: "muted small", text: "Kategorie: " + a.category_names.join(", ") }) : null),
            h("td", { class: "mono", text: a.target_local_folder }),
            h("td", { text: String((a.extraction_schema || []).length) }),
            h("td", {}, h("button", { type: "button", class: "link", text: "Upravit", onclick: () => edit(a, i) }),
              h("button", { type: "button", class: "link", text: "Odebrat", onclick: (ev) => confirmRemove(ev.currentTarget, a, i) })))))),
      h("div", { class: "actions" },
        h("button", { type: "button", class: "primary", id: "agent-new", text: "Přidat agenta", onclick: () => edit(null, -1) }),
        fresh.map((t) => h("button", { type: "button", dataset: { template: t.id }, text: "Ze šablony: " + t.name,
          onclick: () => edit(structuredClone(t), -1, true) }))));
  }

  function confirmRemove(button, agent, index) {
    const cell = button.parentElement;
    const sure = h("button", { type: "button", class: "danger", text: "Opravdu odebrat", onclick: async () => {
      sure.disabled = true;
      try {
        await save(content.agents.filter((_, i) => i !== index));
        editor.hidden = true;
        notice(message, `Agent ${agent.name} odebrán. Jeho doklady a výsledky zůstaly ve složce ${agent.target_local_folder}.`, "ok");
      } catch (err) {
        notice(message, err.message, "error");
        sure.disabled = false;
      }
    } });
    fill(cell, sure, h("button", { type: "button", class: "link", text: "Ne", onclick: renderList }));
    sure.focus();
  }

  // The form of one agent; `agent` null: a new, empty one. `index` -1: added at the end.
  function edit(agent, index, fromTemplate = false) {
    const isNew = index < 0;
    const base = agent ? structuredClone(agent) : {
      id: "", name: "", icon: "folder", category_names: [], target_local_folder: "",
      system_prompt: "Na obrázku je doklad. Přečti z něj požadované údaje.", extraction_schema: [], alert_rules: [],
    };
    const name = h("input", { name: "name", value: base.name, maxlength: 200 });
    const id = h("input", { name: "id", value: base.id, maxlength: 41, readonly: !isNew });
    let idTouched = !isNew || fromTemplate;
    id.addEventListener("input", () => { idTouched = true; });
    name.addEventListener("input", () => { if (!idTouched) id.value = idFrom(name.value); });
    const folder = h("input", { name: "target_local_folder", value: base.target_local_folder });
    const categories = h("input", { name: "category_names", value: (base.category_names || []).join(", ") });
    const prompt = h("textarea", { name: "system_prompt", rows: 3, text: base.system_prompt });
    const fieldRows = h("tbody", { id: "field-rows" });
    const ruleRows = h("div", { id: "rule-rows", class: "rules" });
    const error = h("p", { class: "notice error", id: "agent-error", role: "alert", hidden: true });

    const fieldNames = () => [...fieldRows.querySelectorAll("input[name=field-name]")].map((i) => i.value.trim()).filter(Boolean);
    const refreshRuleFields = () => {
      for (const select of ruleRows.querySelectorAll("select[name=rule-field]")) {
        const chosen = select.value || select.dataset.initial || "";
        const names = fieldNames();
        if (chosen && !names.includes(chosen)) names.push(chosen);
        fill(select, names.map((n) => h("option", { value: n, text: n, selected: n === chosen })));
      }
    };

    function addField(f = { name: "", type: "string", description: "", required: false }) {
      const row = h("tr", {},
        h("td", {}, h("input", { name: "field-name", value: f.name, "aria-label": "Název pole", placeholder: "např. price", oninput: refreshRuleFields })),
        h("td", {}, h("input", { name: "field-label", value: f.description || "", "aria-label": "Popis pole", placeholder: "např. Cena v Kč" })),
        h("td", {}, h("select", { name: "field-type", "aria-label": "Typ pole" }, options(TYPES, f.type || "string"))),
        h("td", { class: "center" }, h("input", { type: "checkbox", name: "field-required", checked: Boolean(f.required), "aria-label": "Povinné" })),
        h("td", {}, h("button", { type: "button", class: "link", text: "Odebrat", onclick: () => { row.remove(); refreshRuleFields(); } })));
      row.extra = f;
      fieldRows.append(row);
    }
    function addRule(r = { field: "", op: "empty", value: null, level: "warning", message: "{field}: {value}" }) {
      // Two lines: the test, then the words of the alert it raises.
      const row = h("div", { class: "rule" },
        h("select", { name: "rule-field", "aria-label": "Pole pravidla", dataset: { initial: r.field } }),
        h("select", { name: "rule-op", "aria-label": "Podmínka" }, options(OPS, r.op)),
        h("input", { name: "rule-value", value: r.value === null || r.value === undefined ? "" : String(r.value), "aria-label": "Hodnota", placeholder: "hodnota" }),
        h("select", { name: "rule-level", "aria-label": "Úroveň" }, options(LEVELS, r.level || "warning")),
        h("input", { class: "rule-message", name: "rule-message", value: r.message || "", "aria-label": "Text upozornění",
          placeholder: "Text upozornění, např. Záruka končí {value}." }),
        h("button", { type: "button", class: "link", text: "Odebrat", onclick: () => row.remove() }));
      row.extra = r;
      ruleRows.append(row);
      refreshRuleFields();
    }
    (base.extraction_schema || []).forEach((f) => addField(f));
    (base.alert_rules || []).forEach((r) => addRule(r));

    // The agent as the form says, keeping the members the form does not show.
    function collect() {
      const out = { ...base };
      out.id = id.value.trim();
      out.name = name.value.trim();
      out.target_local_folder = folder.value.trim();
      out.category_names = categories.value.split(",").map((c) => c.trim()).filter(Boolean);
      out.system_prompt = prompt.value;
      out.extraction_schema = [...fieldRows.children].map((row) => ({
        ...row.extra,
        name: row.querySelector("[name=field-name]").value.trim(),
        type: row.querySelector("[name=field-type]").value,
        description: row.querySelector("[name=field-label]").value.trim(),
        required: row.querySelector("[name=field-required]").checked,
      }));
      out.alert_rules = [...ruleRows.children].map((row) => {
        const op = row.querySelector("[name=rule-op]").value;
        return {
          ...row.extra,
          field: row.querySelector("[name=rule-field]").value,
          op,
          value: operand(op, row.querySelector("[name=rule-value]").value),
          level: row.querySelector("[name=rule-level]").value,
          message: row.querySelector("[name=rule-message]").value || "{field}: {value}",
        };
      });
      return out;
    }

    const form = h("form", { id: "agent-form", novalidate: true },
      h("div", { class: "form-grid" },
        field("Název", name, "Zobrazuje se v okně; doklady z telefonu s kategorií stejného názvu patří tomuto agentovi."),
        field("Id", id, isNew ? "Malá písmena, číslice, pomlčka nebo podtržítko. Později už se nemění." : "Id uložené ve výsledcích; nemění se."),
        field("Složka", folder, "Celá cesta, nebo název složky ve složce dokladů."),
        field("Další kategorie", categories, "Kategorie dokladů z telefonu oddělené čárkou.")),
      field("Pokyny pro model", prompt),
      h("h3", { text: "Pole" }),
      h("table", { class: "edit-table" },
        h("colgroup", {}, h("col", { style: "width:24%" }), h("col"), h("col", { style: "width:18%" }), h("col", { style: "width:68px" }), h("col", { style: "width:84px" })),
        h("thead", {}, h("tr", {}, h("th", { text: "Název" }), h("th", { text: "Popis" }), h("th", { text: "Typ" }), h("th", { text: "Povinné" }), h("th", { text: "" }))),
        fieldRows),
      h("div", { class: "actions" }, h("button", { type: "button", id: "field-add", text: "Přidat pole", onclick: () => addField() })),
      h("h3", { text: "Upozornění" }),
      h("div", { class: "rule rule-head", "aria-hidden": "true" },
        h("span", { text: "Pole" }), h("span", { text: "Podmínka" }), h("span", { text: "Hodnota" }), h("span", { text: "Úroveň" })),
      ruleRows,
      h("div", { class: "actions" }, h("button", { type: "button", id: "rule-add", text: "Přidat upozornění", onclick: () => addRule() })),
      error,
      h("div", { class: "actions" },
        h("button", { type: "submit", class: "primary", id: "agent-save", text: "Uložit" }),
        h("button", { type: "button", text: "Zrušit", onclick: () => { editor.hidden = true; } })));

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const agent = collect();
      const agents = (content.agents || []).slice();
      if (isNew) agents.push(agent);
      else agents[index] = agent;
      const problem = agent.name ? checkAgents(agents) : "Vyplňte název agenta.";
      if (problem) {
        notice(error, problem, "error");
        return;
      }
      const button = form.querySelector("#agent-save");
      button.disabled = true;
      try {
        await save(agents);
        editor.hidden = true;
        notice(message, `Agent ${agent.name} uložen. Použije se při dalším zpracování.`, "ok");
      } catch (err) {
        // The server's check is the truth: its message stands beside the form.
        notice(error, err.message, "error");
      } finally {
        button.disabled = false;
      }
    });

    fill(editor, h("h2", { text: isNew ? (fromTemplate ? "Nový agent ze šablony" : "Nový agent") : "Upravit agenta" }), form);
    editor.hidden = false;
    notice(message, "");
    editor.scrollIntoView({ block: "start" });
    name.focus();
  }

  load();
}
