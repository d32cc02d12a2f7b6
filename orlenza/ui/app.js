// The page's frame: side navigation between the screens, the shared engine status and event
// feed (polled only while the page is visible), and the banner for a lost or refused window.
import { get, hasToken, onConnection, post } from "./api.js";
import { h, fill } from "./dom.js";
import * as overview from "./overview.js";
import { engineLook } from "./common.js";

// The overview comes with the page; every other screen is fetched the first time it is shown,
// so that the first paint waits for nothing it does not show.
const SCREENS = [
  ["prehled", "Přehled", () => overview],
  ["doklady", "Doklady", () => import("./documents.js")],
  ["terminy", "Termíny", () => import("./deadlines.js")],
  ["dotazy", "Dotazy", () => import("./chat.js")],
  ["agenti", "Agenti", () => import("./agents.js")],
  ["nastaveni", "Nastavení", () => import("./settings.js")],
  ["model", "Model", () => import("./model.js")],
  ["system", "Systém", () => import("./system.js")],
  ["napoveda", "Nápověda", () => import("./help.js")],
];

const EVENTS_MS = 2000;
const STATUS_MS = 10000;
const MAX_EVENTS = 300;

// What several screens read: the last status answer and the newest events, oldest first.
export const store = {
  status: null,
  events: [],
  lastEventId: 0,
  listeners: new Set(),
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  },
  changed(what) {
    for (const fn of this.listeners) fn(what);
  },
};

let statusAt = 0;
let statusBusy = null;
// A pass tells its progress only through the status: while one runs, or soon after a command
// may have started one, the status is read at the pace of the feed.
let eagerUntil = 0;
export function watchStatusClosely() {
  eagerUntil = Date.now() + STATUS_MS;
}
const working = () => Boolean(store.status && store.status.engine && store.status.engine.state === "working");

export async function refreshStatus() {
  if (statusBusy) return statusBusy;
  statusBusy = (async () => {
    try {
      store.status = await get("/api/status");
      statusAt = Date.now();
      store.changed("status");
      markReady();
    } finally {
      statusBusy = null;
    }
  })();
  return statusBusy;
}

async function refreshEvents() {
  const { events } = await get(`/api/events?since=${store.lastEventId}&limit=200`);
  if (!events.length) return false;
  store.lastEventId = events[events.length - 1].id;
  store.events = store.events.concat(events).slice(-MAX_EVENTS);
  store.changed("events");
  return true;
}

let timer = null;
async function tick() {
  timer = null;
  if (document.hidden || stopped) return;
  try {
    const fresh = await refreshEvents();
    if (fresh || working() || Date.now() < eagerUntil || Date.now() - statusAt >= STATUS_MS) await refreshStatus();
  } catch {
    /* the banner tells about it; the next tick tries again */
  }
  schedule();
}
function schedule() {
  if (!timer && !document.hidden && !stopped) timer = setTimeout(tick, EVENTS_MS);
}
document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    clearTimeout(timer);
    timer = null;
  } else {
    tick();
  }
});

// ---- banner

const banner = document.getElementById("banner");
let stopped = false;
function showBanner(text, kind) {
  banner.textContent = text;
  banner.className = "banner " + kind;
  banner.hidden = !text;
}
onConnection((kind) => {
  if (kind === "lost") showBanner("Spojení s programem Orlenza se přerušilo. Zkouším to znovu…", "warn");
  else if (kind === "back") showBanner("", "");
  else if (kind === "unauthorized") {
    stopped = true;
    showBanner("Toto okno už nemá přístup k programu. Zavřete ho a otevřete znovu z ikony Orlenza v systémové liště.", "error");
  }
});

// The engine's state stays in sight under the navigation on every screen.
const navState = document.getElementById("nav-state");
store.subscribe((what) => {
  if (what !== "status") return;
  const look = engineLook(store.status.engine, store.status.problem);
  fill(navState, h("span", { class: "dot " + look.colour, "aria-hidden": "true" }), h("span", { text: look.text }));
});

// ---- readiness, for the measured first useful paint

let ready = false;
function markReady() {
  if (ready) return;
  ready = true;
  performance.mark("orlenza-ready");
  document.documentElement.dataset.ready = "1";
}

// ---- navigation

const nav = document.getElementById("nav");
const main = document.getElementById("main");
const links = new Map();
for (const [id, title] of SCREENS) {
  const a = h("a", { href: "#/" + id, id: "nav-" + id, text: title });
  links.set(id, a);
  nav.appendChild(h("li", {}, a));
}
// Up and down arrows move between the screens, as in a list.
nav.addEventListener("keydown", (event) => {
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  const all = [...links.values()];
  const at = all.indexOf(document.activeElement);
  if (at < 0) return;
  event.preventDefault();
  all[(at + (event.key === "ArrowDown" ? 1 : all.length - 1)) % all.length].focus();
});

let current = null;
let routing = 0;
async function route() {
  const id = location.hash.replace(/^#\/?/, "") || "prehled";
  const entry = SCREENS.find(([name]) => name === id) || SCREENS[0];
  if (current && current.id === entry[0]) return;
  const turn = ++routing;
  let module;
  try {
    module = await entry[2]();
  } catch {
    showBanner("Obrazovku se nepodařilo načíst. Zkuste to znovu.", "warn");
    return;
  }
  // A later click won while this screen was being fetched.
  if (turn !== routing) return;
  if (current) current.leave.abort();
  for (const [name, a] of links) {
    if (name === entry[0]) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  document.title = entry[1] + " — Orlenza";
  const section = h("section", { class: "screen", "aria-labelledby": "screen-title" },
    h("h1", { id: "screen-title", text: entry[1] }));
  fill(main, section);
  // The one way a screen's work ends when it is left: its own signal, new for every showing,
  // so that work begun by an earlier showing never resumes on a quick return.
  const leave = new AbortController();
  const watch = (fn) => leave.signal.addEventListener("abort", store.subscribe(fn), { once: true });
  current = { id: entry[0], module, leave };
  // The program keeps it for a window that is shown again after hiding, where the window
  // cannot read its page's address; a failure only costs that.
  if (hasToken()) post("/api/system/window-screen", { screen: location.hash.slice(1) }).catch(() => {});
  module.mount(section, { store, refreshStatus, watchStatusClosely, signal: leave.signal, watch });
}
window.addEventListener("hashchange", () => {
  route();
  main.focus({ preventScroll: true });
});

if (!hasToken()) {
  stopped = true;
  showBanner("V adrese okna chybí přístupový token. Otevřete okno z ikony Orlenza v systémové liště.", "error");
}
if (!stopped) {
  refreshStatus().catch(() => {});
  tick();
}
route();
