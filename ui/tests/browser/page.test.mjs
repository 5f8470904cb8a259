// The built page in Debian's headless Chromium, served the way the window
// shell serves it (content security policy included), running on the browser
// mock. Build first (`vite build`); this test builds nothing itself.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { CSP } from "./server.mjs";
import { openPage as open, startBrowser } from "./helpers.mjs";

// Light and dark values of the theme tokens; null where the token keeps its
// light value in the dark theme.
const TOKENS = {
  "--color-accent-50": ["#eef0ff", "#465fff24"],
  "--color-accent-100": ["#dde2ff", null],
  "--color-accent-200": ["#c2caff", null],
  "--color-accent-300": ["#9ba6ff", null],
  "--color-accent-400": ["#7681ff", null],
  "--color-accent-500": ["#465fff", null],
  "--color-accent-600": ["#3641f5", null],
  "--color-accent-700": ["#2a31d8", "#9ba6ff"],
  "--color-bg": ["#f8fafc", "#0a0f1c"],
  "--color-surface-1": ["#fff", "#0f172a"],
  "--color-surface-2": ["#f8fafc", "#172033"],
  "--color-surface-3": ["#f1f5f9", "#1e293b"],
  "--color-border-1": ["#e2e8f0", "#1e293b"],
  "--color-border-2": ["#cbd5e1", "#334155"],
  "--color-fg-0": ["#0f172a", "#f8fafc"],
  "--color-fg-1": ["#1e293b", "#e2e8f0"],
  "--color-fg-2": ["#475569", "#94a3b8"],
  "--color-fg-3": ["#64748b", "#8291a7"],
  "--color-success-50": ["#ecfdf3", "#12b76a1f"],
  "--color-success-500": ["#12b76a", null],
  "--color-success-700": ["#027a48", "#6ce9a6"],
  "--color-warning-50": ["#fffaeb", "#f790091f"],
  "--color-warning-500": ["#f79009", null],
  "--color-warning-700": ["#b54708", "#fec84b"],
  "--color-error-50": ["#fef3f2", "#f0443824"],
  "--color-error-500": ["#f04438", null],
  "--color-error-600": ["#d92d20", null],
  "--color-error-700": ["#b42318", "#fda29b"],
  "--color-info-50": ["#eff8ff", "#2e90fa1f"],
  "--color-info-500": ["#2e90fa", null],
  "--color-info-700": ["#175cd3", "#84caff"],
  "--card-shadow": ["0 1px 3px 0 #0f172a0f, 0 1px 2px -1px #0f172a0a", "none"],
  "--color-meter-track": ["#e2e8f0", "#1e293b"],
};

let env;

before(async () => {
  env = await startBrowser();
});

after(async () => {
  await env?.close();
});

const openPage = (path) => open(env, path);

describe("built page on the browser mock", () => {
  it("loads without console errors or policy violations, on the mock", async () => {
    const { page, problems, requests, response } = await openPage("/");
    try {
      assert.equal(response.headers()["content-security-policy"], CSP);
      // The log-in screen shows once the mock's first snapshot arrived.
      await page.getByRole("heading", { name: "Log in" }).waitFor({ timeout: 10_000 });
      await page.evaluate(() => document.fonts.ready);
      // Let the level timer and any late chunk run for a moment.
      await page.waitForTimeout(300);
      const violations = await page.evaluate(() => window.__violations);
      assert.deepEqual(violations, []);
      assert.deepEqual(problems, []);
      const scripts = requests.filter((r) => r.type === "script").map((r) => new URL(r.url).pathname);
      assert.ok(scripts.some((p) => /^\/assets\/mock-[\w-]{8}\.js$/.test(p)), `mock chunk not loaded: ${scripts}`);
      assert.ok(!scripts.some((p) => /\/assets\/(core|event)-/.test(p)), "shell modules loaded outside the shell");
      const html = await response.text();
      assert.match(html, /<html lang="en">/);
      assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, "inline script in the page");
      assert.doesNotMatch(html, /<style|\sstyle=/, "inline style in the page");
      assert.equal(await page.title(), "Kestrun Broadcaster");
    } finally {
      await page.close();
    }
  });

  it("answers unknown paths with the page, policy included", async () => {
    for (const path of ["/favicon.ico", "/settings"]) {
      const { page, problems, response } = await openPage(path);
      try {
        assert.equal(response.status(), 200, path);
        assert.match(response.headers()["content-type"], /^text\/html/, path);
        assert.equal(response.headers()["content-security-policy"], CSP, path);
        assert.equal(await page.title(), "Kestrun Broadcaster", path);
        await page.getByRole("heading", { name: "Log in" }).waitFor({ timeout: 10_000 });
        assert.deepEqual(problems, [], path);
      } finally {
        await page.close();
      }
    }
  });

  it("takes every font from its own origin or a data URI, and has Inter loaded", async () => {
    const { page, requests } = await openPage("/");
    try {
      await page.getByRole("heading", { name: "Log in" }).waitFor({ timeout: 10_000 });
      await page.evaluate(() => document.fonts.ready);
      const origin = new URL(env.server.url).origin;
      const fontRequests = requests.filter((r) => r.type === "font" || /\.woff2?(\?|$)/.test(r.url));
      assert.ok(fontRequests.length > 0, "no font was requested");
      for (const r of fontRequests) {
        assert.ok(r.url.startsWith("data:") || new URL(r.url).origin === origin, `foreign font: ${r.url}`);
      }
      // Every declared source, requested or not, must be local as well.
      const sources = await page.evaluate(() => {
        const out = [];
        for (const sheet of document.styleSheets) {
          for (const rule of sheet.cssRules) {
            if (rule instanceof CSSFontFaceRule) {
              const src = rule.style.getPropertyValue("src");
              for (const m of src.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)) out.push(m[1]);
            }
          }
        }
        return out;
      });
      assert.ok(sources.length > 0, "no @font-face sources found");
      for (const src of sources) {
        const ok = src.startsWith("data:") || new URL(src, env.server.url).origin === origin;
        assert.ok(ok, `foreign font source: ${src}`);
      }
      assert.ok(sources.some((s) => s.startsWith("data:font/")), "no subset inlined as a data URI");
      const inter = await page.evaluate(() => ({
        check: document.fonts.check('16px "Inter Variable"'),
        loaded: [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Inter Variable" && f.status === "loaded"),
        body: getComputedStyle(document.body).fontFamily,
      }));
      assert.equal(inter.check, true);
      assert.equal(inter.loaded, true, "no Inter Variable face was loaded");
      assert.match(inter.body, /^"?Inter Variable"?,/);
    } finally {
      await page.close();
    }
  });

  it("switches every dark-column token with the class dark, and only those", async () => {
    const { page } = await openPage("/");
    try {
      await page.getByRole("heading", { name: "Log in" }).waitFor({ timeout: 10_000 });
      const read = () =>
        page.evaluate((names) => {
          const style = getComputedStyle(document.documentElement);
          return Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()]));
        }, Object.keys(TOKENS));
      const norm = (v) => v.toLowerCase().replace(/\s+/g, " ");
      const light = await read();
      const scheme = () => page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
      await page.evaluate(() => (document.documentElement.style.colorScheme = ""));
      assert.equal(await scheme(), "light");
      // Only the class decides here: the theme code's inline colour scheme is left out.
      await page.evaluate(() => {
        document.documentElement.style.colorScheme = "";
        document.documentElement.classList.add("dark");
      });
      const dark = await read();
      assert.equal(await scheme(), "dark");
      for (const [name, [lightValue, darkValue]] of Object.entries(TOKENS)) {
        assert.equal(norm(light[name]), norm(lightValue), `${name} light`);
        assert.equal(norm(dark[name]), norm(darkValue ?? lightValue), `${name} dark`);
      }
      // The page background follows the token.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(10, 15, 28)");
      // So do the utilities: a surface, a text colour and a border colour.
      const probe = () =>
        page.evaluate(() => {
          const el = document.createElement("div");
          el.className = "bg-surface-1 text-fg-0 border border-border-1";
          document.body.append(el);
          const cs = getComputedStyle(el);
          const out = [cs.backgroundColor, cs.color, cs.borderTopColor];
          el.remove();
          return out;
        });
      assert.deepEqual(await probe(), ["rgb(15, 23, 42)", "rgb(248, 250, 252)", "rgb(30, 41, 59)"]);
      await page.evaluate(() => document.documentElement.classList.remove("dark"));
      assert.deepEqual(await probe(), ["rgb(255, 255, 255)", "rgb(15, 23, 42)", "rgb(226, 232, 240)"]);
    } finally {
      await page.close();
    }
  });

  it("keeps a steady on-air dot for reduced motion and text unselectable outside fields", async () => {
    const { page } = await openPage("/");
    try {
      await page.getByRole("heading", { name: "Log in" }).waitFor({ timeout: 10_000 });
      const probe = () =>
        page.evaluate(() => {
          const dot = document.createElement("span");
          dot.className = "onair-dot";
          // The page moves the ring through two properties of the dot.
          dot.style.setProperty("--pulse-scale", "1.2");
          dot.style.setProperty("--pulse-opacity", "0.5");
          const sel = document.createElement("span");
          sel.className = "selectable";
          document.body.append(dot, sel);
          // The ring around the dot is its ::before.
          const ring = getComputedStyle(dot, "::before");
          const out = {
            ring: ring.display === "none" ? "none" : `${ring.transform} ${ring.opacity}`,
            body: getComputedStyle(document.body).userSelect,
            selectable: getComputedStyle(sel).userSelect,
          };
          dot.remove();
          sel.remove();
          return out;
        });
      await page.emulateMedia({ reducedMotion: "no-preference" });
      const moving = await probe();
      assert.equal(moving.ring, "matrix(1.2, 0, 0, 1.2, 0, 0) 0.5");
      assert.equal(moving.body, "none");
      assert.equal(moving.selectable, "text");
      await page.emulateMedia({ reducedMotion: "reduce" });
      assert.equal((await probe()).ring, "none");
    } finally {
      await page.close();
    }
  });
});
