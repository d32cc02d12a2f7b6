// Termíny: every alert of the documents as a deadline: the overdue ones, the coming ones with
// how far off they are in Czech words, those without a date, and apart from them the ones the
// user marked "Vyřízeno" (a mark that can be taken back). The stored message stays as stored;
// the field and its value, formatted the Czech way, stand beside it.
import { get, post } from "./api.js";
import { h, fill, notice } from "./dom.js";
import { fmtValue, label as fieldLabel } from "./format.js";

// "dnes", "zítra", "za 3 dny", "za 5 dní", "včera", "před 5 dny".
export function relativeDays(days) {
  if (days === 0) return "dnes";
  if (days === 1) return "zítra";
  if (days === -1) return "včera";
  if (days > 0) return `za ${days} ${days <= 4 ? "dny" : "dní"}`;
  return `před ${-days} dny`;
}

// "1 termín", "2 termíny", "5 termínů".
function countText(n) {
  return `${n} ${n === 1 ? "termín" : n >= 2 && n <= 4 ? "termíny" : "termínů"}`;
}

// The window's own label where it has one, else the one the program derives from the agent.
function labelOf(item) {
  const own = fieldLabel(item.field);
  return own !== String(item.field).replaceAll("_", " ") ? own : item.label || own;
}

let lastEventSeen = 0;

export function mount(root, { store, watch, signal }) {
  const message = h("p", { class: "notice", hidden: true, role: "status", id: "deadlines-message" });
  const report = (text, kind) => notice(message, text, kind);
  const overdue = h("section", { class: "card", id: "deadlines-overdue", "aria-labelledby": "overdue-title" });
  const coming = h("section", { class: "card", id: "deadlines-coming", "aria-labelledby": "coming-title" });
  const undated = h("section", { class: "card", id: "deadlines-undated", "aria-labelledby": "undated-title", hidden: true });
  const done = h("section", { class: "card", id: "deadlines-done", "aria-labelledby": "done-title", hidden: true });
  root.append(h("p", { class: "muted", text: "Upozornění z přečtených dokladů: splatnosti, konce smluv a záruk, termíny kontrol. Co máte vyřízené, označte — přesune se stranou." }),
    message, overdue, coming, undated, done);
  fill(coming, h("p", { class: "muted", text: "Načítám termíny…" }));

  let loading = 0;
  async function refresh() {
    const turn = ++loading;
    try {
      const answer = await get("/api/deadlines");
      if (signal.aborted || turn !== loading) return;
      render(answer.items || []);
    } catch (err) {
      if (!signal.aborted) report(err.message, "error");
    }
  }

  async function mark(item, toDone, button) {
    button.disabled = true;
    try {
      await post(toDone ? "/api/deadlines/done" : "/api/deadlines/undone", { id: item.id, field: item.field });
      if (signal.aborted) return;
      report(toDone ? `Termín „${labelOf(item)}“ dokladu ${item.file} je vyřízený.`
        : `Termín „${labelOf(item)}“ dokladu ${item.file} je znovu otevřený.`, "ok");
      await refresh();
    } catch (err) {
      if (signal.aborted) return;
      report(err.message, "error");
      button.disabled = false;
    }
  }

  function row(item) {
    const name = labelOf(item);
    const when = item.date === null || item.date === undefined ? null
      : h("span", { class: "when " + (item.done ? "" : item.days < 0 ? "late" : item.days <= 7 ? "soon" : ""), text: relativeDays(item.days) });
    const button = item.done
      ? h("button", { type: "button", class: "link", text: "Vrátit mezi otevřené",
        "aria-label": `Vrátit mezi otevřené: ${name}, ${item.file}`, onclick: (ev) => mark(item, false, ev.currentTarget) })
      : h("button", { type: "button", text: "Vyřízeno",
        "aria-label": `Vyřízeno: ${name}, ${item.file}`, onclick: (ev) => mark(item, true, ev.currentTarget) });
    return h("li", { class: "deadline " + (item.level || "info") + (item.done ? " done" : ""), dataset: { id: item.id, field: item.field } },
      h("div", { class: "deadline-head" }, when,
        h("span", { class: "deadline-field" }, h("span", { class: "muted", text: name + ": " }),
          h("strong", { text: fmtValue(item.field, item.value) })),
        button),
      h("p", { class: "deadline-message", text: item.message }),
      h("p", { class: "muted small", text: `${item.file} · ${item.agent_name}` }));
  }

  function section(box, id, title, items, empty) {
    fill(box, h("h2", { id }, title, items.length ? h("span", { class: "badge", text: countText(items.length) }) : null),
      items.length ? h("ul", { class: "deadlines" }, items.map(row)) : h("p", { class: "muted", text: empty }));
  }

  function render(items) {
    const open = items.filter((i) => !i.done);
    const dated = open.filter((i) => i.date !== null && i.date !== undefined);
    const late = dated.filter((i) => i.days < 0);
    const ahead = dated.filter((i) => i.days >= 0);
    const loose = open.filter((i) => i.date === null || i.date === undefined);
    const finished = items.filter((i) => i.done);
    section(overdue, "overdue-title", "Po termínu", late, "Nic po termínu.");
    section(coming, "coming-title", "Nadcházející", ahead, "Žádné nadcházející termíny.");
    undated.hidden = loose.length === 0;
    if (loose.length) section(undated, "undated-title", "Upozornění bez data", loose, "");
    done.hidden = finished.length === 0;
    if (finished.length) section(done, "done-title", "Vyřízené", finished, "");
  }

  refresh();
  // A new reading or a correction may bring, change or take away a deadline.
  lastEventSeen = store.lastEventId;
  watch((what) => {
    if (what !== "events") return;
    const fresh = store.events.filter((e) => e.id > lastEventSeen);
    lastEventSeen = store.lastEventId;
    if (fresh.some((e) => e.kind === "analyze" || e.kind === "alert" || e.kind === "correction")) refresh();
  });
}
