// Model: which model server reads the documents (this PC, or one in the home network with its
// key), what it has installed, what the hardware suits, and downloading a model with its
// progress, polled every second only while a download runs.
import { get, post } from "./api.js";
import { h, fill, field, notice, showErrors } from "./dom.js";
import { fmtBytes, fmtDecimal } from "./format.js";


// "~2.2 GB" as a Czech reader writes it.
function czechDecimals(text) {
  return String(text).replace(/(\d)\.(\d)/g, "$1,$2");
}
export function mount(root, { refreshStatus, signal }) {
  let timer = null;
  // Each start of polling ends the earlier one, also a request of it still under way: two
  // rounds would ask twice a second.
  let round = 0;
  signal.addEventListener("abort", () => clearTimeout(timer), { once: true });
  const server = h("div", { class: "card", id: "ollama-server" });
  const hardware = h("div", { class: "card", id: "hardware" });
  const download = h("div", { class: "card", id: "download" });
  root.append(h("div", { class: "grid" }, hardware, download), server);

  // ---- model server

  async function loadServer(note) {
    fill(server, h("h2", { text: "Ollama – server s modely" }), h("p", { class: "muted", text: "Zjišťuji stav Ollamy…" }));
    let settings;
    let detection;
    try {
      [settings, detection] = await Promise.all([get("/api/settings"), get("/api/ollama")]);
    } catch (err) {
      fill(server, h("h2", { text: "Ollama – server s modely" }), h("p", { class: "notice error", text: err.message }));
      return;
    }
    if (signal.aborted) return;
    const network = settings.ollama_mode === "network";
    const url = h("input", { name: "url", inputmode: "url", maxlength: 300, value: network ? settings.ollama_url : "", placeholder: "http://192.168.1.10:11435" });
    const key = h("input", { name: "token", type: "password", autocomplete: "off", maxlength: 300,
      placeholder: settings.has_gateway_key ? "klíč je uložený – zadejte ho znovu" : "" });
    const general = h("p", { class: "notice error", hidden: true, role: "alert" });
    const result = h("p", { class: "notice", hidden: true, role: "status", id: "connect-result" });
    const connect = h("button", { type: "submit", class: "primary", text: "Připojit" });
    const form = h("form", { id: "connect-form", novalidate: true },
      h("div", { class: "form-grid" },
        field("Adresa Ollamy v domácí síti", url, "Jen adresa v domácí síti, nejvýše 300 znaků."),
        field("Klíč sdílené Ollamy", key, "Přístupový klíč sdíleného serveru; program ho uloží do úložiště hesel.")),
      general, result, h("div", { class: "actions" }, connect));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const missing = {};
      if (!url.value.trim()) missing.url = "Zadejte adresu.";
      if (!key.value.trim()) missing.token = "Zadejte klíč.";
      showErrors(form, general, missing);
      if (Object.keys(missing).length) return;
      connect.disabled = true;
      try {
        const answer = await post("/api/ollama/connect", { url: url.value, token: key.value });
        key.value = "";
        refreshStatus().catch(() => {});
        loadServer(answer.reachable ? ["Ollama v domácí síti je připojená.", "ok"]
          : ["Nastavení uloženo, ale Ollama teď neodpovídá: " + (answer.message || "neznámý důvod"), "warn"]);
      } catch (err) {
        key.value = "";
        showErrors(form, general, err.fields, err.messages);
        connect.disabled = false;
      }
    });
    const local = h("button", { type: "button", id: "use-local", text: "Používat Ollamu na tomto počítači", hidden: !network });
    local.addEventListener("click", async () => {
      local.disabled = true;
      try {
        await post("/api/ollama/local");
        refreshStatus().catch(() => {});
        loadServer(["Používá se Ollama na tomto počítači.", "ok"]);
      } catch (err) {
        notice(result, err.message, "error");
        local.disabled = false;
      }
    });
    const top = h("p", { class: "notice", hidden: true, role: "status" });
    if (note) notice(top, note[0], note[1]);
    fill(server, h("h2", { text: "Ollama – server s modely" }), top,
      h("div", { class: "state" }, h("span", { class: "dot " + (detection.running ? "green" : "red"), "aria-hidden": "true" }),
        h("span", { id: "ollama-state", text: detection.running ? "Ollama běží" : "Ollama neběží" })),
      h("dl", { class: "facts" },
        h("dt", { text: "Kde" }), h("dd", { text: network ? "v domácí síti" + (settings.has_gateway_key ? " (klíč uložen)" : "") : "na tomto počítači" }),
        h("dt", { text: "Adresa" }), h("dd", { text: settings.ollama_url }),
        h("dt", { text: "Model pro čtení" }), h("dd", { text: detection.vision_model || "žádný" }),
        h("dt", { text: "Nainstalované modely" }), h("dd", { id: "installed-models", text: detection.models.length ? detection.models.join(", ") : "žádné" }),
        detection.message ? [h("dt", { text: "Zpráva" }), h("dd", { text: detection.message })] : null),
      h("div", { class: "actions" }, local),
      h("h3", { style: "margin-top:14px", text: "Ollama na jiném počítači v domácí síti" }), form);
  }

  // ---- hardware and recommendation

  let recommended = null;
  async function loadHardware() {
    fill(hardware, h("h2", { text: "Tento počítač" }), h("p", { class: "muted", text: "Zjišťuji hardware…" }));
    try {
      const hw = await get("/api/system/hw");
      if (signal.aborted) return;
      recommended = hw.recommendation;
      const rec = hw.recommendation;
      fill(hardware, h("h2", { text: "Tento počítač" }),
        h("dl", { class: "facts" },
          h("dt", { text: "Procesor" }), h("dd", { text: `${hw.cpu.name} (${hw.cpu.cores} vláken)` }),
          h("dt", { text: "Paměť" }), h("dd", { text: `${fmtDecimal(hw.ram.total_gb, 1)} GB, volných ${fmtDecimal(hw.ram.avail_gb, 1)} GB` }),
          hw.gpus.map((g) => [h("dt", { text: g === hw.gpus[0] ? "Grafika" : "" }),
            h("dd", { text: `${g.name} – ${g.vram_str}${g.type === "discrete" ? ", samostatná" : ", integrovaná"}` })])),
        h("h3", { style: "margin-top:12px", text: "Doporučený model" }),
        h("p", {}, h("strong", { id: "recommended-model", text: rec.model }), h("span", { class: "muted", text: " · " + czechDecimals(rec.size_str) + " · " + rec.speed })),
        h("p", { class: "muted small", text: rec.reason }));
      renderDownload();
    } catch (err) {
      fill(hardware, h("h2", { text: "Tento počítač" }),
        h("p", { class: "muted", text: err.missing
          ? "Zjišťování hardwaru tato verze programu zatím neumí." : err.message }));
    }
  }

  // ---- download

  const bar = h("div", { class: "bar", role: "progressbar", "aria-label": "Průběh stahování", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, h("span"));
  const percent = h("span", { id: "pull-percent", text: "" });
  const bytes = h("span", { class: "muted", id: "pull-bytes" });
  const statusText = h("p", { class: "small", id: "pull-status" });
  const outcome = h("p", { class: "notice", hidden: true, role: "status", id: "pull-outcome" });
  const typed = h("input", { name: "model", maxlength: 100, spellcheck: "false", placeholder: "např. qwen2.5vl:3b" });
  const general = h("p", { class: "notice error", hidden: true, role: "alert" });
  const pullForm = h("form", { id: "pull-form", novalidate: true }, field("Jiný model", typed, "Název modelu z knihovny Ollamy."), general);
  const startTyped = h("button", { type: "submit", text: "Stáhnout" });
  pullForm.append(h("div", { class: "actions" }, startTyped));
  const startRecommended = h("button", { type: "button", class: "primary", id: "pull-recommended" });
  const cancel = h("button", { type: "button", id: "pull-cancel", text: "Zrušit", hidden: true });
  const progress = h("div", { id: "pull-progress", hidden: true },
    h("div", { class: "actions", style: "justify-content:space-between" }, h("strong", { id: "pull-model" }), percent), bar,
    h("p", { class: "small", style: "margin-top:6px" }, bytes), statusText,
    h("div", { class: "actions" }, cancel));

  function renderDownload() {
    startRecommended.hidden = !recommended;
    if (recommended) startRecommended.textContent = `Stáhnout ${recommended.model} (${czechDecimals(recommended.size_str)})`;
    fill(download, h("h2", { text: "Stažení modelu" }),
      recommended ? h("div", { class: "actions", style: "margin:0 0 14px" }, startRecommended) : null,
      pullForm, progress, outcome);
  }

  function showProgress(p) {
    progress.hidden = !(p.active || p.model);
    progress.querySelector("#pull-model").textContent = p.model;
    const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
    bar.firstChild.style.width = pct + "%";
    bar.setAttribute("aria-valuenow", String(pct));
    percent.textContent = fmtDecimal(pct, 1) + " %";
    bytes.textContent = p.total > 0 ? `${fmtBytes(p.completed)} z ${fmtBytes(p.total)}` : "";
    statusText.textContent = p.status;
    const busy = Boolean(p.active);
    startRecommended.disabled = busy;
    startTyped.disabled = busy;
    cancel.hidden = !busy;
    cancel.disabled = false;
    if (busy) notice(outcome, "", "info");
    else if (p.status === "Stahování zrušeno") notice(outcome, p.error || "Stahování bylo zrušeno.", "info");
    else if (p.error !== null && p.error !== undefined) notice(outcome, "Stahování se nepodařilo: " + (p.error || "neznámá chyba"), "error");
    else if (p.status === "Staženo úspěšně") notice(outcome, `Model ${p.model} je stažený a připravený.`, "ok");
  }

  function restartPolling() {
    clearTimeout(timer);
    poll(++round);
  }

  async function poll(mine) {
    timer = null;
    if (signal.aborted || mine !== round) return;
    const again = () => {
      timer = setTimeout(() => poll(mine), 1000);
    };
    try {
      const p = await get("/api/system/pull-progress");
      if (signal.aborted || mine !== round) return;
      showProgress(p);
      if (p.active) again();
      else if (p.status === "Staženo úspěšně") {
        refreshStatus().catch(() => {});
        loadServer();
      }
    } catch (err) {
      if (!err.missing && mine === round && !signal.aborted) again();
    }
  }

  async function start(model) {
    showErrors(pullForm, general, {});
    startRecommended.disabled = true;
    startTyped.disabled = true;
    try {
      await post("/api/system/pull", { model });
      notice(outcome, "", "info");
      restartPolling();
    } catch (err) {
      startRecommended.disabled = false;
      startTyped.disabled = false;
      if (err.missing)
        showErrors(pullForm, general, {}, ["Stahování modelů tato verze programu zatím neumí. Použijte příkaz ollama pull " + model + "."]);
      else showErrors(pullForm, general, err.fields, err.messages);
    }
  }

  cancel.addEventListener("click", async () => {
    cancel.disabled = true;
    try {
      await post("/api/system/pull-cancel");
    } catch (err) {
      notice(outcome, err.missing ? "Zrušení stahování tato verze programu zatím neumí." : err.message, "error");
    }
    restartPolling();
  });

  startRecommended.addEventListener("click", () => recommended && start(recommended.model));
  pullForm.addEventListener("submit", (event) => {
    event.preventDefault();
    const model = typed.value.trim();
    if (!/^[A-Za-z0-9._:\/-]{1,100}$/.test(model))
      return showErrors(pullForm, general, { model: "Název smí obsahovat jen písmena bez diakritiky, číslice a znaky . _ : / -." });
    start(model);
  });

  renderDownload();
  loadServer();
  loadHardware();
  restartPolling();
}
