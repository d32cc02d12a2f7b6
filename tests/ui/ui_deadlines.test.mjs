// The Termíny screen against the real local API: overdue and coming deadlines in Czech words,
// the field's value formatted beside the stored message, "Vyřízeno" and its undoing kept in the
// document's sidecar.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { useProgram, openPage, shot, horizontalOverflow, SIZES } from "./harness.mjs";

let server;
let browser;
useProgram((started) => ({ server, browser } = started));

// A local date `days` from today, as the program counts days: YYYY-MM-DD and the Czech form.
function inDays(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  const pad = (n) => String(n).padStart(2, "0");
  return { iso: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`,
    czech: `${d.getDate()}. ${d.getMonth() + 1}. ${d.getFullYear()}` };
}

// An analysed document: the sidecar first, so that the engine never takes the file for a new one.
function analysed(agent, file, data, alerts) {
  const folder = server.folders[agent];
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, file + ".zentadok.json"), JSON.stringify({
    agent, model: "qwen2.5vl:3b", processed_at: "2025-03-01T08:00:00+00:00", data, alerts,
    needs_review: Object.values(data).some((v) => v === null) }, null, 2));
  writeFileSync(path.join(folder, file), "pdf");
}
const sidecarOf = (agent, file) => JSON.parse(readFileSync(path.join(server.folders[agent], file + ".zentadok.json"), "utf8"));

test("Termíny: overdue and coming in Czech words, done apart and back again", async () => {
  const late = inDays(-5), today = inDays(0), tomorrow = inDays(1), soon = inDays(3);
  const due = (date) => [{ level: "warning", field: "due_date", message: `Faktura je splatná ${date.iso}.` }];
  analysed("faktura", "faktura-plyn.pdf", { vendor: "Plyn", due_date: late.iso, amount: 1890.5 }, due(late));
  analysed("faktura", "faktura-voda.pdf", { vendor: "Voda", due_date: soon.iso, amount: 640.0 }, due(soon));
  analysed("smlouva-pojistka", "pojistka-auto.pdf", { contract_type: "povinné ručení", valid_to: today.iso },
    [{ level: "high", field: "valid_to", message: `Smlouva končí ${today.iso}. Zkontrolujte prodloužení nebo výpověď.` }]);
  analysed("auto-servis", "stk-octavia.pdf", { stk_date: tomorrow.iso, amount: 18420.0 },
    [{ level: "high", field: "stk_date", message: `Blíží se termín STK: ${tomorrow.iso}.` },
      { level: "info", field: "amount", message: "Nákladný servis: 18420.0 Kč." }]);

  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/terminy");
  // The screen is chosen once the page has read its address: waited for, not assumed.
  await page.locator('#nav-terminy[aria-current="page"]').waitFor();
  const overdue = page.locator("#deadlines-overdue");
  const coming = page.locator("#deadlines-coming");
  const plyn = overdue.locator("li.deadline", { hasText: "faktura-plyn.pdf" });
  await plyn.waitFor();
  assert.equal(await plyn.locator(".when").textContent(), "před 5 dny");
  assert.match(await plyn.textContent(), new RegExp(`splatnost: ${late.czech.replaceAll(".", "\\.")}`));
  // The stored message as it is, raw date included.
  assert.equal(await plyn.locator(".deadline-message").textContent(), `Faktura je splatná ${late.iso}.`);

  const order = await coming.locator("li.deadline .when").allTextContents();
  assert.deepEqual(order, ["dnes", "zítra", "za 3 dny"]);
  const stk = coming.locator("li.deadline", { hasText: "stk-octavia.pdf" });
  assert.match(await stk.locator(".deadline-field").textContent(), new RegExp(`termín STK: ${tomorrow.czech.replaceAll(".", "\\.")}`));
  // An alert on an amount has no date: it stands apart, its value the Czech way.
  const amount = page.locator("#deadlines-undated li.deadline", { hasText: "stk-octavia.pdf" });
  assert.equal(await amount.locator(".deadline-field strong").textContent(), "18\u00a0420\u00a0Kč");
  assert.equal(await amount.locator(".deadline-message").textContent(), "Nákladný servis: 18420.0 Kč.");
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    assert.ok((await horizontalOverflow(page)) <= 0);
    await shot(page, "terminy-seznam");
  }

  // Done: apart from the open ones, kept in the sidecar; and back again.
  await page.getByRole("button", { name: "Vyřízeno: splatnost, faktura-voda.pdf" }).click();
  await page.locator("#deadlines-message").getByText("Termín „splatnost“ dokladu faktura-voda.pdf je vyřízený.").waitFor();
  const doneBox = page.locator("#deadlines-done");
  await doneBox.locator("li.deadline", { hasText: "faktura-voda.pdf" }).waitFor();
  assert.equal(await coming.locator("li.deadline", { hasText: "faktura-voda.pdf" }).count(), 0);
  assert.deepEqual(sidecarOf("faktura", "faktura-voda.pdf").done_alerts, ["due_date"]);
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    assert.ok((await horizontalOverflow(page)) <= 0);
    await doneBox.scrollIntoViewIfNeeded();
    await shot(page, "terminy-vyrizeno");
  }
  await doneBox.getByRole("button", { name: "Vrátit mezi otevřené: splatnost, faktura-voda.pdf" }).click();
  await coming.locator("li.deadline", { hasText: "faktura-voda.pdf" }).waitFor();
  assert.deepEqual(sidecarOf("faktura", "faktura-voda.pdf").done_alerts, []);
  assert.ok(await doneBox.isHidden());
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("Czech words for days, with the plural forms", async () => {
  const page = await openPage(browser, server.startUrl);
  const words = await page.evaluate(async () => {
    const { relativeDays } = await import("/deadlines.js");
    return [0, 1, 2, 4, 5, 22, -1, -2, -5].map(relativeDays);
  });
  assert.deepEqual(words, ["dnes", "zítra", "za 2 dny", "za 4 dny", "za 5 dní", "za 22 dní", "včera", "před 2 dny", "před 5 dny"]);
  await page.context().close();
});
