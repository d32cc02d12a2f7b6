// The web user interface in Debian's chromium against the real local API with the engine: a
// status that names what is wrong and how far a pass is, and the Agenti screen that edits the
// agents file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { useProgram, openPage, shot, horizontalOverflow, SIZES } from "./harness.mjs";

let server;
let browser;
useProgram((started) => ({ server, browser } = started));

const agentsFile = () => path.join(server.home, "agents.json");
const readAgents = () => JSON.parse(readFileSync(agentsFile(), "utf8"));

// The settings as the window changes them, through the page's own API door.
async function putSettings(page, body) {
  await page.evaluate(async (change) => {
    const { put } = await import("/api.js");
    await put("/api/settings", change);
  }, body);
}

test("a missing model is named with what to do, on the overview and in the sidebar", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.waitForSelector("html[data-ready]");
  await putSettings(page, { model: "llava:13b" });
  await page.reload();
  const problem = page.locator("#problem");
  await problem.getByText("Vybraný model „llava:13b“ na Ollamě není stažený.").waitFor();
  assert.match(await page.locator("#problem-action").textContent(), /obrazovce Model/);
  assert.equal(await problem.getByRole("link", { name: "Stáhnout model" }).getAttribute("href"), "#/model");
  for (const where of ["#engine-state", "#nav-state"])
    assert.doesNotMatch(await page.locator(where).textContent(), /vše v pořádku/, where);
  assert.match(await page.locator("#nav-state").textContent(), /llava:13b/);
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    assert.ok((await horizontalOverflow(page)) <= 0);
    await shot(page, "prehled-problem");
  }
  await putSettings(page, { model: "" });
  await page.reload();
  // The engine reads again after the change, and the problem goes with its next pass.
  await problem.waitFor({ state: "hidden", timeout: 30000 });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a pass shows how far it is on the overview and in the sidebar", async () => {
  // Three different files (a byte after the picture's end): byte copies would not go to the model.
  for (const n of [1, 2, 3])
    writeFileSync(path.join(server.folders.paragon, `prubeh-${n}.jpg`), Buffer.concat([readFileSync(server.fixture), Buffer.from([n])]));
  const page = await openPage(browser, server.startUrl);
  await page.locator("#agents tr[data-agent='paragon']").getByText("3", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Spustit teď" }).click();
  await page.locator("#engine-state").getByText(/^Zpracovávám [123] z 3 …$/).waitFor({ timeout: 30000 });
  assert.match(await page.locator("#nav-state").textContent(), /Zpracovávám [123] z 3 …/);
  assert.match(await page.locator("#engine-file").textContent(), /prubeh-[123]\.jpg/);
  await shot(page, "prehled-prubeh");
  // The pass ends: its progress goes with it.
  await page.locator("#agents tr[data-agent='paragon'] td").nth(1).getByText("0", { exact: true }).waitFor({ timeout: 60000 });
  await page.locator("#engine-state").getByText(/Zpracovávám/).waitFor({ state: "detached", timeout: 30000 });
  assert.equal(await page.locator("#engine-file").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an agent from a template is saved, changed and refused by the agents file's rules", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/agenti");
  const list = page.locator("#agent-list");
  await list.locator("#agent-table").waitFor();
  await list.getByRole("button", { name: "Ze šablony: Záruční listy" }).click();
  const form = page.locator("#agent-form");
  assert.equal(await form.getByLabel("Název", { exact: true }).inputValue(), "Záruční listy");
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    assert.ok((await horizontalOverflow(page)) <= 0);
    await shot(page, "agenti-sablona");
  }
  await form.getByRole("button", { name: "Uložit" }).click();
  await page.locator("#agents-message").getByText("Agent Záruční listy uložen.").waitFor();
  const saved = readAgents().agents.find((a) => a.name === "Záruční listy");
  assert.ok(saved, "the template is in the agents file");
  assert.deepEqual(saved.extraction_schema.map((f) => f.name), ["product", "shop", "purchase_date", "warranty_end", "price"]);
  assert.deepEqual(saved.alert_rules[0], { field: "warranty_end", op: "days_until_lt", value: 30, level: "warning", message: "Záruka končí {value}." });
  // Its button is gone: the template's agent exists.
  assert.equal(await list.getByRole("button", { name: "Ze šablony: Záruční listy" }).count(), 0);

  // A field whose name breaks the rule: the agents file's own words beside the form, nothing saved.
  const before = readFileSync(agentsFile(), "utf8");
  await list.locator(`tr[data-agent='${saved.id}']`).getByRole("button", { name: "Upravit" }).click();
  await form.getByRole("button", { name: "Přidat pole" }).click();
  await form.locator("#field-rows tr").last().getByLabel("Název pole").fill("Záruka");
  await form.getByRole("button", { name: "Uložit" }).click();
  await page.locator("#agent-error").getByText("Název pole: malá písmena, číslice a podtržítko, začíná písmenem.").waitFor();
  // A rule on a field that is gone.
  await form.locator("#field-rows tr").last().getByLabel("Název pole").fill("serial_number");
  await form.getByRole("button", { name: "Přidat upozornění" }).click();
  const rule = form.locator("#rule-rows .rule").last();
  await rule.getByLabel("Pole pravidla").selectOption("serial_number");
  await rule.getByLabel("Podmínka").selectOption("empty");
  await form.locator("#field-rows tr").last().getByRole("button", { name: "Odebrat" }).click();
  await form.getByRole("button", { name: "Uložit" }).click();
  await page.locator("#agent-error").getByText("Pravidlo odkazuje na neznámé pole 'serial_number'.").waitFor();
  assert.equal(readFileSync(agentsFile(), "utf8"), before);
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    assert.ok((await horizontalOverflow(page)) <= 0);
    await shot(page, "agenti-chyba");
  }

  // Mended and saved: a new category and field reach the file.
  await rule.getByRole("button", { name: "Odebrat" }).click();
  await form.getByLabel("Další kategorie").fill("Záruční list, Záruka, Garance");
  await form.getByRole("button", { name: "Přidat pole" }).click();
  const row = form.locator("#field-rows tr").last();
  await row.getByLabel("Název pole").fill("serial_number");
  await row.getByLabel("Popis pole").fill("Výrobní číslo");
  await row.getByLabel("Povinné").check();
  await form.getByRole("button", { name: "Uložit" }).click();
  await page.locator("#agents-message").getByText("Agent Záruční listy uložen.").waitFor();
  const changed = readAgents().agents.find((a) => a.id === saved.id);
  assert.deepEqual(changed.category_names, ["Záruční list", "Záruka", "Garance"]);
  assert.deepEqual(changed.extraction_schema.at(-1), { name: "serial_number", type: "string", description: "Výrobní číslo", required: true });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("the server's refusal stands beside the form", async () => {
  // A member the form does not show, broken by hand in the file: only the server's check sees it.
  const original = readFileSync(agentsFile(), "utf8");
  const content = JSON.parse(original);
  content.agents[0].icon = 5;
  writeFileSync(agentsFile(), JSON.stringify(content, null, 2));
  try {
    const page = await openPage(browser, server.startUrl);
    await page.goto(server.url + "/#/agenti");
    await page.locator("#agent-table").waitFor();
    await page.locator("#agent-table tbody tr").nth(1).getByRole("button", { name: "Upravit" }).click();
    await page.locator("#agent-form").getByRole("button", { name: "Uložit" }).click();
    const error = page.locator("#agent-error");
    await error.getByText(/icon/).waitFor();
    assert.match(await error.textContent(), /Neplatný agent/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  } finally {
    writeFileSync(agentsFile(), original);
  }
});

test("removing an agent keeps its documents and results", async () => {
  const folder = server.folders.faktura;
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/agenti");
  const row = page.locator("#agent-table tr[data-agent='faktura']");
  await row.getByRole("button", { name: "Odebrat" }).click();
  await row.getByRole("button", { name: "Opravdu odebrat" }).click();
  await page.locator("#agents-message").getByText(/Agent Faktury odebrán\. Jeho doklady a výsledky zůstaly/).waitFor();
  assert.equal(readAgents().agents.some((a) => a.id === "faktura"), false);
  assert.ok(existsSync(path.join(folder, "faktura-elektrina.pdf")));
  assert.ok(existsSync(path.join(folder, "faktura-elektrina.pdf.zentadok.json")));
  // The overview's agents follow the file.
  await page.goto(server.url + "/#/prehled");
  await page.locator("#agents tr[data-agent='paragon']").waitFor();
  assert.equal(await page.locator("#agents tr[data-agent='faktura']").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});
