// Doklady: every document of every agent folder, searched, filtered, sorted and paged; the
// selected one beside its picture with its values as a form to correct, confirm or read again;
// the files that could not be read with their reasons; byte copies naming their original and
// documents that only look alike marked; the export for a spreadsheet.
import { get, post, put, getBlob } from "./api.js";
import { h, fill, notice, field, showErrors } from "./dom.js";
import { fmtDateTime, fmtValue, fmtNumber, label as fieldLabel } from "./format.js";
import { folderButton } from "./common.js";

const PAGE = 50;
const STATES = [["", "Všechny stavy"], ["analysed", "Přečtené"], ["review", "K ověření"],
  ["pending", "Čekají"], ["failed", "Nepřečtené"], ["unsupported", "Nečitelný typ"]];
const SORTS = [["processed_at", "Data přečtení"], ["date", "Data dokladu"], ["amount", "Částky"], ["file", "Názvu"]];
const STATE_TEXT = { analysed: "přečteno", pending: "čeká", failed: "nepřečteno", unsupported: "nečte se" };

let lastEventSeen = 0;

// The text of a value for its input, and back: numbers with a decimal comma.
function inputText(type, value) {
  if (value === null || value === undefined) return "";
  if (type === "number" || type === "integer") return String(value).replace(".", ",");
  return String(value);
}
function parsed(type, text) {
  const t = text.trim();
  if (t === "") return null;
  if (type === "number" || type === "integer") {
    const n = Number(t.replace(/[\s\u00a0]/g, "").replace(",", "."));
    return Number.isFinite(n) ? n : t;
  }
  if (type === "boolean") return t === "ano" ? true : t === "ne" ? false : t;
  return t;
}

// The window's own label where it has one, else the one the program derives from the agent.
function labelOf(f) {
  const own = fieldLabel(f.name);
  return own !== String(f.name).replaceAll("_", " ") ? own : f.label || own;
}

export function mount(root, { store, watch, signal }) {
  // The picture shown, released when another takes its place and when the screen is left.
  let shownUrl = null;
  const releasePicture = () => {
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = null;
  };
  signal.addEventListener("abort", releasePicture, { once: true });
  const message = h("p", { class: "notice", hidden: true, role: "status" });
  const report = (text, kind) => notice(message, text, kind);
  const search = h("input", { type: "search", name: "q", placeholder: "Hledat v názvech a údajích" });
  const agent = h("select", { name: "agent" }, h("option", { value: "", text: "Všichni agenti" }));
  const from = h("input", { type: "date", name: "from" });
  const to = h("input", { type: "date", name: "to" });
  const state = h("select", { name: "state" }, STATES.map(([v, t]) => h("option", { value: v, text: t })));
  const sort = h("select", { name: "sort" }, SORTS.map(([v, t]) => h("option", { value: v, text: t })));
  const order = h("select", { name: "order" }, h("option", { value: "desc", text: "sestupně" }),
    h("option", { value: "asc", text: "vzestupně" }));
  const exportButton = h("button", { type: "button", text: "Exportovat CSV", "aria-label": "Exportovat vybrané doklady do CSV" });
  const failedBox = h("section", { class: "card unread", id: "unread", hidden: true, "aria-labelledby": "unread-title" });
  const range = h("p", { class: "muted", id: "doc-range", "aria-live": "polite" });
  const prev = h("button", { type: "button", text: "Předchozí", "aria-label": "Předchozí stránka dokladů" });
  const next = h("button", { type: "button", text: "Další", "aria-label": "Další stránka dokladů" });
  const list = h("div", { class: "doc-list", id: "docs" }, h("p", { class: "muted", text: "Načítám doklady…" }));
  const detail = h("section", { class: "doc-detail card", id: "doc-detail", "aria-label": "Vybraný doklad" },
    h("p", { class: "muted", text: "Vyberte doklad ze seznamu: uvidíte ho vedle jeho údajů, které můžete opravit." }));
  const filters = h("form", { class: "toolbar doc-filters", role: "search", onsubmit: (e) => e.preventDefault() },
    field("Hledat", search), field("Agent", agent), field("Od", from), field("Do", to),
    field("Stav", state), field("Řadit podle", sort), field("Pořadí", order), exportButton);
  root.append(filters,
    message, failedBox,
    h("div", { class: "doc-work" },
      h("div", { class: "doc-column" }, list, h("div", { class: "pager" }, prev, range, next)),
      detail));

  const folders = new Map();
  // File names of documents named by copies and look-alikes, by id (null: no longer there).
  const named = new Map();
  let offset = 0;
  let items = [];
  let selected = null;

  function agentsFromStatus() {
    const rows = (store.status && store.status.folders.agents) || [];
    for (const a of rows) folders.set(a.id, a.folder);
    const chosen = agent.value;
    fill(agent, h("option", { value: "", text: "Všichni agenti" }), rows.map((a) => h("option", { value: a.id, text: a.name })));
    agent.value = rows.some((a) => a.id === chosen) ? chosen : "";
  }

  function query(extra = {}) {
    const p = new URLSearchParams();
    const values = { q: search.value.trim(), agent: agent.value, from: from.value, to: to.value,
      state: state.value, sort: sort.value, order: order.value, ...extra };
    for (const [k, v] of Object.entries(values)) if (v !== "" && v !== undefined) p.set(k, String(v));
    return p.toString();
  }

  // The first text, date and number of the document: who, when and how much.
  function summary(item) {
    const data = item.data || {};
    const present = (item.fields || []).filter((f) => data[f.name] !== null && data[f.name] !== undefined);
    const first = (types) => present.find((f) => types.includes(f.type));
    const shown = [first(["string"]), first(["date"]), first(["number", "integer"])].filter(Boolean);
    return shown.map((f) => fmtValue(f.name, data[f.name])).join(" · ");
  }

  // The file name of another document: from the page, else asked for once.
  const nameOf = (id) => (items.find((i) => i.id === id) || {}).file || named.get(id) || null;
  async function learnNames() {
    const wanted = new Set();
    for (const i of items)
      for (const id of [i.duplicate_of, i.possible_duplicate_of])
        if (id && !items.some((x) => x.id === id) && !named.has(id)) wanted.add(id);
    await Promise.all([...wanted].map(async (id) => {
      try {
        named.set(id, (await get(`/api/documents/${id}`)).file);
      } catch (err) {
        if (err.status === 404) named.set(id, null);
      }
    }));
  }

  function copyText(item) {
    const original = nameOf(item.duplicate_of);
    return original ? "Kopie dokladu " + original : "Kopie jiného dokladu";
  }

  function renderList() {
    if (!items.length) {
      fill(list, h("p", { class: "muted", text: "Žádný doklad neodpovídá výběru." }));
      return;
    }
    fill(list, items.map((item) => {
      const open = h("button", { type: "button", class: "doc-row" + (selected && selected.id === item.id ? " selected" : ""),
        "aria-label": "Zobrazit doklad " + item.file, "aria-pressed": selected && selected.id === item.id ? "true" : "false" },
      h("span", { class: "doc-name", text: item.file }),
      h("span", { class: "badge " + item.state, text: item.needs_review ? "k ověření" : STATE_TEXT[item.state] }),
      h("span", { class: "muted small", text: item.agent_name + (item.processed_at ? " · " + fmtDateTime(item.processed_at) : "") }),
      item.duplicate_of ? h("span", { class: "small doc-relation doc-copy", text: copyText(item) }) : null,
      item.possible_duplicate_of ? h("span", { class: "small doc-relation" },
        h("span", { class: "badge maybe-duplicate", text: "možná duplicita" })) : null,
      h("span", { class: "small doc-values", text: item.error || summary(item) }));
      open.addEventListener("click", () => select(item));
      return open;
    }));
  }

  async function load() {
    try {
      const page = await get("/api/documents?" + query({ offset, limit: PAGE }));
      items = page.items;
      const first = page.total ? page.offset + 1 : 0;
      const last = page.offset + page.items.length;
      range.textContent = page.total ? `${first}–${last} z ${page.total}` : "0 z 0";
      prev.disabled = page.offset === 0;
      next.disabled = last >= page.total;
      showErrors(filters, null, {}, []);
      if (selected) selected = items.find((i) => i.id === selected.id) || selected;
      renderList();
      await learnNames();
      if (signal.aborted) return;
      renderList();
    } catch (err) {
      showErrors(filters, message, err.fields, err.messages);
      if (!Object.keys(err.fields || {}).length) report(err.message, "error");
    }
  }

  async function loadUnread() {
    try {
      const failed = await get("/api/documents?state=failed&limit=100");
      const unsupported = await get("/api/documents?state=unsupported&limit=100");
      const all = [...failed.items, ...unsupported.items];
      failedBox.hidden = all.length === 0;
      fill(failedBox, h("h2", { id: "unread-title", text: "Nepřečtené" }),
        h("ul", { class: "unread-list" }, all.map((item) => h("li", {},
          h("span", { class: "doc-name", text: item.file }),
          h("span", { class: "muted small", text: " · " + item.agent_name + " · " }),
          h("span", { class: "reason", text: item.error || "" }),
          item.state === "failed" ? actionButton("Zkusit znovu", "Zkusit znovu přečíst " + item.file, async () => {
            await post(`/api/documents/${item.id}/retry`);
            report("Doklad " + item.file + " se přečte znovu.", "ok");
            refresh();
          }) : null))));
    } catch (err) {
      report(err.message, "error");
    }
  }

  function actionButton(text, name, action) {
    const b = h("button", { type: "button", text, "aria-label": name });
    b.addEventListener("click", async () => {
      b.disabled = true;
      try { await action(); } catch (err) { report(err.message, "error"); } finally { b.disabled = false; }
    });
    return b;
  }

  async function showPicture(holder, item, page, zoom) {
    try {
      const { blob, headers } = await getBlob(`/api/documents/${item.id}/preview?page=${page}`);
      if (signal.aborted) return;
      releasePicture();
      shownUrl = URL.createObjectURL(blob);
      const img = h("img", { src: shownUrl, alt: "Náhled dokladu " + item.file + (page > 1 ? ", strana " + page : ""), class: "preview" });
      img.style.width = zoom * 100 + "%";
      const pages = Number(headers.get("X-Page-Count") || "1");
      const tools = h("div", { class: "actions preview-tools" },
        actionButton("−", "Zmenšit náhled dokladu " + item.file, () => showPicture(holder, item, page, Math.max(0.5, zoom - 0.25))),
        actionButton("+", "Zvětšit náhled dokladu " + item.file, () => showPicture(holder, item, page, Math.min(3, zoom + 0.25))),
        pages > 1 ? actionButton("‹", "Předchozí strana dokladu " + item.file, () => showPicture(holder, item, Math.max(1, page - 1), zoom)) : null,
        pages > 1 ? h("span", { class: "muted small", text: `strana ${page} z ${pages}` }) : null,
        pages > 1 ? actionButton("›", "Další strana dokladu " + item.file, () => showPicture(holder, item, Math.min(pages, page + 1), zoom)) : null);
      fill(holder, tools, h("div", { class: "preview-frame" }, img));
    } catch (err) {
      fill(holder, h("p", { class: "muted", text: err.message }));
    }
  }

  // Shows another document (an original, a look-alike) beside its values.
  async function selectById(id) {
    const known = items.find((i) => i.id === id);
    select(known || await get(`/api/documents/${id}`));
  }

  // What the document has to do with another: a byte copy, or one that only looks alike.
  function relations(item) {
    const out = [];
    if (item.duplicate_of) {
      const original = nameOf(item.duplicate_of);
      out.push(h("p", { class: "notice relation copy" },
        h("span", { text: copyText(item) + ": soubor je bajt po bajtu stejný, údaje jsou převzaté z originálu a v dotazech se počítá jednou. " }),
        original ? actionButton("Zobrazit originál", "Zobrazit originál " + original, () => selectById(item.duplicate_of)) : null));
    }
    if (item.possible_duplicate_of) {
      const other = nameOf(item.possible_duplicate_of);
      out.push(h("p", { class: "notice relation maybe-duplicate" },
        h("span", { text: "Možná duplicita: " + (other ? "doklad " + other : "jiný doklad") +
          " má stejné datum, částku i obchodníka. Nic se neslučuje; jde-li o tentýž doklad, jeden ze souborů ve složce smažte. " }),
        other ? actionButton("Zobrazit podobný", "Zobrazit podobný doklad " + other, () => selectById(item.possible_duplicate_of)) : null));
    }
    return out;
  }

  function select(item) {
    selected = item;
    renderList();
    const picture = h("div", { class: "preview-box" }, h("p", { class: "muted", text: "Načítám náhled…" }));
    const form = h("form", { class: "doc-form", novalidate: true });
    const general = h("p", { class: "notice error", hidden: true, role: "alert" });
    const fields = item.fields || [];
    for (const f of fields) {
      const value = (item.data || {})[f.name];
      let control;
      if (f.type === "boolean") {
        control = h("select", { name: f.name }, h("option", { value: "", text: "—" }),
          h("option", { value: "ano", text: "ano" }), h("option", { value: "ne", text: "ne" }));
        control.value = value === true ? "ano" : value === false ? "ne" : "";
      } else if (f.type === "date") {
        control = h("input", { type: "date", name: f.name, value: value || "" });
      } else {
        control = h("input", { type: "text", name: f.name, value: inputText(f.type, value),
          inputmode: f.type === "number" || f.type === "integer" ? "decimal" : null });
      }
      form.append(field(labelOf(f), control));
    }
    const analysed = item.state === "analysed";
    const save = h("button", { type: "submit", text: "Uložit", "aria-label": "Uložit opravy dokladu " + item.file, disabled: !analysed });
    form.append(general, h("div", { class: "actions" }, save,
      actionButton("Potvrdit", "Potvrdit údaje dokladu " + item.file, async () => {
        const fresh = await post(`/api/documents/${item.id}/confirm`);
        report("Údaje dokladu " + item.file + " jsou potvrzené.", "ok");
        await load();
        select(fresh);
      }),
      actionButton("Znovu přečíst", "Znovu přečíst doklad " + item.file, async () => {
        try {
          await post(`/api/documents/${item.id}/reanalyze`);
        } catch (err) {
          if (err.status !== 409) throw err;
          if (!confirm(err.message + " Zahodit opravy a přečíst doklad znovu?")) return;
          await post(`/api/documents/${item.id}/reanalyze`, { discard_corrections: true });
        }
        report("Doklad " + item.file + " se přečte znovu.", "ok");
        refresh();
      }),
      actionButton("Otevřít doklad", "Otevřít doklad " + item.file, async () => {
        await post(`/api/documents/${item.id}/open`);
        report("Doklad " + item.file + " se otevírá.", "ok");
      }),
      folders.get(item.agent) ? folderButton(folders.get(item.agent), report, "Otevřít složku") : null));
    const folder = form.querySelector("button.link");
    if (folder) folder.setAttribute("aria-label", "Otevřít složku dokladu " + item.file);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const data = {};
      for (const f of fields) data[f.name] = parsed(f.type, form.elements.namedItem(f.name).value);
      save.disabled = true;
      try {
        const fresh = await put(`/api/documents/${item.id}`, { data });
        showErrors(form, general, {}, []);
        report("Opravy dokladu " + item.file + " jsou uložené.", "ok");
        await load();
        select(fresh);
      } catch (err) {
        showErrors(form, general, err.fields, err.messages);
      } finally {
        save.disabled = !analysed;
      }
    });
    form.addEventListener("input", () => showErrors(form, general, {}, []));
    form.addEventListener("change", () => showErrors(form, general, {}, []));
    fill(detail,
      h("h2", { text: item.file }),
      h("p", { class: "muted small", text: [item.agent_name,
        item.processed_at ? "přečteno " + fmtDateTime(item.processed_at) : STATE_TEXT[item.state],
        item.size ? fmtNumber(Math.max(1, Math.round(item.size / 1024))) + " kB" : null].filter(Boolean).join(" · ") }),
      item.error ? h("p", { class: "notice error", text: item.error }) : null,
      ...relations(item),
      item.alerts && item.alerts.length ? h("ul", { class: "alerts" }, item.alerts.map((a) =>
        h("li", { class: String(a.level || "warning"), text: a.message }))) : null,
      h("div", { class: "doc-split" }, picture, form));
    if (item.state !== "unsupported") showPicture(picture, item, 1, 1);
    else fill(picture, h("p", { class: "muted", text: "Náhled tohoto typu souboru není k dispozici." }));
  }

  function refresh() {
    load();
    loadUnread();
  }

  let typing = null;
  signal.addEventListener("abort", () => clearTimeout(typing), { once: true });
  search.addEventListener("input", () => {
    clearTimeout(typing);
    typing = setTimeout(() => { offset = 0; load(); }, 250);
  });
  for (const control of [agent, from, to, state, sort, order])
    control.addEventListener("change", () => { offset = 0; load(); });
  prev.addEventListener("click", () => { offset = Math.max(0, offset - PAGE); load(); });
  next.addEventListener("click", () => { offset += PAGE; load(); });
  exportButton.addEventListener("click", async () => {
    exportButton.disabled = true;
    try {
      const { blob, headers } = await getBlob("/api/documents/export.csv?" + query());
      const name = /filename="([^"]+)"/.exec(headers.get("Content-Disposition") || "");
      const url = URL.createObjectURL(blob);
      const link = h("a", { href: url, download: name ? name[1] : "doklady.csv", hidden: true });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
      report("Export je hotový.", "ok");
    } catch (err) {
      report(err.message, "error");
    } finally {
      exportButton.disabled = false;
    }
  });

  agentsFromStatus();
  refresh();
  lastEventSeen = store.lastEventId;
  watch((what) => {
    if (what === "status") return agentsFromStatus();
    const fresh = store.events.filter((e) => e.id > lastEventSeen);
    lastEventSeen = store.lastEventId;
    if (fresh.some((e) => e.kind === "analyze" || e.kind === "alert")) refresh();
  });
}

