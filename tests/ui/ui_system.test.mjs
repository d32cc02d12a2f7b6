// The screens over the system endpoints (/api/system): pairing by a typed code, the hardware
// and its recommended model, a model download to 100 % and one that fails, and the Systém
// screen with the device id. Same real program and loopback fakes as ui.test.mjs.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useProgram, openPage, shot, horizontalOverflow, SIZES } from "./harness.mjs";

let server;
let browser;
useProgram((started) => ({ server, browser } = started));

test("pairing with a code typed in lower case with a dash", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/nastaveni");
  const form = page.locator("#pair-form");
  await form.getByLabel("Párovací kód").fill("abcd-ef2");
  await form.getByRole("button", { name: "Propojit" }).click();
  await form.getByText("Párovací kód musí mít 8 znaků").waitFor();
  await form.getByLabel("Párovací kód").fill("zzzz-zzzz");
  await form.getByRole("button", { name: "Propojit" }).click();
  // The web service's own reason is passed on.
  await form.getByText("Invalid or expired code").waitFor();
  await form.getByLabel("Párovací kód").fill("abcd-ef23");
  await form.getByRole("button", { name: "Propojit" }).click();
  await page.locator("#pair-result").getByText("jana.novakova").waitFor();
  await page.locator("#signed-in").getByText("jana.novakova").waitFor();
  await page.goto(server.url + "/#/prehled");
  await page.locator("#feed").getByText("Propojeno přes párovací kód jako jana.novakova.").waitFor();
  await page.locator("#checklist").waitFor({ state: "hidden" });
  await page.context().close();
});

test("the recommended model downloads to 100 % and a typed one fails with its message", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/model");
  const recommended = page.locator("#recommended-model");
  await recommended.waitFor();
  const name = await recommended.textContent();
  const requests = [];
  page.on("request", (r) => requests.push({ at: Date.now(), path: new URL(r.url()).pathname }));
  await page.locator("#pull-recommended").click();
  const bar = page.getByRole("progressbar", { name: "Průběh stahování" });
  await page.locator("#pull-bytes").getByText(/ z 2,2\u00a0GB/).waitFor();
  await page.locator("#pull-status").getByText("pulling").waitFor();
  await shot(page, "model-stahovani");
  server.open("pull");
  await page.locator("#pull-outcome").getByText(`Model ${name} je stažený`).waitFor();
  assert.equal(await bar.getAttribute("aria-valuenow"), "100");
  assert.equal(await page.locator("#pull-percent").textContent(), "100,0 %");
  assert.equal(await page.locator("#pull-status").textContent(), "Staženo úspěšně");
  // Polled about once a second while it ran, and not at all after it ended. The page's own
  // clock times the requests (events reach the test late on a busy machine), and only polls
  // after the start count: the screen's opening look may still be under way when it starts.
  const starts = await page.evaluate(() => {
    const entries = performance.getEntriesByType("resource");
    const begun = entries.find((e) => new URL(e.name).pathname === "/api/system/pull").startTime;
    return entries.filter((e) => new URL(e.name).pathname === "/api/system/pull-progress" && e.startTime > begun).map((e) => e.startTime);
  });
  assert.ok(starts.length >= 1);
  for (let i = 1; i < starts.length; i++) assert.ok(starts[i] - starts[i - 1] >= 900, "progress polled faster than every second");
  const after = requests.filter((r) => r.path === "/api/system/pull-progress").length;
  await page.waitForTimeout(2500);
  assert.equal(requests.filter((r) => r.path === "/api/system/pull-progress").length, after);

  await page.getByLabel("Jiný model").fill("model s mezerou");
  await page.getByRole("button", { name: "Stáhnout", exact: true }).click();
  await page.locator("#pull-form").getByText("Název smí obsahovat").waitFor();
  await page.getByLabel("Jiný model").fill("neexistuje:1b");
  await page.getByRole("button", { name: "Stáhnout", exact: true }).click();
  await page.locator("#pull-outcome").getByText("Stahování se nepodařilo: Ollama vrátila kód 500").waitFor();
  for (const size of [SIZES.large, SIZES.small]) {
    await page.setViewportSize(size);
    await shot(page, "model-chyba");
  }
  await page.context().close();
});

test("a running download is cancelled with Zrušit and the next one may start", async () => {
  const page = await openPage(browser, server.startUrl);
  await page.goto(server.url + "/#/model");
  await page.locator("#recommended-model").waitFor();
  const cancel = page.getByRole("button", { name: "Zrušit" });
  assert.equal(await cancel.isVisible(), false);
  await page.getByLabel("Jiný model").fill("pomaly:1b");
  await page.getByRole("button", { name: "Stáhnout", exact: true }).click();
  await page.locator("#pull-status").getByText("pulling 9f3c").waitFor();
  await page.locator("#pull-percent").getByText("25,0 %").waitFor();
  await shot(page, "model-stahovani-zrusit");
  await cancel.click();
  await page.locator("#pull-outcome").getByText("Stahování bylo zrušeno.").waitFor();
  await cancel.waitFor({ state: "hidden" });
  assert.equal(await page.locator("#pull-status").textContent(), "Stahování zrušeno");
  assert.equal(await page.getByRole("button", { name: "Stáhnout", exact: true }).isDisabled(), false);
  assert.deepEqual(page.errors, []);
  await page.context().close();
});

test("Systém shows the status reports with the device id, and every system screen fits", async () => {
  for (const size of [SIZES.large, SIZES.small]) {
    const page = await openPage(browser, server.startUrl, size);
    await page.goto(server.url + "/#/system");
    const id = page.locator("#device-id");
    await id.waitFor();
    assert.match(await id.textContent(), /^[0-9a-f-]{36}$/);
    // The program's one version, the project's.
    assert.equal(await page.locator("#version").textContent(), process.env.ZENTADOK_VERSION);
    await page.getByLabel("Název počítače").fill("Pracovna");
    await page.locator("#heartbeat-form").getByRole("button", { name: "Uložit" }).click();
    await page.locator("#heartbeat-saved").getByText("Uloženo.").waitFor();
    await page.reload();
    assert.equal(await page.getByLabel("Název počítače").inputValue(), "Pracovna");
    // Start with the system: switched on, still on after a reload, then off again.
    const autostart = page.getByLabel("Spouštět Orlenzu po přihlášení do systému");
    await autostart.check();
    await page.getByText("Orlenza se spustí po přihlášení do systému.").waitFor();
    await page.reload();
    assert.equal(await autostart.isChecked(), true);
    await autostart.uncheck();
    await page.getByText("Automatické spuštění vypnuto.").waitFor();
    for (const screen of ["model", "system", "nastaveni"]) {
      await page.goto(`${server.url}/#/${screen}`);
      await page.waitForLoadState("networkidle");
      await page.waitForTimeout(200);
      assert.ok((await horizontalOverflow(page)) <= 0, `${screen} scrolls sideways`);
      await shot(page, screen + "-system");
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  }
});
