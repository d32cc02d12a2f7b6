// The one door to the local API. The studio token arrives in the fragment of the start URL,
// leaves the address bar at once and goes with every /api/ call; failures come back as ApiError
// with the server's detail turned into messages (a list of field problems or one text).

const TOKEN_KEY = "orlenza.token";
const listeners = new Set();
let token = "";
let lost = false;

// Kept for this tab only, so that a reload of the window still reaches the API; a new program
// start brings a new token in the fragment, which replaces it.
function takeToken() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const fromUrl = fragment.get("token");
  if (fromUrl) {
    token = fromUrl;
    try { sessionStorage.setItem(TOKEN_KEY, token); } catch { /* storage off: this load only */ }
    // A window shown again from the tray comes back to the screen it was hidden on.
    const screen = fragment.get("screen") || "";
    history.replaceState(null, "", location.pathname + location.search + (screen ? "#" + screen : ""));
  } else {
    try { token = sessionStorage.getItem(TOKEN_KEY) || ""; } catch { token = ""; }
  }
}
takeToken();

export function hasToken() {
  return token !== "";
}

// Connection events for the banner: "lost", "back", "unauthorized".
export function onConnection(listener) {
  listeners.add(listener);
}
function tell(kind) {
  for (const listener of listeners) listener(kind);
}

export class ApiError extends Error {
  constructor(status, message, fields = {}, messages = []) {
    super(message);
    this.status = status;
    this.fields = fields; // field name -> message
    this.messages = messages; // messages that name no field
    // No such endpoint in this program (an older or smaller build), as opposed to a refusal.
    this.missing = false;
  }
}

const FIELD_MESSAGES = [
  // Texts of the settings check that belong to one field, so that they appear beside it.
  [/^Složka musí|^Do této složky/, "base_folder"],
  [/^Adresa webu/, "server_url"],
  [/^Adresa musí být v domácí síti/, "url"],
  [/^Ollama musí běžet/, "url"],
  [/^Párovací kód/, "code"],
];

function explain(status, body) {
  const detail = body && body.detail;
  if (status === 404 && (typeof detail !== "string" || detail === "Nenalezeno.")) {
    const err = new ApiError(404, "Tuto funkci tato verze programu zatím nenabízí.");
    err.missing = true;
    return err;
  }
  if (Array.isArray(detail)) {
    const fields = {};
    const messages = [];
    for (const entry of detail) {
      const loc = Array.isArray(entry && entry.loc) ? entry.loc : [];
      const name = loc.length > 1 ? String(loc[loc.length - 1]) : "";
      const msg = String((entry && entry.msg) || "Neplatná hodnota.");
      if (name) fields[name] = fields[name] ? fields[name] + " " + msg : msg;
      else messages.push(msg);
    }
    const all = [...Object.values(fields), ...messages];
    return new ApiError(status, all.join(" ") || "Neplatný požadavek.", fields, messages);
  }
  if (typeof detail === "string" && detail) {
    const hit = FIELD_MESSAGES.find(([pattern]) => pattern.test(detail));
    return new ApiError(status, detail, hit ? { [hit[1]]: detail } : {}, hit ? [] : [detail]);
  }
  return new ApiError(status, `Server odpověděl chybou ${status}.`);
}

export async function api(method, path, body) {
  if (!token) {
    tell("unauthorized");
    throw new ApiError(401, "Okno nemá přístupový token. Otevřete ho znovu z ikony Orlenza v liště.");
  }
  const init = { method, headers: { "x-studio-token": token } };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, init);
  } catch {
    if (!lost) {
      lost = true;
      tell("lost");
    }
    throw new ApiError(0, "Program Orlenza neodpovídá.");
  }
  if (lost) {
    lost = false;
    tell("back");
  }
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = null;
  }
  if (response.status === 401 && path.startsWith("/api/") && data && data.detail === "Neplatný token studia.") {
    tell("unauthorized");
    throw new ApiError(401, "Platnost okna skončila. Otevřete okno znovu z ikony Orlenza v liště.");
  }
  if (!response.ok) throw explain(response.status, data);
  return data;
}

export const get = (path) => api("GET", path);
export const post = (path, body = {}) => api("POST", path, body);
export const put = (path, body) => api("PUT", path, body);
export const del = (path) => api("DELETE", path);
