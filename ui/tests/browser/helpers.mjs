// What every browser test shares: the built page served the way the window
// shell serves it, one headless Debian Chromium, pages that record anything
// that would show a fault, and screenshots kept in test-results/screens/.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

export const CHROMIUM = process.env.KESTRUN_CHROMIUM ?? "/usr/bin/chromium";
const HERE = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(HERE, "../../dist");
export const SCREENS = resolve(HERE, "../../test-results/screens");

/** The window's sizes: as it opens, and the smallest it can be made. */
export const WINDOW = { width: 480, height: 720 };
export const MIN_WINDOW = { width: 400, height: 520 };

/**
 * Starts the page server and a browser. Returns { server, context, close };
 * `newContext` gives a fresh context (own storage) on the same browser.
 */
export async function startBrowser() {
  // A missing browser is a failure of the test, never a reason to skip it.
  assert.ok(existsSync(CHROMIUM), `Chromium not found at ${CHROMIUM} (install Debian's "chromium")`);
  assert.ok(existsSync(join(DIST, "index.html")), `no built page in ${DIST}: run "vite build" first`);
  await mkdir(SCREENS, { recursive: true });
  const server = await startServer(DIST);
  const profileDir = await mkdtemp(join(tmpdir(), "kestrun-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WINDOW,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    server,
    context,
    async close() {
      await context.close();
      await server.close();
      await rm(profileDir, { recursive: true, force: true });
    },
  };
}

/** Opens a page of the served app and records everything that would show a fault. */
export async function openPage(env, path, { viewport, lang = "en-GB", beforeLoad } = {}) {
  const page = await env.context.newPage();
  // For example Playwright's clock, which must be in place before the page's scripts run.
  if (beforeLoad) await beforeLoad(page);
  if (viewport) await page.setViewportSize(viewport);
  const problems = [];
  const requests = [];
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  page.on("request", (req) => requests.push({ url: req.url(), type: req.resourceType() }));
  await page.addInitScript((language) => {
    Object.defineProperty(navigator, "languages", { get: () => [language] });
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
    );
  }, lang);
  const response = await page.goto(env.server.url + path, { waitUntil: "load" });
  return { page, problems, requests, response };
}

/**
 * Keeps screenshots under test-results/screens/: the window as it stands, and
 * when the main area scrolls, one more per further screenful (name-2, name-3…).
 */
export async function screenshot(page, name) {
  await page.screenshot({ path: join(SCREENS, `${name}.png`) });
  const { height, client } = await page.evaluate(() => {
    const main = document.querySelector("main");
    return { height: main?.scrollHeight ?? 0, client: main?.clientHeight ?? 0 };
  });
  if (client <= 0) return;
  let shot = 2;
  for (let top = client - 40; top < height - 40 && shot <= 8; top += client - 40, shot++) {
    await page.evaluate((y) => document.querySelector("main").scrollTo(0, y), top);
    // Let the scrolled frame paint before it is captured.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    await page.screenshot({ path: join(SCREENS, `${name}-${shot}.png`) });
  }
  await page.evaluate(() => document.querySelector("main")?.scrollTo(0, 0));
}

/** The widest element box against the viewport: the page must never scroll sideways. */
export async function sidewaysOverflow(page) {
  return page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    bodyScroll: document.body.scrollWidth,
    mainScroll: document.querySelector("main")?.scrollWidth ?? 0,
    mainClient: document.querySelector("main")?.clientWidth ?? 0,
    viewport: window.innerWidth,
  }));
}

/** Fails when the document or the main area can be scrolled sideways. */
export async function assertNoSidewaysScroll(page, label) {
  const m = await sidewaysOverflow(page);
  assert.ok(m.scrollWidth <= m.viewport, `${label}: page scrolls sideways (${m.scrollWidth} > ${m.viewport})`);
  assert.ok(m.mainScroll <= m.mainClient, `${label}: main area wider than the window (${m.mainScroll} > ${m.mainClient})`);
}
