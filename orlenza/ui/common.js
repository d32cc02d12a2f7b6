// Pieces shared by several screens: the engine's state in the tray's colours and words, and
// the button that opens a document folder.
import { post } from "./api.js";
import { h } from "./dom.js";

// The same colours and words as the tray icon, from the status answer's engine record and its
// problem: the colour is the engine state's; the words never say all is well while a problem
// stands, and a running pass says how far it is.
export function engineLook(engine, problem) {
  if (!engine) return { colour: "gray", text: "Stav zatím neznámý" };
  const colour = engine.paused ? "gray"
    : engine.state === "working" ? "amber"
    : engine.state === "error" || (engine.last_error && engine.state !== "idle") ? "red"
    : "green";
  if (engine.paused) return { colour, text: "Zpracování pozastaveno" };
  if (engine.state === "working" && engine.progress) return { colour, text: progressText(engine.progress) };
  if (problem) return { colour, text: problem.message };
  if (colour === "amber") return { colour, text: "Právě zpracovává doklady..." };
  if (colour === "red") return { colour, text: "Nastala chyba při běhu" };
  return { colour, text: "Aktivní — vše v pořádku" };
}

// "Zpracovávám 3 z 12 …": the document the pass works on, counted from one.
export function progressText(progress) {
  const total = Math.max(progress.total, 1);
  return `Zpracovávám ${Math.min(progress.done + 1, total)} z ${total} …`;
}

// A button that asks the program to show a folder; the outcome appears in `report` (or in
// the button's title when there is no place for it).
export function folderButton(folder, report, text = "Otevřít složku") {
  const button = h("button", { type: "button", class: "link", text, title: folder });
  button.addEventListener("click", async () => {
    button.disabled = true;
    try {
      await post("/api/system/open-folder", { folder });
      if (report) report("Složka se otevírá ve správci souborů.", "ok");
    } catch (err) {
      const text = err.missing
        ? "Otevírání složek tento program zatím neumí. Složka: " + folder
        : err.message;
      if (report) report(text, "error");
      else button.title = text;
    } finally {
      button.disabled = false;
    }
  });
  return button;
}
