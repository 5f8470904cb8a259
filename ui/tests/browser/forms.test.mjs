// What a user meets in the forms at the window's size: a refused field is
// brought into view with the focus, the drop-down lists look editable, the
// server rows keep their badges in place, every screen starts at its top and
// refused log-in fields look refused.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SCREENS, WINDOW, openPage, screenshot, startBrowser } from "./helpers.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

let opened = [];
afterEach(async () => {
  for (const page of opened) {
    if (!page.isClosed()) {
      await page.evaluate(() => localStorage.clear()).catch(() => undefined);
      await page.close();
    }
  }
  opened = [];
});
async function open(path, options) {
  const result = await openPage(env, path, { viewport: WINDOW, ...options });
  opened.push(result.page);
  return result;
}

/** Waits until the element has the focus and sits wholly inside the visible part of the scrolling area. */
async function waitFocusedInView(locator) {
  await locator.evaluate(
    (el) =>
      new Promise((done, fail) => {
        const main = document.querySelector("main");
        const deadline = Date.now() + 5000;
        const look = () => {
          const box = el.getBoundingClientRect();
          const area = main.getBoundingClientRect();
          if (document.activeElement === el && box.top >= area.top && box.bottom <= area.bottom) return done();
          if (Date.now() > deadline) {
            return fail(new Error(`focus ${document.activeElement?.id}, box ${box.top}..${box.bottom}, area ${area.top}..${area.bottom}`));
          }
          requestAnimationFrame(look);
        };
        look();
      }),
  );
}

/** Whether the element lies wholly inside the visible part of the scrolling area. */
function inView(locator) {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const area = document.querySelector("main").getBoundingClientRect();
    return box.top >= area.top && box.bottom <= area.bottom;
  });
}

const mainScrollTop = (page) => page.evaluate(() => document.querySelector("main").scrollTop);

// The page may still be growing when asked (a list that fills in after the
// first paint), so the scroll is asked again until it holds.
async function scrollMainTo(page, y) {
  await page.waitForFunction((top) => {
    const main = document.querySelector("main");
    if (!main) return false;
    main.scrollTo(0, top);
    return main.scrollTop > 40;
  }, y);
}

describe("profile editor", () => {
  it("takes the user to the first refused field on Save, at the window's size", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    const host = page.getByLabel("Server address");
    await host.waitFor();
    const save = page.getByRole("button", { name: "Save" });
    // Save sits below the fold: the user scrolls down to reach it.
    await save.scrollIntoViewIfNeeded();
    assert.equal(await inView(host), false, "the host field starts out of view once Save is reached");
    await save.click();
    // The host and the mount are both missing: the host comes first.
    await waitFocusedInView(host);
    assert.equal(await host.getAttribute("aria-invalid"), "true");
    const hostError = page.locator(`[id="${await host.getAttribute("id")}-error"]`);
    assert.equal(await hostError.textContent(), "Required.");
    assert.equal(await inView(hostError), true, "the host's error shows with it");
    assert.equal(await page.getByLabel("Mount point").getAttribute("aria-invalid"), "true");
    await page.screenshot({ path: join(SCREENS, "editor-invalid-field.png") });
    assert.deepEqual(problems, []);
  });

  it("takes the user to a refused port on Test connection, and tests nothing", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Server address").fill("radio.example");
    await page.getByLabel("Mount point").fill("/live");
    const port = page.getByLabel("Port");
    await port.fill("");
    const test = page.getByRole("button", { name: "Test connection" });
    await test.scrollIntoViewIfNeeded();
    assert.equal(await inView(port), false);
    await test.click();
    await waitFocusedInView(port);
    assert.equal(await page.getByText("A number between 1 and 65535.").count(), 1);
    assert.equal(await page.getByText(/^Connected/).count(), 0);
    assert.equal(await test.isEnabled(), true);
    assert.deepEqual(problems, []);
  });

  it("draws its drop-down lists like the editable fields, not like the read-only one, in both themes", async () => {
    for (const theme of ["light", "dark"]) {
      const { page } = await open(`/?scenario=standalone_empty&screen=servers&theme=${theme}`);
      await page.getByLabel("Server address").waitFor();
      const look = (label) =>
        page.getByLabel(label, { exact: true }).evaluate((el) => {
          const s = getComputedStyle(el);
          return { background: s.backgroundColor, colour: s.color };
        });
      const host = await look("Server address");
      const format = await look("Format");
      assert.notDeepEqual(host, format, `${theme}: the read-only field has its own look`);
      for (const label of ["Server type", "Bitrate"]) {
        const select = await look(label);
        assert.deepEqual(select, host, `${theme}: ${label} looks like an editable field`);
        assert.notDeepEqual(select, format, `${theme}: ${label} does not look read-only`);
      }
    }
  });
});

describe("servers list", () => {
  it("puts the kind beside the name and the state at the right of each row", async () => {
    const { page, problems } = await open("/?scenario=standalone_partial&screen=servers");
    const rows = page.locator("main li");
    await rows.first().waitFor();
    const count = await rows.count();
    assert.equal(count, 3);
    const states = { "Icecast HD": "Connected", "Icecast mobile": "Mount busy", SHOUTcast: "Wrong password" };
    for (let i = 0; i < count; i++) {
      const row = rows.nth(i);
      const boxes = await row.evaluate((li) => {
        const box = (el) => {
          const r = el.getBoundingClientRect();
          return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, mid: (r.top + r.bottom) / 2 };
        };
        const name = li.querySelector("span.truncate");
        const pills = [...li.querySelectorAll("span.rounded-full.whitespace-nowrap")];
        const edit = [...li.querySelectorAll("button")].find((b) => b.textContent === "Edit");
        const address = li.querySelector("p.font-mono");
        return {
          name: { text: name.textContent, ...box(name) },
          pills: pills.map((p) => ({ text: p.textContent, ...box(p) })),
          edit: box(edit),
          address: box(address),
        };
      });
      const [kind, state] = boxes.pills;
      assert.ok(kind && state, `${boxes.name.text}: two badges`);
      assert.equal(state.text, states[boxes.name.text]);
      // The kind badge on the name's line, just after it.
      assert.ok(kind.left >= boxes.name.right, `${boxes.name.text}: kind after the name`);
      assert.ok(Math.abs(kind.mid - boxes.name.mid) < 4, `${boxes.name.text}: kind on the name's line`);
      assert.ok(kind.bottom <= boxes.address.top + 1, `${boxes.name.text}: kind above the address line`);
      // The state at the right, beside Edit, clear of the text column.
      assert.ok(state.left >= boxes.address.right, `${boxes.name.text}: state right of the texts`);
      assert.ok(state.right <= boxes.edit.left, `${boxes.name.text}: state before Edit`);
      assert.ok(Math.abs(state.mid - boxes.edit.mid) < 4, `${boxes.name.text}: state level with Edit`);
    }
    await screenshot(page, "servers-list");
    assert.deepEqual(problems, []);
  });
});

describe("screen changes", () => {
  it("starts every screen at its top", async () => {
    const { page, problems } = await open("/?scenario=standalone_partial");
    await page.getByRole("button", { name: "Settings" }).waitFor();
    await scrollMainTo(page, 570);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("heading", { name: "General" }).waitFor();
    assert.equal(await mainScrollTop(page), 0, "settings");
    await scrollMainTo(page, 400);
    await page.getByRole("button", { name: "Manage servers" }).click();
    await page.getByRole("button", { name: "Add a server" }).waitFor();
    assert.equal(await mainScrollTop(page), 0, "servers");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Settings" }).waitFor();
    assert.equal(await mainScrollTop(page), 0, "main");
    assert.deepEqual(problems, []);
  });

  it("opens the editor at its top from a scrolled list", async () => {
    const { page } = await open("/?scenario=standalone_partial&screen=servers", {
      // Low enough for the three rows to scroll.
      viewport: { width: 480, height: 320 },
    });
    await page.getByRole("button", { name: "Edit" }).first().waitFor();
    await scrollMainTo(page, 400);
    await page.getByRole("button", { name: "Edit" }).last().click();
    await page.getByText("Edit server").waitFor();
    assert.equal(await mainScrollTop(page), 0);
  });
});

describe("log-in", () => {
  it("marks refused credentials with the editor's invalid border", async () => {
    const { page, problems } = await open("/?scenario=logged_out");
    const user = page.getByLabel("Username");
    const password = page.getByLabel("Password", { exact: true });
    await user.fill("someone");
    await password.fill("wrong");
    const border = (locator) => locator.evaluate((el) => getComputedStyle(el).borderTopColor);
    const before = await border(password);
    await page.getByRole("button", { name: "Log in" }).click();
    await page.getByText("Wrong username or password.").waitFor();
    const invalid = await page.evaluate(() => {
      const probe = document.createElement("div");
      probe.style.borderTop = "1px solid var(--color-error-500)";
      document.body.append(probe);
      const colour = getComputedStyle(probe).borderTopColor;
      probe.remove();
      return colour;
    });
    assert.notEqual(before, invalid);
    for (const field of [user, password]) {
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      assert.equal(await border(field), invalid);
    }
    assert.deepEqual(problems, []);
  });
});
