// Nápověda: the help topics that come with the program, with a list of them to jump to.
import { get } from "./api.js";
import { h, fill } from "./dom.js";

export function mount(root) {
  const body = h("div", { class: "topics", id: "topics" }, h("p", { class: "muted", text: "Načítám nápovědu…" }));
  root.append(body);
  get("/api/help").then((help) => {
    const topics = Array.isArray(help && help.topics) ? help.topics : [];
    if (!topics.length) return fill(body, h("p", { class: "muted", text: "Nápověda není k dispozici." }));
    fill(body,
      h("nav", { class: "card topic-index", "aria-label": "Témata nápovědy" },
        h("ul", {}, topics.map((t, i) =>
          h("li", {}, h("a", { href: "#/napoveda", dataset: { topic: i }, text: t.title || "Téma",
            onclick: (event) => {
              event.preventDefault();
              const target = body.querySelector(`[data-index="${i}"]`);
              target.scrollIntoView({ block: "start" });
              target.querySelector("h2").focus();
            } }))))),
      topics.map((t, i) => h("article", { class: "card topic", dataset: { index: i } },
        h("h2", { tabindex: "-1", text: t.title || "" }),
        h("p", { text: t.body || "" }))));
  }).catch((err) => fill(body, h("p", { class: "notice error", text: err.message })));
}
