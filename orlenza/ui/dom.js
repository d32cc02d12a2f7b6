// Building the page from data. Every text goes in through textContent, so nothing that comes
// from the API (document names, model answers) is ever parsed as HTML.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === "class") el.className = value;
    else if (name === "text") el.textContent = value;
    else if (name.startsWith("on") && typeof value === "function") el.addEventListener(name.slice(2), value);
    else if (name === "dataset") Object.assign(el.dataset, value);
    else if (value === true) el.setAttribute(name, "");
    else el.setAttribute(name, String(value));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(el, child);
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

export function fill(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

let nextId = 0;
// A labelled form control with a place for its own error message; `control` is the input.
export function field(labelText, control, hint) {
  if (!control.id) control.id = "f" + ++nextId;
  const error = h("p", { class: "field-error", id: control.id + "-error", role: "alert" });
  control.setAttribute("aria-describedby", control.id + "-error" + (hint ? " " + control.id + "-hint" : ""));
  return h("div", { class: "field", dataset: { field: control.name || "" } },
    h("label", { for: control.id, text: labelText }),
    control,
    hint ? h("p", { class: "hint", id: control.id + "-hint", text: hint }) : null,
    error);
}

// Puts each message next to its field (by the control's name) and the rest into `general`.
export function showErrors(form, general, fieldErrors, generalMessages) {
  for (const p of form.querySelectorAll(".field-error")) p.textContent = "";
  for (const c of form.querySelectorAll("[aria-invalid]")) c.removeAttribute("aria-invalid");
  const rest = [...(generalMessages || [])];
  for (const [name, message] of Object.entries(fieldErrors || {})) {
    const control = form.elements.namedItem(name);
    const slot = control && form.querySelector("#" + CSS.escape(control.id) + "-error");
    if (slot) {
      slot.textContent = message;
      control.setAttribute("aria-invalid", "true");
    } else {
      rest.push(message);
    }
  }
  if (general) {
    general.textContent = rest.join(" ");
    general.hidden = rest.length === 0;
  }
}

export function notice(el, text, kind = "info") {
  el.className = "notice " + kind;
  el.textContent = text || "";
  el.hidden = !text;
}
