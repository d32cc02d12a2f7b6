// Nastavení: signing in to the web service or pairing this PC by a code, and the settings of
// the engine with their limits; each refused value is explained beside its own field.
import { get, post, put } from "./api.js";
import { h, fill, field, notice, showErrors } from "./dom.js";

const LIMITS = {
  server_url: { max: 300 }, base_folder: { max: 500 }, model: { max: 200 },
  poll_seconds: { min: 10, max: 3600 }, max_download_mb: { min: 1, max: 100 },
};

export function mount(root, { refreshStatus, signal }) {
  const account = h("div", { class: "card", id: "account" });
  const pairing = h("div", { class: "card", id: "pairing" });
  const prefs = h("div", { class: "card", id: "preferences" });
  root.append(h("div", { class: "grid" }, account, pairing), prefs);

  let current = null;

  // ---- account

  function renderAccount() {
    if (current.logged_in) {
      const status = h("p", { class: "notice", hidden: true, role: "status" });
      const out = h("button", { type: "button", id: "logout", text: "Odhlásit" });
      out.addEventListener("click", async () => {
        out.disabled = true;
        try {
          await post("/api/logout");
          await reload();
          refreshStatus().catch(() => {});
        } catch (err) {
          notice(status, err.message, "error");
          out.disabled = false;
        }
      });
      fill(account, h("h2", { text: "Účet na webu Zentadok" }),
        h("p", { id: "signed-in" }, "Přihlášen jako ", h("strong", { text: current.username || "uživatel" }), "."),
        h("p", { class: "muted small", text: "Program si ze schránky na webu stahuje nové doklady." }),
        status, h("div", { class: "actions" }, out));
      return;
    }
    const user = h("input", { name: "username", autocomplete: "username", maxlength: 200, required: true });
    const pass = h("input", { name: "password", type: "password", autocomplete: "current-password", maxlength: 500, required: true });
    const general = h("p", { class: "notice error", hidden: true, role: "alert" });
    const submit = h("button", { type: "submit", class: "primary", text: "Přihlásit" });
    const form = h("form", { id: "login-form", novalidate: true },
      field("Uživatelské jméno", user), field("Heslo", pass), general, h("div", { class: "actions" }, submit));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const missing = {};
      if (!user.value.trim()) missing.username = "Vyplňte uživatelské jméno.";
      if (!pass.value) missing.password = "Vyplňte heslo.";
      showErrors(form, general, missing);
      if (Object.keys(missing).length) return;
      submit.disabled = true;
      try {
        await post("/api/login", { username: user.value, password: pass.value });
        pass.value = "";
        await reload();
        refreshStatus().catch(() => {});
      } catch (err) {
        // A refused password is never put back into the field.
        pass.value = "";
        showErrors(form, general, err.fields, err.messages);
        submit.disabled = false;
        pass.focus();
      }
    });
    fill(account, h("h2", { text: "Přihlášení k webu Zentadok" }),
      h("p", { class: "muted small", text: "Po přihlášení si program stahuje doklady, které nahrajete do schránky na webu." }), form);
  }

  // ---- pairing

  function renderPairing() {
    const code = h("input", { name: "code", autocomplete: "off", maxlength: 30, spellcheck: "false", placeholder: "ABCD-EF23" });
    const general = h("p", { class: "notice error", hidden: true, role: "alert" });
    const done = h("p", { class: "notice ok", hidden: true, role: "status", id: "pair-result" });
    const submit = h("button", { type: "submit", class: "primary", text: "Propojit" });
    const form = h("form", { id: "pair-form", novalidate: true },
      field("Párovací kód", code, "Kód o 8 znacích z webu Zentadok; pomlčky, mezery a malá písmena nevadí."),
      general, done, h("div", { class: "actions" }, submit));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      done.hidden = true;
      if (!code.value.trim()) return showErrors(form, general, { code: "Opište párovací kód z webu." });
      showErrors(form, general, {});
      submit.disabled = true;
      try {
        const answer = await post("/api/system/pair-code", { code: code.value });
        code.value = "";
        notice(done, "Počítač je propojený" + (answer.username ? " s účtem " + answer.username : "") + ".", "ok");
        await reload(true);
        refreshStatus().catch(() => {});
      } catch (err) {
        const text = err.missing
          ? "Párování kódem tato verze programu zatím neumí. Přihlaste se jménem a heslem." : null;
        if (text) showErrors(form, general, {}, [text]);
        else showErrors(form, general, err.fields, err.messages);
      } finally {
        submit.disabled = false;
      }
    });
    fill(pairing, h("h2", { text: "Propojení párovacím kódem" }),
      h("p", { class: "muted small", text: "Místo hesla můžete počítač propojit s účtem kódem, který vám ukáže web Zentadok." }), form);
  }

  // ---- settings

  function renderPrefs() {
    const s = current;
    const text = (name, value, extra = {}) => h("input", { name, value: value ?? "", maxlength: LIMITS[name] && LIMITS[name].max, ...extra });
    const number = (name, value) => h("input", { name, type: "number", inputmode: "numeric", value, min: LIMITS[name].min, max: LIMITS[name].max, step: 1 });
    const archived = h("input", { type: "checkbox", name: "mark_archived_on_server", id: "mark-archived", checked: s.mark_archived_on_server });
    const general = h("p", { class: "notice error", hidden: true, role: "alert" });
    const saved = h("p", { class: "notice ok", hidden: true, role: "status", id: "settings-saved" });
    const submit = h("button", { type: "submit", class: "primary", text: "Uložit nastavení" });
    const form = h("form", { id: "settings-form", novalidate: true },
      h("div", { class: "form-grid" },
        field("Adresa webu Zentadok", text("server_url", s.server_url, { inputmode: "url" }), "https://…, nejvýše 300 znaků. Změna adresy odhlásí."),
        field("Složka dokladů", text("base_folder", s.base_folder), "Celá cesta, nejvýše 500 znaků. Prázdné pole = výchozí složka."),
        field("Interval kontroly (s)", number("poll_seconds", s.poll_seconds), "10 až 3600 sekund."),
        field("Limit stahování (MB)", number("max_download_mb", s.max_download_mb), "1 až 100 MB na jeden dokument."),
        field("Model pro čtení dokladů", text("model", s.model, { placeholder: "automaticky" }), "Prázdné = automatický výběr, nejvýše 200 znaků.")),
      h("label", { class: "check", for: "mark-archived" }, archived, "Po stažení označit doklad na webu jako archivovaný"),
      general, saved, h("div", { class: "actions" }, submit));

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      saved.hidden = true;
      const body = {};
      const local = {};
      for (const name of ["server_url", "base_folder", "model"]) {
        const value = form.elements.namedItem(name).value.trim();
        if (value !== (current[name] ?? "")) body[name] = value;
      }
      for (const name of ["poll_seconds", "max_download_mb"]) {
        const raw = form.elements.namedItem(name).value.trim();
        if (!/^-?\d+$/.test(raw)) {
          local[name] = "Zadejte celé číslo.";
          continue;
        }
        if (Number(raw) !== current[name]) body[name] = Number(raw);
      }
      if (archived.checked !== current.mark_archived_on_server) body.mark_archived_on_server = archived.checked;
      showErrors(form, general, local);
      if (Object.keys(local).length) return;
      submit.disabled = true;
      try {
        current = await put("/api/settings", body);
        renderAccount();
        renderPrefs();
        const again = prefs.querySelector("#settings-saved");
        notice(again, "Nastavení uloženo.", "ok");
        refreshStatus().catch(() => {});
      } catch (err) {
        showErrors(form, general, err.fields, err.messages);
        submit.disabled = false;
      }
    });
    fill(prefs, h("h2", { text: "Nastavení zpracování" }), form);
  }

  async function reload(keepPairing = false) {
    current = await get("/api/settings");
    renderAccount();
    if (!keepPairing) renderPairing();
    renderPrefs();
  }

  // A credential store that answers late gives 503 for a while (its wait, then its gate): the
  // screen asks again a few times before it shows that error.
  async function firstLoad() {
    for (let attempt = 1; ; ++attempt) {
      try {
        return await reload();
      } catch (err) {
        if (err.status !== 503 || attempt >= 5 || (signal && signal.aborted)) throw err;
        await new Promise((resolve) => setTimeout(resolve, 2000));
        if (signal && signal.aborted) return undefined;
      }
    }
  }

  fill(account, h("p", { class: "muted", text: "Načítám…" }));
  firstLoad().catch((err) => fill(account, h("p", { class: "notice error", text: err.message })));
}
