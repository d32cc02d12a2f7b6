// Systém: start with the system (where the platform offers it), the status reports that tell
// the web service how this PC is doing, the program's version and the developer mode marker.
import { get, post } from "./api.js";
import { h, fill, field, notice, showErrors } from "./dom.js";


export function mount(root, { store, refreshStatus }) {
  const autostart = h("div", { class: "card", id: "autostart", hidden: true });
  const reports = h("div", { class: "card", id: "heartbeat" });
  const about = h("div", { class: "card", id: "about" });
  root.append(h("div", { class: "grid" }, about, autostart), reports);

  async function loadAutostart() {
    try {
      const a = await get("/api/system/autostart");
      if (!a.supported) return;
      const box = h("input", { type: "checkbox", id: "autostart-on", checked: a.enabled });
      const status = h("p", { class: "notice", hidden: true, role: "status" });
      box.addEventListener("change", async () => {
        box.disabled = true;
        try {
          const answer = await post("/api/system/autostart", { enabled: box.checked });
          box.checked = answer.enabled;
          notice(status, answer.enabled ? "Orlenza se spustí po přihlášení do systému." : "Automatické spuštění vypnuto.", "ok");
        } catch (err) {
          box.checked = !box.checked;
          notice(status, err.message, "error");
        } finally {
          box.disabled = false;
        }
      });
      fill(autostart, h("h2", { text: "Spouštění" }),
        h("label", { class: "check", for: "autostart-on" }, box, "Spouštět Orlenzu po přihlášení do systému"),
        a.path ? h("p", { class: "muted small mono", text: a.path }) : null, status);
      autostart.hidden = false;
    } catch {
      /* not offered here: the card stays hidden */
    }
  }

  async function loadReports() {
    fill(reports, h("h2", { text: "Hlášení stavu na web" }), h("p", { class: "muted", text: "Načítám…" }));
    try {
      const s = await get("/api/system/heartbeat_settings");
      const enabled = h("input", { type: "checkbox", id: "heartbeat-on", name: "enabled", checked: s.heartbeat_enabled });
      const name = h("input", { name: "device_name", maxlength: 60, value: s.device_name });
      const general = h("p", { class: "notice error", hidden: true, role: "alert" });
      const saved = h("p", { class: "notice ok", hidden: true, role: "status", id: "heartbeat-saved" });
      const submit = h("button", { type: "submit", class: "primary", text: "Uložit" });
      const form = h("form", { id: "heartbeat-form", novalidate: true },
        h("label", { class: "check", for: "heartbeat-on" }, enabled, "Posílat webu stav tohoto počítače (bez obsahu dokladů)"),
        h("div", { class: "form-grid" }, field("Název počítače", name, "Jak se počítač jmenuje na webu, nejvýše 60 znaků.")),
        h("dl", { class: "facts" }, h("dt", { text: "ID zařízení" }), h("dd", { class: "mono", id: "device-id", text: s.device_id })),
        general, saved, h("div", { class: "actions" }, submit));
      form.addEventListener("submit", async (event) => {
        event.preventDefault();
        submit.disabled = true;
        showErrors(form, general, {});
        try {
          await post("/api/system/heartbeat_settings", { enabled: enabled.checked, device_name: name.value });
          notice(saved, "Uloženo.", "ok");
        } catch (err) {
          showErrors(form, general, err.fields, err.messages);
        } finally {
          submit.disabled = false;
        }
      });
      fill(reports, h("h2", { text: "Hlášení stavu na web" }),
        h("p", { class: "muted small", text: "Jednou za minutu program webu sdělí, zda běží, kolik dokladů čeká a jaký model používá." }), form);
    } catch (err) {
      fill(reports, h("h2", { text: "Hlášení stavu na web" }),
        h("p", { class: "muted", text: err.missing ? "Hlášení stavu tato verze programu zatím neumí." : err.message }));
    }
  }

  async function loadAbout() {
    // Opened straight from its address, the screen may come before the first status answer.
    if (!store.status) {
      try {
        await refreshStatus();
      } catch {
        // Shown as unknown below.
      }
    }
    const version = store.status ? store.status.version : "—";
    const secure = store.status ? store.status.storage.secure_token_store : null;
    let dev = null;
    try {
      dev = (await get("/api/system/dev-mode")).dev_mode;
    } catch {
      dev = null;
    }
    fill(about, h("h2", { text: "O programu" }),
      h("dl", { class: "facts" },
        h("dt", { text: "Verze" }), h("dd", { id: "version", text: version }),
        h("dt", { text: "Přihlašovací údaje" }), h("dd", { text: secure === null ? "—" : secure ? "v úložišti hesel systému" : "v souboru nastavení (úložiště hesel není k dispozici)" }),
        dev ? [h("dt", { text: "Režim" }), h("dd", {}, h("span", { class: "badge dev", id: "dev-mode", text: "vývojářský režim" }))] : null));
  }

  loadAbout();
  loadAutostart();
  loadReports();
}
