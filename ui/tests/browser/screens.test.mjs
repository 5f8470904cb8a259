// The servers, settings and account screens and the release notices, driven
// in the browser on the mock's scenarios, with screenshots of each step.
import { after, afterEach, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot, startBrowser } from "./helpers.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});

// The context is shared: a language, theme or put-off chosen in one test must not leak into the next.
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
  const result = await openPage(env, path, options);
  opened.push(result.page);
  return result;
}

const statusIs = (page, text, timeout = 10_000) =>
  page.locator('[role="status"][aria-live="polite"]', { hasText: text }).waitFor({ timeout });

describe("own servers", () => {
  it("adds a server from a pasted address, tests it, saves it and goes on air", async () => {
    const { page, problems } = await open("/?scenario=standalone_empty");
    await statusIs(page, "Off air");
    await page.getByRole("button", { name: "Add a server" }).click();
    await page.getByText("Add a server", { exact: true }).first().waitFor();
    const host = page.getByLabel("Server address");
    await host.fill("https://host:8443/live");
    assert.equal(await host.inputValue(), "host");
    assert.equal(await page.getByLabel("Port").inputValue(), "8443");
    assert.equal(await page.getByLabel("Mount point").inputValue(), "/live");
    assert.equal(await page.getByRole("switch", { name: "Encrypted connection (TLS)" }).isChecked(), true);
    await page.getByRole("button", { name: "Test connection" }).click();
    await page.getByText("Connected: the server accepted this computer as a source.").waitFor();
    await screenshot(page, "servers-1-tested");
    await page.getByRole("button", { name: "Save" }).click();
    await page.getByRole("button", { name: "Edit" }).waitFor();
    await screenshot(page, "servers-2-list");
    await page.getByRole("button", { name: "Back" }).click();
    await page.getByRole("button", { name: "Go on air" }).click();
    await statusIs(page, "Trying to connect");
    await screenshot(page, "servers-3-connecting");
    await statusIs(page, "On air");
    await screenshot(page, "servers-4-on-air");
    assert.deepEqual(problems, []);
  });

  it("diagnoses an Icecast profile on a SHOUTcast port", async () => {
    const { page } = await open("/?scenario=standalone_empty&screen=servers");
    await page.getByLabel("Server address").fill("radio.example");
    await page.getByLabel("Port").fill("8200");
    await page.getByLabel("Mount point").fill("/live");
    await page.getByRole("button", { name: "Test connection" }).click();
    const alert = page.getByRole("alert").filter({ hasText: "Shoutcast" });
    await alert.waitFor();
    await screenshot(page, "servers-diagnosis");
  });

  it("shows the diagnosis boxes of troubled outputs on the panel", async () => {
    const { page } = await open("/?scenario=standalone_partial");
    await statusIs(page, "On air");
    await page.getByText("Wrong password", { exact: true }).first().waitFor();
    await page.getByText("mount in use by another source (HTTP 403 Forbidden)").waitFor();
    await screenshot(page, "servers-partial");
  });
});

describe("settings", () => {
  it("changes language and theme, asks before a mode switch and finds a newer release", async () => {
    const { page, problems } = await open("/?screen=settings&release=0.5.0");
    await page.getByRole("heading", { name: "General" }).waitFor();
    await page.getByLabel("Language").selectOption("ca");
    await page.getByLabel("Aparença").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ca");
    await page.getByText("Configuració", { exact: true }).first().waitFor();
    await page.getByLabel("Aparença").selectOption("dark");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await screenshot(page, "settings-1-ca-dark");
    await page.getByRole("button", { name: "Fes servir els meus servidors" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    await screenshot(page, "settings-2-mode-confirm");
    await dialog.getByRole("button").first().click();
    await dialog.waitFor({ state: "detached" });
    await page.locator("section", { hasText: /^Actualitzacions/ }).getByRole("button").click();
    await page.getByText("Kestrun Broadcaster 0.5.0 està disponible").waitFor();
    await screenshot(page, "settings-3-release");
    assert.deepEqual(problems, []);
  });

  it("shows the update banner when an update is announced", async () => {
    const { page } = await open("/?scenario=update_available");
    await page.getByText("Version 0.2.0 is available.").waitFor();
    await page.getByRole("button", { name: "Install now" }).waitFor();
    await screenshot(page, "update-banner");
  });
});

describe("account link", () => {
  it("links with a code and its countdown, then unlinks", async () => {
    const { page, problems } = await open("/?scenario=standalone_standby&screen=settings", {
      beforeLoad: (p) => p.clock.install(),
    });
    await page.getByRole("button", { name: "Link to an account" }).click();
    await page.getByText("R3WT-H8NB", { exact: true }).waitFor();
    await page.getByText("The code expires in 14 min.").waitFor();
    await screenshot(page, "account-1-code");
    await page.clock.runFor(8_500);
    await page.getByText(/^Linked to /).waitFor();
    await screenshot(page, "account-2-linked");
    await page.getByRole("button", { name: "Unlink" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Unlink" }).click();
    await page.getByRole("button", { name: "Link to an account" }).waitFor();
    assert.deepEqual(problems, []);
  });

  it("says so when the link is refused from the account", async () => {
    const { page } = await open("/?scenario=standalone_standby&screen=settings&cloud=denied", {
      beforeLoad: (p) => p.clock.install(),
    });
    await page.getByRole("button", { name: "Link to an account" }).click();
    await page.getByText("R3WT-H8NB", { exact: true }).waitFor();
    await page.clock.runFor(5_500);
    await page.getByText("The link was refused from the Kestrun account.").waitFor();
    await screenshot(page, "account-denied");
  });
});

describe("release notice", () => {
  it("shows the address when the browser cannot open it, and Later keeps it away after a reload", async () => {
    const { page } = await open("/?scenario=standalone_standby&release=0.5.0");
    const title = page.getByText("Kestrun Broadcaster 0.5.0 is available");
    await title.waitFor();
    await page.getByRole("button", { name: "Download" }).click();
    await page.getByText("Could not open the browser. The download page is:").waitFor();
    await page.getByText("https://kestrun.example/en/#download").waitFor();
    await screenshot(page, "release-1-failed");
    await page.getByRole("button", { name: "Later" }).click();
    await title.waitFor({ state: "detached" });
    await page.reload();
    await statusIs(page, "Off air");
    await page.waitForTimeout(500);
    assert.equal(await title.count(), 0);
  });
});
