// What a user meets in the forms at the window's size: a refused field is
// brought into view with the focus, the drop-down lists look editable, the
// server rows keep their badges in place, every screen starts at its top and
// refused log-in fields look refused. The fields are typed with real key
// presses, one at a time, as a person types them, and the keyboard focus is
// followed from button to button.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { SCREENS, WINDOW, openPage, screenshot, startBrowser } from "./helpers.mjs";

let env;
before(async () => {
  env = await startBrowser();
  // Pasting goes through the browser's own clipboard, as Ctrl+V does for a person.
  await env.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.url });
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

/** Waits until the element holds the keyboard focus; else fails naming what holds it. */
async function waitFocused(locator, label) {
  const page = locator.page();
  const handle = await locator.elementHandle();
  try {
    await page.waitForFunction((el) => document.activeElement === el, handle, { timeout: 10_000 });
  } catch {
    const holder = await page.evaluate(() => {
      const el = document.activeElement;
      return el ? `<${el.tagName.toLowerCase()}> ${el.id} "${(el.textContent ?? "").slice(0, 40)}"` : "nothing";
    });
    assert.fail(`${label}: the focus is on ${holder}`);
  }
}

/** Pastes the text where the focus is, the way Ctrl+V does. */
async function paste(page, text) {
  await page.evaluate((t) => navigator.clipboard.writeText(t), text);
  await page.keyboard.press("Control+V");
}

/** The editor's server fields as the user sees them. */
async function shownServer(page) {
  const kind = await page.getByLabel("Server type").inputValue();
  return {
    kind,
    host: await page.getByLabel("Server address").inputValue(),
    port: await page.getByLabel("Port").inputValue(),
    tls: await page.getByRole("switch", { name: "Encrypted connection (TLS)" }).isChecked(),
    mount: kind === "icecast" ? await page.getByLabel("Mount point").inputValue() : null,
    streamId: kind === "shoutcast2" ? await page.getByLabel("Stream ID").inputValue() : null,
  };
}

/** Replaces a field's text by typing, key by key. */
async function retype(page, locator, text) {
  await locator.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(text);
}

describe("server address typed by hand", () => {
  const ADDRESSES = [
    {
      text: "http://127.0.0.1:18005/walk",
      server: { kind: "icecast", host: "127.0.0.1", port: "18005", tls: false, mount: "/walk", streamId: null },
    },
    {
      text: "https://stream.example.com:8443/live",
      server: { kind: "icecast", host: "stream.example.com", port: "8443", tls: true, mount: "/live", streamId: null },
    },
    {
      text: "http://127.0.0.1:8200/stream/2/",
      server: { kind: "shoutcast2", host: "127.0.0.1", port: "8200", tls: false, mount: null, streamId: "2" },
    },
  ];

  for (const { text, server } of ADDRESSES) {
    it(`reads ${text} typed key by key as the same server as pasted`, async () => {
      const typed = await open("/?scenario=standalone_empty&screen=servers");
      const host = typed.page.getByLabel("Server address");
      await host.click();
      await typed.page.keyboard.type(text);
      assert.equal(await host.inputValue(), text, "the text stays as typed while it is typed");
      assert.equal(await typed.page.getByRole("alert").count(), 0, "no error for an address being typed");
      await typed.page.keyboard.press("Tab");
      assert.deepEqual(await shownServer(typed.page), server, "typed, once the field is left");

      const pasted = await open("/?scenario=standalone_empty&screen=servers");
      await pasted.page.getByLabel("Server address").click();
      await paste(pasted.page, text);
      // Read at once, without leaving the field.
      assert.deepEqual(await shownServer(pasted.page), server, "pasted");
      assert.deepEqual([...typed.problems, ...pasted.problems], []);
    });
  }

  it("saves host:port typed and sent with Enter, and keeps the saved server's row in focus", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Mount point").click();
    await page.keyboard.type("/live");
    await page.getByLabel("Server address").click();
    await page.keyboard.type("radio.example.com:8010");
    await page.keyboard.press("Enter");
    const edit = page.getByRole("button", { name: "Edit" });
    await edit.waitFor({ timeout: 10_000 });
    assert.match(await page.locator("main li").textContent(), /radio\.example\.com:8010\/live/);
    await waitFocused(edit, "after the save");
    assert.deepEqual(problems, []);
  });

  it("gives the port range of the chosen kind, and drops the error once the port fits the kind", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Server type").selectOption("shoutcast2");
    await page.getByLabel("Server address").click();
    await page.keyboard.type("radio.example");
    const port = page.getByLabel("Port");
    await retype(page, port, "65535");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByText("A number between 1 and 65534.").waitFor({ timeout: 10_000 });
    assert.equal(await port.getAttribute("aria-invalid"), "true");
    await page.getByLabel("Server type").selectOption("icecast");
    await page.getByText("A number between 1 and").waitFor({ state: "detached", timeout: 10_000 });
    assert.equal(await port.getAttribute("aria-invalid"), null);
    assert.deepEqual(problems, []);
  });
});

describe("digit fields typed by hand", () => {
  // The port's text, where the caret is, a key the field refuses, the key after it and the text it gives.
  const REFUSED = [
    { what: "a letter", text: "8000", caret: 1, refused: "x", next: "1", gives: "81000" },
    { what: "a leading zero", text: "8000", caret: 0, refused: "0", next: "9", gives: "98000" },
    { what: "a sixth digit", text: "18000", caret: 2, refused: "7", next: "Backspace", gives: "1000" },
  ];

  for (const { what, text, caret, refused, next, gives } of REFUSED) {
    it(`keeps the port and its caret on ${what}`, async () => {
      const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
      const port = page.getByLabel("Port");
      await retype(page, port, text);
      await page.keyboard.press("Home");
      for (let i = 0; i < caret; i++) await page.keyboard.press("ArrowRight");
      await page.keyboard.press(refused);
      assert.equal(await port.inputValue(), text);
      assert.deepEqual(
        await port.evaluate((el) => [el.selectionStart, el.selectionEnd]),
        [caret, caret],
        "the caret stays",
      );
      await page.keyboard.press(next);
      assert.equal(await port.inputValue(), gives);
      assert.deepEqual(problems, []);
    });
  }

  it("lets the stream ID be emptied and typed again, and saves an empty one as stream 1", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Server type").selectOption("shoutcast2");
    await page.getByLabel("Server address").click();
    await page.keyboard.type("radio.example");
    const sid = page.getByLabel("Stream ID");
    await retype(page, sid, "1");
    await page.keyboard.press("Backspace");
    assert.equal(await sid.inputValue(), "");
    await page.keyboard.type("3");
    assert.equal(await sid.inputValue(), "3");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Edit" }).waitFor({ timeout: 10_000 });
    assert.match(await page.locator("main li").textContent(), /radio\.example:8000 #1/);
    assert.deepEqual(problems, []);
  });
});

describe("keyboard focus", () => {
  it("gives the focus back to Test connection once the test is over", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Server address").click();
    await page.keyboard.type("radio.example");
    await page.getByLabel("Mount point").click();
    await page.keyboard.type("/live");
    const test = page.getByRole("button", { name: "Test connection" });
    await test.focus();
    await page.keyboard.press("Enter");
    await page.getByText(/^Connected/).waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Test connection" && !b.disabled));
    await waitFocused(test, "after Test connection");
    assert.deepEqual(problems, []);
  });

  it("hands the focus on from Set, Clear and 0 dB once they turn off", async () => {
    const { page, problems } = await open("/?scenario=standalone_standby");
    const field = page.getByLabel("Manual title");
    const set = page.getByRole("button", { name: "Set", exact: true });
    const clear = page.getByRole("button", { name: "Clear", exact: true }).first();
    await field.click();
    await page.keyboard.type("Live from the hall");
    await set.focus();
    await page.keyboard.press("Enter");
    await page.getByTitle("Live from the hall").waitFor();
    await waitFocused(field, "after Set");

    await clear.focus();
    await page.keyboard.press("Enter");
    await page.getByTitle("Live from the hall").waitFor({ state: "detached" });
    await waitFocused(field, "after Clear");

    const slider = page.getByLabel("Gain", { exact: true });
    const reset = page.getByRole("button", { name: "0 dB" });
    await slider.focus();
    await page.keyboard.press("ArrowRight");
    await reset.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector('input[type="range"].gain')?.value === "0");
    await waitFocused(slider, "after 0 dB");
    assert.equal(await reset.isDisabled(), true);
    assert.deepEqual(problems, []);
  });

  it("moves the focus into the editor on Edit and back to the edited row on Cancel", async () => {
    const { page, problems } = await open("/?scenario=standalone_partial&screen=servers");
    const second = page.getByRole("button", { name: "Edit" }).nth(1);
    await second.focus();
    await page.keyboard.press("Enter");
    await waitFocused(page.getByLabel("Server type"), "after Edit");
    await page.getByRole("button", { name: "Cancel" }).focus();
    await page.keyboard.press("Enter");
    await waitFocused(second, "after Cancel");
    assert.deepEqual(problems, []);
  });

  it("puts the focus on the chosen radio when the log-in asks for one, where Enter continues", async () => {
    const { page, problems } = await open("/?scenario=choose_radio");
    await page.getByLabel("Username").click();
    await page.keyboard.type("someone");
    await page.getByLabel("Password", { exact: true }).click();
    await page.keyboard.type("secret");
    await page.keyboard.press("Enter");
    const radios = page.getByRole("radio");
    await radios.first().waitFor();
    await waitFocused(radios.first(), "when the radio list shows");
    await page.keyboard.press("ArrowDown");
    assert.equal(await radios.nth(1).isChecked(), true);
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Go on air" }).waitFor({ timeout: 10_000 });
    assert.deepEqual(problems, []);
  });
});
