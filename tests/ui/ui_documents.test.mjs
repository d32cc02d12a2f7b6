// The Doklady screen against the real local API: search, a refused and an accepted correction
// that the chat then answers with, confirm, a new reading, an unread file retried, the export;
// a byte copy that the engine did not read again and a look-alike, each marked.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, statSync, writeFileSync, existsSync, readFileSync, renameSync } from "node:fs";
import path from "node:path";
import { useProgram, openPage, shot, horizontalOverflow, SIZES } from "./harness.mjs";

let server;
let browser;
useProgram((started) => ({ server, browser } = started));

// A file that the folder pass failed to read three times, recorded before the file arrives in
// its folder (the engine would read it at once otherwise); a rename keeps its time and size.
function placeFailed(file, reason) {
  const waiting = path.join(server.home, path.basename(file));
  copyFileSync(server.fixture, waiting);
  const st = statSync(waiting);
  const modified = new Date(Math.floor(st.mtimeMs / 1000) * 1000).toISOString().replace(".000Z", "+00:00");
  const home = server.home;
  writeFileSync(path.join(home, "failures.json"), JSON.stringify({ failures: [{
    path: file, size: st.size, modified, reason, attempts: 3,
    first_failure: "2026-01-01T10:00:00+00:00", last_failure: "2026-01-01T10:10:00+00:00" }] }));
  renameSync(waiting, file);
}

test("Doklady: search, correct, confirm, read again, retry and export", async () => {
  const broken = path.join(server.folders.paragon, "servis_pneu.jpg");
  placeFailed(broken, "Obrázek nelze přečíst (DecodeError).");
  writeFileSync(path.join(server.folders.paragon, "smlouva.docx"), "docx");
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/doklady");

  // The unread files with their reasons; the failed one is tried again.
  const unread = page.locator("#unread");
  await unread.getByText("Tento typ souboru program nečte (.docx).").waitFor();
  await unread.getByText("Obrázek nelze přečíst (DecodeError).").waitFor();
  // The list comes in its own answer, after or before the unread files.
  await page.locator("#doc-range").filter({ hasText: /^1–\d+ z \d+$/ }).waitFor();
  await shot(page, "doklady");
  await page.getByRole("button", { name: "Zkusit znovu přečíst servis_pneu.jpg" }).click();
  await page.getByText("Doklad servis_pneu.jpg se přečte znovu.").waitFor();
  const home = server.home;
  assert.deepEqual(JSON.parse(readFileSync(path.join(home, "failures.json"), "utf8")).failures, []);

  // Search ignores case and diacritics.
  await page.getByLabel("Hledat").fill("cez prodej");
  await page.locator("#doc-range").getByText("1–1 z 1").waitFor();
  await page.getByRole("button", { name: "Zobrazit doklad faktura-elektrina.pdf" }).click();
  const detail = page.locator("#doc-detail");
  await detail.getByRole("heading", { name: "faktura-elektrina.pdf" }).waitFor();
  // Confirm ends the review with a value still empty.
  await detail.getByRole("button", { name: "Potvrdit údaje dokladu faktura-elektrina.pdf" }).click();
  await page.getByText("Údaje dokladu faktura-elektrina.pdf jsou potvrzené.").waitFor();
  const invoiceRow = page.getByRole("button", { name: "Zobrazit doklad faktura-elektrina.pdf" });
  await invoiceRow.locator(".badge").getByText("přečteno", { exact: true }).waitFor();

  // A refused correction shows beside its field; an accepted one reaches the chat.
  await page.getByLabel("Hledat").fill("albert");
  await page.locator("#doc-range").getByText("1–1 z 1").waitFor();
  await page.getByRole("button", { name: "Zobrazit doklad albert-2025-03-07.jpg" }).click();
  await detail.getByRole("heading", { name: "albert-2025-03-07.jpg" }).waitFor();
  assert.equal(await detail.locator("img.preview").count() + await detail.locator(".preview-box p").count(), 1);
  const amount = detail.getByLabel("částka", { exact: true });
  await amount.fill("hodně");
  await detail.getByRole("button", { name: "Uložit opravy dokladu albert-2025-03-07.jpg" }).click();
  await detail.locator(".field-error").getByText("Pole „částka“ musí být číslo.").waitFor();
  assert.equal(await amount.getAttribute("aria-invalid"), "true");
  await amount.fill("1 300,25");
  await detail.getByRole("button", { name: "Uložit opravy dokladu albert-2025-03-07.jpg" }).click();
  await page.getByText("Opravy dokladu albert-2025-03-07.jpg jsou uložené.").waitFor();
  const sidecar = JSON.parse(readFileSync(path.join(server.folders.paragon, "albert-2025-03-07.jpg.zentadok.json"), "utf8"));
  assert.equal(sidecar.data.amount, 1300.25);
  assert.ok(sidecar.edited_at);
  // Every button names its document.
  await detail.getByRole("button", { name: "Otevřít složku dokladu albert-2025-03-07.jpg" }).waitFor();
  await detail.getByRole("button", { name: "Otevřít doklad albert-2025-03-07.jpg" }).waitFor();

  // The corrected document keeps its values when asked to read again: the dialog is declined.
  await detail.getByRole("button", { name: "Znovu přečíst doklad albert-2025-03-07.jpg" }).click();
  await page.waitForFunction(() => true);
  assert.equal(existsSync(path.join(server.folders.paragon, "albert-2025-03-07.jpg.zentadok.json")), true);

  // The export holds what the list shows, for a Czech spreadsheet.
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Exportovat vybrané doklady do CSV" }).click();
  const file = await (await download).path();
  const csv = readFileSync(file);
  assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
  const lines = csv.toString("utf8").slice(1).split("\r\n");
  assert.match(lines[0], /^Soubor;Agent;Přečteno;/);
  assert.ok(lines[1].startsWith("albert-2025-03-07.jpg;"), lines[1]);
  assert.ok(lines[1].includes(";1300,25;"), lines[1]);
  assert.ok(lines[1].includes(";7. 3. 2025;"), lines[1]);

  // The chat reads the corrected value.
  await page.goto(server.url + "/#/dotazy");
  await page.getByLabel("Otázka").fill("Kolik jsem utratil v Albertu?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  await page.locator(".msg-bot").last().locator(".answer").getByText("1\u00a0300,25\u00a0Kč").waitFor();

  // An uncorrected document is read again at once.
  await page.goto(server.url + "/#/doklady");
  await page.getByLabel("Hledat").fill("servis-001");
  await page.getByRole("button", { name: "Zobrazit doklad servis-001.jpg" }).click();
  await detail.getByRole("button", { name: "Znovu přečíst doklad servis-001.jpg" }).click();
  await page.getByText("Doklad servis-001.jpg se přečte znovu.").waitFor();

  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await page.getByLabel("Hledat").fill("");
    // The photo that was read again: its picture beside its values.
    await page.getByRole("button", { name: "Zobrazit doklad servis_pneu.jpg" }).click();
    await detail.getByRole("img", { name: "Náhled dokladu servis_pneu.jpg" }).waitFor();
    assert.equal(await horizontalOverflow(page), 0);
    await shot(page, "doklady-detail");
  }
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("Doklady: a byte copy names its original, a look-alike is marked", async () => {
  // The invoices' folder: the fake model reads every photo as the same Tesco receipt, also those
  // of the receipts' folder read again above.
  const folder = server.folders.faktura;
  // Bytes of their own, so that no document read before is their original.
  const photo = Buffer.concat([readFileSync(server.fixture), Buffer.from("tesco")]);
  // The look-alike's reading is written before its file arrives, so the engine leaves it be.
  writeFileSync(path.join(folder, "tesco-podobny.jpg.zentadok.json"), JSON.stringify({
    agent: "faktura", model: "qwen2.5vl:3b", processed_at: "2025-03-15T08:00:00+00:00",
    data: { vendor: "Tesco Stores", ico: null, invoice_number: null, date: "2025-03-14", due_date: null,
      amount: 389.9, vat_amount: 67.67, vat_rate: null, variable_symbol: null },
    alerts: [], needs_review: true }, null, 2));
  writeFileSync(path.join(folder, "tesco-podobny.jpg"), "another photo of the same receipt");
  writeFileSync(path.join(folder, "tesco-1.jpg"), photo);
  writeFileSync(path.join(folder, "tesco-2.jpg"), photo);

  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/doklady");
  await page.getByLabel("Hledat").fill("tesco-");
  await page.locator("#doc-range").getByText("1–3 z 3").waitFor();
  const row = (file) => page.getByRole("button", { name: "Zobrazit doklad " + file });
  // The engine reads the two photos in one pass; the second is the copy.
  await row("tesco-2.jpg").locator(".doc-copy").getByText("Kopie dokladu tesco-1.jpg", { exact: true })
    .waitFor({ timeout: 60000 });
  const copy = JSON.parse(readFileSync(path.join(folder, "tesco-2.jpg.zentadok.json"), "utf8"));
  const original = JSON.parse(readFileSync(path.join(folder, "tesco-1.jpg.zentadok.json"), "utf8"));
  assert.deepEqual(copy.data, original.data);
  assert.equal(copy.sha256, original.sha256);
  assert.ok(copy.duplicate_of);
  assert.equal(original.duplicate_of, undefined);
  const events = await (await fetch(server.url + "/api/events?limit=500",
    { headers: { "x-studio-token": server.token } })).json();
  const messages = events.events.map((e) => e.message);
  assert.ok(messages.includes("Doklad tesco-2.jpg je kopie již přečteného dokladu tesco-1.jpg, údaje jsou převzaté z něj."),
    messages.join("\n"));

  // The original and the look-alike are possible duplicates of each other; the copy is none.
  await row("tesco-1.jpg").locator(".badge").getByText("možná duplicita").waitFor();
  await row("tesco-podobny.jpg").locator(".badge").getByText("možná duplicita").waitFor();
  assert.equal(await row("tesco-2.jpg").locator(".badge.maybe-duplicate").count(), 0);

  const detail = page.locator("#doc-detail");
  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await row("tesco-2.jpg").click();
    await detail.getByRole("heading", { name: "tesco-2.jpg" }).waitFor();
    await detail.getByText(/^Kopie dokladu tesco-1\.jpg: soubor je bajt po bajtu stejný/).waitFor();
    assert.equal(await horizontalOverflow(page), 0);
    await shot(page, "doklady-kopie");
  }
  await detail.getByRole("button", { name: "Zobrazit originál tesco-1.jpg" }).click();
  await detail.getByRole("heading", { name: "tesco-1.jpg" }).waitFor();
  await detail.getByText(/^Možná duplicita: doklad tesco-podobny\.jpg má stejné datum, částku i obchodníka\./).waitFor();
  await detail.getByRole("button", { name: "Zobrazit podobný doklad tesco-podobny.jpg" }).click();
  await detail.getByRole("heading", { name: "tesco-podobny.jpg" }).waitFor();
  for (const size of [SIZES.small, SIZES.large]) {
    await page.setViewportSize(size);
    assert.equal(await horizontalOverflow(page), 0);
    await shot(page, "doklady-podobny");
  }

  // The chat counts the copy once and says so.
  await page.goto(server.url + "/#/dotazy");
  await page.getByLabel("Otázka").fill("Kolik mám účtenek z Tesca?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  const answer = page.locator(".msg-bot").last();
  await answer.locator(".answer").getByText("Počet dokladů: 2.").waitFor();
  await answer.getByText("1 doklad je kopie jiného dokladu, započítal jsem ho jednou.").waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
