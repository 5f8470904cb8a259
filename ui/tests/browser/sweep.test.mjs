// The screens in other languages and the dark theme, and a sweep of the
// main panel's situations at the window's opening and smallest sizes.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "vite";
import { MIN_WINDOW, WINDOW, assertNoSidewaysScroll, openPage, screenshot, startBrowser } from "./helpers.mjs";

let env;
let tables;
before(async () => {
  env = await startBrowser();
  // The text tables straight from the sources, so the check knows every text.
  const vite = await createServer({ server: { middlewareMode: true }, appType: "custom", logLevel: "silent" });
  try {
    const mod = await vite.ssrLoadModule("/src/i18n/tables/index.ts");
    tables = mod.TABLES;
  } finally {
    await vite.close();
  }
});
after(async () => {
  await env?.close();
});

/** Every visible text of the page: leaf elements' texts and the labels a user meets. */
function visibleTexts(page) {
  return page.evaluate(() => {
    const out = new Set();
    for (const el of document.body.querySelectorAll("*")) {
      if (el.closest("[hidden]") || getComputedStyle(el).display === "none") continue;
      for (const node of el.childNodes) {
        if (node.nodeType === Node.TEXT_NODE && node.textContent.trim() !== "") out.add(node.textContent.trim());
      }
      for (const attr of ["title", "aria-label", "placeholder"]) {
        const v = el.getAttribute(attr);
        if (v && v.trim() !== "") out.add(v.trim());
      }
    }
    return [...out];
  });
}

/** Texts shown in English (or as raw keys) although the language has its own. */
function foreignTexts(texts, lang) {
  const en = tables.en;
  const own = tables[lang];
  const english = new Set(
    Object.keys(en)
      .filter((k) => own[k] !== en[k] && !/\{/.test(en[k]))
      .map((k) => en[k]),
  );
  const keys = new Set(Object.keys(en));
  return texts.filter((text) => english.has(text) || keys.has(text));
}

const LANG_PAGES = [
  ["consent", "/?scenario=first_run&usage=ask"],
  ["mode", "/?scenario=first_run"],
  ["login", "/?scenario=logged_out"],
  ["panel", "/?scenario=on_air"],
  ["standalone", "/?scenario=standalone_partial"],
  ["settings", "/?screen=settings&scenario=standalone_standby&cloud=linking"],
  ["servers", "/?screen=servers&scenario=standalone_partial"],
  ["editor", "/?screen=servers&scenario=standalone_empty"],
];

describe("languages and theme", () => {
  for (const lang of ["ca", "es"]) {
    for (const [name, path] of LANG_PAGES) {
      it(`${name} speaks only ${lang}`, async () => {
        const { page, problems } = await openPage(env, `${path}&lang=${lang}`);
        try {
          await page.locator("main > *").first().waitFor();
          await page.waitForFunction(() => !document.querySelector('main [role="status"]:only-child'));
          await page.waitForTimeout(300);
          assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
          const texts = await visibleTexts(page);
          assert.deepEqual(foreignTexts(texts, lang), [], `${name} in ${lang}`);
          await screenshot(page, `lang-${lang}-${name}`);
          assert.deepEqual(problems, []);
        } finally {
          await page.close();
        }
      });
    }
  }

  it("has the first screens and the panel in the dark theme", async () => {
    for (const [name, path] of LANG_PAGES) {
      const { page } = await openPage(env, `${path}&theme=dark`);
      try {
        await page.locator("main > *").first().waitFor();
        await page.waitForTimeout(300);
        const look = await page.evaluate(() => ({
          dark: document.documentElement.classList.contains("dark"),
          header: getComputedStyle(document.querySelector("header")).backgroundColor,
        }));
        assert.deepEqual(look, { dark: true, header: "rgb(15, 23, 42)" }, name);
        await screenshot(page, `dark-${name}`);
      } finally {
        await page.close();
      }
    }
  });

  it("follows the desktop's colour scheme while the page runs with the system theme", async () => {
    const { page } = await openPage(env, "/?theme=system");
    try {
      await page.emulateMedia({ colorScheme: "light" });
      await page.getByRole("heading", { name: "Log in" }).waitFor();
      const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
      assert.equal(await dark(), false);
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      await page.emulateMedia({ colorScheme: "light" });
      await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
    } finally {
      await page.close();
    }
  });
});

const SWEEP = [
  "on_air",
  "revoked",
  "backend_unreachable",
  "unsupported_streams",
  "sink_errors",
  "warnings",
  "transition_take",
  "transition_release",
  "input_lost",
  "app_not_running",
];

describe("screenshot sweep", () => {
  for (const [label, viewport] of [
    ["480x720", WINDOW],
    ["400x520", MIN_WINDOW],
  ]) {
    it(`keeps every situation inside the window at ${label}`, async () => {
      for (const scenario of SWEEP) {
        const { page, problems } = await openPage(env, `/?scenario=${scenario}`, { viewport });
        try {
          await page.locator('[role="status"][aria-live="polite"]').waitFor();
          await page.waitForTimeout(400);
          await assertNoSidewaysScroll(page, `${scenario} at ${label}`);
          await screenshot(page, `sweep-${label}-${scenario}`);
          assert.deepEqual(problems, [], scenario);
        } finally {
          await page.close();
        }
      }
    });
  }
});

const SCREENS = [
  ["settings", "/?screen=settings&scenario=standalone_standby", "Kestrun account"],
  ["settings-radio", "/?screen=settings&scenario=on_air", "This computer"],
  ["settings-linking", "/?screen=settings&scenario=standalone_standby&cloud=linking", "R3WT-H8NB"],
  ["settings-linked", "/?screen=settings&scenario=standalone_standby&cloud=linked", "Unlink"],
  ["servers", "/?screen=servers&scenario=standalone_on_air", "Icecast HD"],
  ["editor", "/?screen=servers&scenario=standalone_empty", "Add a server"],
  ["standalone-partial", "/?scenario=standalone_partial", "Servers"],
  ["standalone-connecting", "/?scenario=standalone_connecting", "Servers"],
  ["release", "/?scenario=standalone_standby&release=0.5.0", "Download"],
  ["update", "/?scenario=update_available", "Install now"],
];

describe("screenshot sweep of the other screens", () => {
  for (const [label, viewport] of [
    ["480x720", WINDOW],
    ["400x520", MIN_WINDOW],
  ]) {
    it(`keeps every screen inside the window at ${label}`, async () => {
      for (const [name, path, marker] of SCREENS) {
        const { page, problems } = await openPage(env, path, { viewport });
        try {
          await page.getByText(marker, { exact: true }).first().waitFor();
          await page.waitForTimeout(400);
          await assertNoSidewaysScroll(page, `${name} at ${label}`);
          await screenshot(page, `sweep-${label}-${name}`);
          assert.deepEqual(problems, [], name);
        } finally {
          await page.close();
        }
      }
    });
  }
});
