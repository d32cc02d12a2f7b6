// Dotazy: questions about the stored documents. Conversations are listed, opened, started and
// deleted; one question is asked at a time; each answer shows its sources, warnings and, on
// request, how it was worked out. The open conversation is remembered across a reload.
import { get, post, del } from "./api.js";
import { h, fill, notice, field } from "./dom.js";
import { fmtDateTime, fmtDate, fmtNumber, label } from "./format.js";
import { folderButton } from "./common.js";

const SESSION_KEY = "orlenza.chat";
const OPERATIONS = {
  sum: "součet", count: "počet", max: "největší hodnota", min: "nejmenší hodnota",
  avg: "průměr", list: "výpis", lookup: "vyhledání",
};
const FILTER_OPS = { eq: "je", contains: "obsahuje", gte: "aspoň", lte: "nejvýše" };


function remembered() {
  try { return sessionStorage.getItem(SESSION_KEY) || ""; } catch { return ""; }
}
function remember(id) {
  try {
    if (id) sessionStorage.setItem(SESSION_KEY, id);
    else sessionStorage.removeItem(SESSION_KEY);
  } catch { /* storage off: the conversation is simply not reopened */ }
}

function isUnknown(text, ok) {
  return ok === false || /Nevím\.\s*$/.test(String(text || ""));
}

// Agent ids to names, from the latest status answer.
let statusOf = () => null;
function agentName(id) {
  const s = statusOf();
  const row = s && s.folders.agents.find((a) => a.id === id);
  return row ? row.name : id;
}

function planTable(plan) {
  const rows = [["Operace", OPERATIONS[plan.operation] || plan.operation]];
  if (plan.field) rows.push(["Údaj", label(plan.field)]);
  if (plan.agent) rows.push(["Agent", agentName(plan.agent)]);
  if (plan.date_from || plan.date_to)
    rows.push(["Období", (plan.date_from ? fmtDate(plan.date_from) : "…") + " – " + (plan.date_to ? fmtDate(plan.date_to) : "…")]);
  for (const f of plan.filters || [])
    rows.push(["Podmínka", `${label(f.field)} ${FILTER_OPS[f.op] || f.op} ${f.value}`]);
  return h("dl", { class: "facts" }, rows.map(([k, v]) => [h("dt", { text: k }), h("dd", { text: v })]));
}

// A sum or a count may rest on thousands of documents: the list grows by a batch at a time, so
// that an answer never builds thousands of nodes up front.
const SOURCES_BATCH = 20;

function sourceItem(s, report) {
  return h("li", {},
    h("span", { class: "doc-name", text: s.file }),
    h("span", { class: "muted", text: s.agent_name || s.agent || "" }),
    s.needs_review ? h("span", { class: "badge review", text: "k ověření" }) : null,
    s.folder ? folderButton(s.folder, report) : null);
}

function sourcesNode(sources, report) {
  const list = h("ul", { class: "sources", tabindex: -1 });
  const more = h("button", { type: "button", class: "link more-sources" });
  let shown = 0;
  function showNext() {
    const batch = sources.slice(shown, shown + SOURCES_BATCH);
    const first = shown;
    shown += batch.length;
    list.append(...batch.map((s) => sourceItem(s, report)));
    const left = sources.length - shown;
    const focused = document.activeElement === more;
    more.textContent = `Zobrazit další zdroje (${fmtNumber(left)})`;
    more.hidden = left === 0;
    // The button goes with the last batch: focus stays in the list instead of falling to the page.
    if (left === 0 && first > 0 && focused) list.focus();
  }
  more.addEventListener("click", showNext);
  showNext();
  return [h("p", { class: "small muted", style: "margin:8px 0 0", text: `Zdroje (${fmtNumber(sources.length)}):` }),
    list, more];
}

function answerNode(m, report) {
  const unknown = isUnknown(m.text, m.ok);
  const sources = m.sources || [];
  const warnings = m.warnings || [];
  return h("div", { class: "msg-bot" + (unknown ? " unknown" : ""), dataset: { role: "assistant" } },
    h("div", { class: "answer", text: m.text }),
    m.verify ? h("p", { class: "small", style: "color:#fde68a;margin-top:6px", text: "Některé doklady jsou označené k ověření – zkontrolujte je." }) : null,
    warnings.length ? h("ul", { class: "warnings" }, warnings.map((w) => h("li", { text: w }))) : null,
    sources.length ? sourcesNode(sources, report) : null,
    m.explanation || m.plan ? h("details", {}, h("summary", { text: "Jak jsem to spočítal" }),
      m.explanation ? h("p", { style: "margin-top:6px", text: m.explanation }) : null,
      m.plan ? planTable(m.plan) : null) : null);
}

export function mount(root, { store, signal }) {
  statusOf = () => store.status;
  const message = h("p", { class: "notice", hidden: true, role: "status" });
  const report = (text, kind) => notice(message, text, kind);
  const sessionList = h("ul", { id: "sessions", "aria-label": "Konverzace" });
  const newButton = h("button", { type: "button", class: "primary", id: "new-chat", text: "Nová konverzace" });
  const messages = h("div", { class: "messages", id: "messages", "aria-live": "polite" });
  const input = h("textarea", { name: "message", rows: 2, maxlength: 1000, placeholder: "Např. Kolik jsem letos utratil v Albertu?" });
  const send = h("button", { type: "submit", class: "primary", id: "send", text: "Zeptat se" });
  const form = h("form", { class: "ask", id: "ask" }, field("Otázka", input), send);
  const confirm = h("dialog", { id: "confirm-delete" },
    h("p", { id: "confirm-text" }),
    h("form", { method: "dialog", class: "actions" },
      h("button", { value: "cancel", text: "Zrušit" }),
      h("button", { value: "delete", class: "danger", id: "confirm-yes", text: "Smazat" })));

  root.append(message, h("div", { class: "chat" },
    h("div", { class: "sessions card", style: "margin:0" }, newButton, sessionList),
    h("div", { class: "conversation" }, messages, form)), confirm);

  let sessionId = remembered();
  let asking = false;

  function showEmpty() {
    fill(messages, h("div", { class: "muted empty-chat", style: "margin:auto;text-align:center;max-width:420px" },
      h("p", { text: "Zeptejte se na své doklady česky, třeba „Kolik jsem utratil v Albertu?“ nebo „Kdy mi končí pojistka?“." }),
      h("p", { class: "small", text: "Odpovídám jen z údajů přečtených z vašich dokladů; konverzace zůstávají v tomto počítači." })));
  }

  function renderConversation(conv) {
    fill(messages, (conv.messages || []).map((m) => m.role === "user"
      ? h("div", { class: "msg-user", dataset: { role: "user" }, text: m.text })
      : answerNode(m, report)));
    if (!conv.messages || !conv.messages.length) showEmpty();
    messages.scrollTop = messages.scrollHeight;
  }

  async function loadSessions() {
    try {
      const { sessions } = await get("/api/chat/sessions");
      if (signal.aborted) return;
      fill(sessionList, sessions.length ? sessions.map((s) => h("li", { class: s.id === sessionId ? "active" : "", dataset: { id: s.id } },
        h("button", { type: "button", class: "open", title: s.title, onclick: () => open(s.id) },
          s.title || "Nová konverzace", h("span", { class: "when", text: fmtDateTime(s.updated) })),
        h("button", { type: "button", class: "link delete", "aria-label": "Smazat konverzaci " + (s.title || ""), text: "✕",
          onclick: () => remove(s) }))) : h("li", { class: "muted small", style: "padding:8px", text: "Žádné uložené konverzace." }));
    } catch (err) {
      report(err.message, "error");
    }
  }

  async function open(id) {
    try {
      const conv = await get("/api/chat/" + encodeURIComponent(id));
      if (signal.aborted) return;
      sessionId = id;
      remember(id);
      renderConversation(conv);
      report("", "info");
    } catch (err) {
      if (err.status === 404) {
        sessionId = "";
        remember("");
        showEmpty();
      }
      report(err.message, "error");
    }
    loadSessions();
  }

  function remove(s) {
    confirm.querySelector("#confirm-text").textContent = `Smazat konverzaci „${s.title || "Nová konverzace"}“? Tento krok nejde vrátit.`;
    confirm.returnValue = "";
    confirm.onclose = async () => {
      if (confirm.returnValue !== "delete") return;
      try {
        await del("/api/chat/" + encodeURIComponent(s.id));
        if (s.id === sessionId) {
          sessionId = "";
          remember("");
          showEmpty();
        }
        // The list is fetched again before the confirmation, so the two never disagree.
        await loadSessions();
        report("Konverzace smazána.", "ok");
      } catch (err) {
        report(err.message, "error");
        loadSessions();
      }
    };
    confirm.showModal();
  }

  newButton.addEventListener("click", () => {
    sessionId = "";
    remember("");
    showEmpty();
    report("", "info");
    loadSessions();
    input.focus();
  });

  async function ask(event) {
    event.preventDefault();
    const question = input.value.trim();
    if (!question) {
      report("Napište otázku.", "warn");
      return;
    }
    if (asking) return;
    asking = true;
    send.disabled = true;
    input.readOnly = true;
    report("", "info");
    if (messages.querySelector(".empty-chat")) messages.replaceChildren();
    const mine = h("div", { class: "msg-user", dataset: { role: "user" }, text: question });
    const waiting = h("div", { class: "msg-bot pending", text: "Hledám v dokladech…" });
    messages.append(mine, waiting);
    messages.scrollTop = messages.scrollHeight;
    try {
      const answer = await post("/api/chat", { message: question, session_id: sessionId || null });
      if (signal.aborted) return;
      sessionId = answer.session_id;
      remember(sessionId);
      waiting.replaceWith(answerNode({ ...answer, text: answer.answer }, report));
      input.value = "";
      loadSessions();
    } catch (err) {
      waiting.remove();
      mine.remove();
      if (err.status === 409)
        report("Na jednu otázku už odpovídám (třeba z jiného okna). Počkejte na odpověď a zeptejte se znovu.", "warn");
      else report(err.message, "error");
      if (!messages.children.length) showEmpty();
    } finally {
      asking = false;
      send.disabled = false;
      input.readOnly = false;
      messages.scrollTop = messages.scrollHeight;
    }
  }
  form.addEventListener("submit", ask);
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      form.requestSubmit();
    }
  });

  if (sessionId) open(sessionId);
  else {
    showEmpty();
    loadSessions();
  }
}
