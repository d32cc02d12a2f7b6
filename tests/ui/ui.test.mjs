// The web user interface in Debian's chromium against the real local API with the engine:
// the token, signing in, the settings, the chat, a dropped document, and how every screen looks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { useProgram, openPage, shot, horizontalOverflow, SIZES } from "./harness.mjs";

let server;
let browser;
useProgram((started) => ({ server, browser } = started));

test("the token is taken from the fragment and leaves the address bar", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.waitForSelector("html[data-ready]");
  assert.equal(new URL(page.url()).hash, "");
  assert.ok(!page.url().includes(server.token));
  await page.locator("#engine-state").waitFor();
  assert.match(await page.locator("#engine-state").textContent(), /Aktivní|Právě zpracovává|chyba/);
  // Not signed in yet: the checklist points to the settings.
  const checklist = page.locator("#checklist");
  await checklist.getByText("Přihlaste se nebo propojte počítač").waitFor();
  assert.equal(await page.locator("#agents tbody tr").count() > 0, true);
  // The feed shows the engine's first warning as a warning.
  await page.locator("#feed li.warn").first().waitFor();
  // A lost connection shows one banner, which goes once the program answers again.
  await page.context().setOffline(true);
  const banner = page.locator("#banner");
  await banner.getByText("Spojení s programem Orlenza se přerušilo").waitFor();
  await page.context().setOffline(false);
  await banner.waitFor({ state: "hidden" });
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("pausing turns the state grey as the tray does, resuming brings its colour back", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.waitForSelector("html[data-ready]");
  const navState = page.locator("#nav-state");
  await page.locator("#pause").click();
  await navState.locator(".dot.gray").waitFor();
  assert.equal(await navState.textContent(), "Zpracování pozastaveno");
  await page.locator("#resume").click();
  await navState.locator(".dot:not(.gray)").waitFor();
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a start address with a screen opens that screen and keeps only it in the address", async () => {
  const page = await openPage(browser, `${server.startUrl}&screen=%2Fdoklady`);
  await page.waitForSelector("html[data-ready]");
  await page.locator("#screen-title").getByText("Doklady").waitFor();
  assert.equal(new URL(page.url()).hash, "#/doklady");
  assert.ok(!page.url().includes(server.token));
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a wrong token explains that the window must be opened again", async () => {
  const page = await openPage(browser, `${server.url}/#token=wrong-token-0123456789abcdef`);
  const banner = page.locator("#banner");
  await banner.getByText("otevřete znovu").waitFor();
  assert.equal(await banner.isVisible(), true);
  await page.context().close();
});

test("log in with a wrong and then the right password, then log out", async () => {
  const page = await openPage(browser, server.startUrl + "");
  await page.goto(server.url + "/#/nastaveni");
  const form = page.locator("#login-form");
  await form.getByLabel("Uživatelské jméno").fill("jana");
  await form.getByLabel("Heslo").fill("spatne");
  await form.getByRole("button", { name: "Přihlásit" }).click();
  await form.getByText("Nesprávné uživatelské jméno nebo heslo.").waitFor();
  assert.equal(await form.getByLabel("Heslo").inputValue(), "", "a refused password stays in the field");
  await form.getByLabel("Heslo").fill("tajne-heslo");
  await form.getByRole("button", { name: "Přihlásit" }).click();
  await page.locator("#signed-in").getByText("jana").waitFor();
  // Nothing on the page holds the password.
  assert.ok(!(await page.content()).includes("tajne-heslo"));
  await page.locator("#logout").click();
  await page.locator("#login-form").waitFor();
  await page.context().close();
});

test("a settings change is refused field by field and then saved", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/nastaveni");
  const form = page.locator("#settings-form");
  const poll = form.getByLabel("Interval kontroly (s)");
  await poll.fill("5");
  await form.getByLabel("Limit stahování (MB)").fill("101");
  await form.getByRole("button", { name: "Uložit nastavení" }).click();
  const pollError = page.locator(`#${await poll.getAttribute("id")}-error`);
  await pollError.getByText("Hodnota musí být aspoň 10.").waitFor();
  const mbId = await form.getByLabel("Limit stahování (MB)").getAttribute("id");
  assert.equal(await page.locator(`#${mbId}-error`).textContent(), "Hodnota smí být nejvýše 100.");
  assert.equal(await poll.getAttribute("aria-invalid"), "true");
  // The longest interval keeps the engine from reading the later tests' documents on its own.
  await poll.fill("3600");
  await form.getByLabel("Limit stahování (MB)").fill("25");
  await form.getByRole("button", { name: "Uložit nastavení" }).click();
  await page.locator("#settings-saved").getByText("Nastavení uloženo.").waitFor();
  assert.equal(await page.locator("#settings-form").getByLabel("Interval kontroly (s)").inputValue(), "3600");
  // A relative folder is refused beside the folder field.
  const folder = page.locator("#settings-form").getByLabel("Složka dokladů");
  const original = await folder.inputValue();
  await folder.fill("relativni/slozka");
  await page.locator("#settings-form").getByRole("button", { name: "Uložit nastavení" }).click();
  await page.locator(`#${await folder.getAttribute("id")}-error`).getByText("Složka musí být zadána celou cestou.").waitFor();
  await folder.fill(original);
  await page.context().close();
});

test("questions: an answer with sources and its explanation, a busy chat, Nevím., reload and delete", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/dotazy");
  const box = page.getByLabel("Otázka");
  await box.fill("Kolik jsem utratil v Albertu?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  const answer = page.locator(".msg-bot").last();
  await answer.locator(".answer").getByText("1\u00a0250,50\u00a0Kč").waitFor();
  await answer.locator(".sources").getByText("albert-2025-03-07.jpg").waitFor();
  await answer.getByText("Jak jsem to spočítal").click();
  assert.equal(await answer.locator("details").evaluate((d) => d.open), true);
  assert.match(await answer.locator("details").textContent(), /součet/);

  // A slow question runs while a second window asks: the second is refused and told why.
  const other = await openPage(browser, server.startUrl);
  await other.goto(server.url + "/#/dotazy");
  await box.fill("Kolik jsem utratil v Albertu pomalu?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  await page.locator(".msg-bot.pending").waitFor();
  assert.equal(await page.getByRole("button", { name: "Zeptat se" }).isDisabled(), true);
  await other.getByLabel("Otázka").fill("Kolik jsem utratil?");
  await other.getByRole("button", { name: "Zeptat se" }).click();
  await other.getByText("Na jednu otázku už odpovídám").waitFor();
  await other.context().close();
  server.open("chat");
  await page.locator(".msg-bot.pending").waitFor({ state: "detached" });

  await box.fill("Jaké bude zítra počasí?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  const unknown = page.locator(".msg-bot.unknown").last();
  await unknown.getByText("Nevím.").waitFor();
  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await page.locator("#messages").evaluate((m) => { m.scrollTop = m.scrollHeight; });
    await shot(page, "dotazy-odpovedi");
  }
  await page.setViewportSize(SIZES.large);

  // The conversation comes back after a reload, and goes with a confirmed delete.
  await page.reload();
  await page.locator(".msg-user").first().waitFor();
  assert.equal(await page.locator(".msg-user").count(), 3);
  assert.equal(await page.locator(".msg-bot.unknown").count(), 1);
  const sessions = page.locator("#sessions li[data-id]");
  await page.locator("#sessions li.active").waitFor();
  const before = await sessions.count();
  await page.locator("#sessions li.active .delete").click();
  await page.locator("#confirm-delete").getByRole("button", { name: "Zrušit" }).click();
  assert.equal(await sessions.count(), before);
  await page.locator("#sessions li.active .delete").click();
  await page.locator("#confirm-delete").getByRole("button", { name: "Smazat" }).click();
  await page.getByText("Konverzace smazána.").waitFor();
  assert.equal(await sessions.count(), before - 1);
  assert.equal(await page.locator(".msg-user").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("an answer resting on hundreds of documents builds its sources a batch at a time", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/dotazy");
  await page.getByRole("button", { name: "Nová konverzace" }).click();
  await page.getByLabel("Otázka").fill("Kolikrát bylo auto v servisu?");
  await page.getByRole("button", { name: "Zeptat se" }).click();
  const answer = page.locator(".msg-bot").last();
  await answer.locator(".answer").getByText("Počet dokladů: 300.").waitFor();
  const items = answer.locator(".sources li");
  assert.equal(await items.count(), 20);
  assert.match(await answer.textContent(), /Zdroje \(300\):/);

  // From the last shown source, Tab reaches the button and Enter adds the next batch.
  await items.last().getByRole("button").focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Zobrazit další zdroje (280)");
  await page.keyboard.press("Enter");
  assert.equal(await items.count(), 40);
  await answer.getByRole("button", { name: "Zobrazit další zdroje (260)" }).waitFor();
  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await page.locator("#messages").evaluate((m) => { m.scrollTop = m.scrollHeight; });
    await shot(page, "dotazy-mnoho-zdroju");
  }
  await page.setViewportSize(SIZES.large);

  // The last batch takes the button away; the focus stays in the list.
  const more = answer.locator("button.more-sources");
  for (let left = 260; left > 0; left -= 20) await more.press("Enter");
  assert.equal(await items.count(), 300);
  assert.equal(await more.isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.className), "sources");
  assert.equal(await items.last().locator(".doc-name").textContent(), "servis-299.jpg");

  // Read back from its file, the conversation again builds only the first batch.
  await page.reload();
  await page.locator(".msg-bot").first().waitFor();
  assert.equal(await page.locator(".msg-bot .sources li").count(), 20);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("a dropped document appears in Doklady after Spustit teď, its name shown as text", async () => {
  const name = "<img src=x onerror=alert(1)>.jpg";
  copyFileSync(server.fixture, path.join(server.folders.paragon, name));
  const page = await openPage(browser, server.startUrl);
  await page.locator("#agents tr[data-agent='paragon']").getByText("1", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Spustit teď" }).click();
  await page.goto(server.url + "/#/doklady");
  const doc = page.getByRole("button", { name: "Zobrazit doklad " + name });
  await doc.getByText("Tesco Stores").waitFor();
  assert.equal(await doc.locator(".doc-name").textContent(), name);
  assert.equal(await page.locator("#docs img").count(), 0);
  assert.ok((await doc.textContent()).includes("389,90\u00a0Kč"));
  assert.ok((await doc.textContent()).includes("14. 3. 2025"));
  // Values of the seeded documents in Czech form; an unread one marks the document for review.
  const invoice = page.getByRole("button", { name: "Zobrazit doklad faktura-elektrina.pdf" });
  assert.ok((await invoice.textContent()).includes("24\u00a0890\u00a0Kč"));
  assert.ok((await invoice.textContent()).includes("k ověření"));
  await invoice.click();
  await page.locator("#doc-detail").getByText("Vysoká faktura: 24890.0 Kč.").waitFor();
  await page.getByLabel("Agent").selectOption("faktura");
  await page.locator("#doc-range").getByText("1–1 z 1").waitFor();
  await page.getByLabel("Agent").selectOption("");
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("every screen reads at both window sizes without sideways scrolling", async () => {
  for (const [label, size] of Object.entries(SIZES)) {
    const page = await openPage(browser, server.startUrl, size);
    await page.waitForSelector("html[data-ready]");
    for (const screen of ["prehled", "doklady", "terminy", "dotazy", "agenti", "nastaveni", "model", "system", "napoveda"]) {
      await page.goto(`${server.url}/#/${screen}`);
      await page.waitForLoadState("networkidle");
      await page.waitForTimeout(150);
      assert.ok((await horizontalOverflow(page)) <= 0, `${screen} scrolls sideways at ${label}`);
      await shot(page, screen);
    }
    // Keyboard: the navigation is reached with Tab, moved with the arrows and shows its focus.
    await page.goto(`${server.url}/#/prehled`);
    await page.locator("#nav-prehled").focus();
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.id), "nav-doklady");
    const outline = await page.locator("#nav-doklady").evaluate((a) => getComputedStyle(a).outlineStyle);
    assert.notEqual(outline, "none", "the focused link shows no focus");
    await page.keyboard.press("Enter");
    await page.waitForURL(/#\/doklady$/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});

test("page weight, first useful paint and the idle polling rate", async () => {
  const folder = process.env.ZENTADOK_UI_DIR;
  const total = readdirSync(folder).reduce((sum, f) => sum + statSync(path.join(folder, f)).size, 0);
  const page = await openPage(browser, null);
  const fetched = [];
  page.on("request", (r) => fetched.push(new URL(r.url()).pathname + new URL(r.url()).search));
  const started = Date.now();
  await page.goto(server.startUrl);
  await page.waitForSelector("html[data-ready]");
  const paint = await page.evaluate(() => performance.getEntriesByName("orlenza-ready")[0].startTime);
  const loadMs = Date.now() - started;
  const files = fetched.filter((p) => !p.startsWith("/api/"));
  assert.equal(new Set(files).size, files.length, `a file was fetched twice: ${files}`);
  assert.ok(files.every((p) => !p.startsWith("http")), "nothing is fetched from outside");
  // Idle: count the API requests over 10 seconds on the overview.
  await page.waitForTimeout(1000);
  const from = fetched.length;
  await page.waitForTimeout(10000);
  const idle = fetched.slice(from).filter((p) => p.startsWith("/api/"));
  const events = idle.filter((p) => p.startsWith("/api/events")).length;
  console.log(`[ui] files ${total} bytes; first useful paint ${paint.toFixed(0)} ms after navigation ` +
              `(${loadMs} ms wall); idle over 10 s: ${idle.length} API requests (${events} events)`);
  assert.ok(events <= 6, `the feed polls more often than every 2 s: ${events} in 10 s`);
  // Hidden: polling stops.
  await page.evaluate(() => {
    Object.defineProperty(document, "hidden", { value: true, configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await page.waitForTimeout(2500);
  const hiddenFrom = fetched.length;
  await page.waitForTimeout(4500);
  assert.equal(fetched.length - hiddenFrom, 0, "polling goes on while the page is hidden");
  await page.context().close();
});
