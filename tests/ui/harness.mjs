// What every browser test of the web user interface needs: the program's local API started by
// ui_test_server (real engine, loopback fakes), Debian's chromium through playwright-core, pages
// opened at the window's sizes, and screenshots into the build folder.
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
export const SIZES = { large: { width: 1080, height: 740 }, small: { width: 900, height: 600 } };
// How long a page is given for what must happen (an element to appear, a navigation): an upper
// bound for a machine whose every core is busy, never a measure of speed.
export const PATIENCE_MS = 60000;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

// Starts the local API; resolves with its first output line (url, token, folders, fixture).
export async function startServer() {
  const child = spawn(required("ZENTADOK_UI_SERVER"), [required("ZENTADOK_UI_DIR")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("ui_test_server printed nothing within 60 s")), 60000);
    child.once("exit", (code) => reject(new Error(`ui_test_server ended early (${code})`)));
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
  });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  info.stop = async () => {
    child.stdin.end();
    const code = await ended;
    if (code !== 0) throw new Error(`ui_test_server ended with ${code}`);
  };
  // Lets a held answer of the fake model server go ("chat": the slow question, "pull": the end
  // of the model download).
  info.open = (gate) => child.stdin.write(`open ${gate}\n`);
  info.startUrl = `${info.url}/#token=${info.token}`;
  return info;
}

export async function launch() {
  const args = [];
  // As root chromium refuses to start with its sandbox.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({ executablePath: CHROMIUM, args });
}

// A page like the window: no text selection is needed, so none is tested; every dialog and
// uncaught error is recorded so that a test can assert there was none.
export async function openPage(browser, url, size = SIZES.large) {
  const context = await browser.newContext({ viewport: size, locale: "cs-CZ", timezoneId: "Europe/Prague" });
  context.setDefaultTimeout(PATIENCE_MS);
  context.setDefaultNavigationTimeout(PATIENCE_MS);
  const page = await context.newPage();
  page.dialogs = [];
  page.errors = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.on("pageerror", (error) => page.errors.push(String(error)));
  if (url) await page.goto(url);
  return page;
}

export async function shot(page, name) {
  const folder = required("ZENTADOK_UI_SHOTS");
  mkdirSync(folder, { recursive: true });
  const size = page.viewportSize();
  await page.screenshot({ path: path.join(folder, `${name}-${size.width}x${size.height}.png`) });
}

// The page must never scroll sideways at the window's sizes.
export async function horizontalOverflow(page) {
  return page.evaluate(() => {
    const main = document.getElementById("main");
    return Math.max(document.documentElement.scrollWidth - window.innerWidth, main.scrollWidth - main.clientWidth);
  });
}

// The local API and chromium for the tests of one file: started before its first test, ended
// after its last; `started` receives them ({server, browser}) before any test runs.
export function useProgram(started) {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launch();
    started({ server, browser });
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
  });
}
