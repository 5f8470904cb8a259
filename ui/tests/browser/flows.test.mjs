// The start and main screens driven in the browser as a user would, on the
// mock's scenarios, with screenshots of each step.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { openPage, screenshot, startBrowser } from "./helpers.mjs";

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  await env?.close();
});


async function expectStatus(page, text, timeout = 10_000) {
  await page.locator('[role="status"][aria-live="polite"]', { hasText: text }).waitFor({ timeout });
}

describe("first run", () => {
  it("goes from the consent through the mode and the log-in to the air and back", async () => {
    const { page, problems } = await openPage(env, "/?scenario=first_run&usage=ask");
    try {
      await page.getByRole("heading", { name: "Help us improve Kestrun Broadcaster" }).waitFor();
      await screenshot(page, "flow-1-consent");
      await page.getByRole("button", { name: "Share usage statistics" }).click();

      await page.getByRole("heading", { name: "How will you use Kestrun Broadcaster?" }).waitFor();
      await screenshot(page, "flow-2-mode");
      await page.getByRole("button", { name: /A Kestrun radio/ }).click();

      await page.getByRole("heading", { name: "Log in" }).waitFor();
      const user = page.getByLabel("Username");
      const pass = page.getByLabel("Password", { exact: true });
      assert.equal(await user.evaluate((el) => el === document.activeElement), true, "username focused");
      await user.fill("ana");
      await pass.fill("wrong");
      await pass.press("Enter");
      await page.getByRole("alert").filter({ hasText: "Wrong username or password." }).waitFor();
      assert.equal(await user.getAttribute("aria-invalid"), "true");
      assert.equal(await pass.getAttribute("aria-invalid"), "true");
      await screenshot(page, "flow-3-login-error");

      await user.fill("multi");
      await pass.fill("secret");
      await page.getByRole("button", { name: "Log in" }).click();
      await page.getByRole("heading", { name: "Choose the radio" }).waitFor();
      const radios = page.getByRole("radio");
      assert.ok((await radios.count()) > 1, "several radios offered");
      assert.equal(await radios.first().isChecked(), true, "the first radio is chosen");
      await screenshot(page, "flow-4-radios");
      const second = radios.nth(1);
      await second.check();
      const chosenName = (await second.locator("xpath=..").innerText()).split("\n")[0];
      await page.getByRole("button", { name: "Continue" }).click();

      await expectStatus(page, "Standby");
      await page.locator("header").getByText(chosenName).waitFor();
      await screenshot(page, "flow-5-standby");
      await page.getByRole("button", { name: "Go on air" }).click();
      await page.getByRole("button", { name: "Going on air…" }).waitFor();
      await expectStatus(page, "On air", 15_000);
      await screenshot(page, "flow-6-on-air");

      await page.getByRole("button", { name: "Stop", exact: true }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("Stop broadcasting from this computer?").waitFor();
      await screenshot(page, "flow-7-stop-confirm");
      await dialog.getByRole("button", { name: "Stop broadcasting" }).click();
      await expectStatus(page, "Stopped on this computer");
      await page.getByRole("button", { name: "Go on air" }).waitFor();
      await screenshot(page, "flow-8-stopped");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});

describe("events and states", () => {
  it("opens the stop confirmation by itself on the tray's stop request", async () => {
    const { page, problems } = await openPage(env, "/?scenario=on_air&mockEvent=request-stop");
    try {
      await expectStatus(page, "On air");
      await page.getByRole("alertdialog").waitFor({ timeout: 5_000 });
      await screenshot(page, "event-request-stop");
      await page.getByRole("button", { name: "Cancel" }).click();
      assert.equal(await page.getByRole("alertdialog").count(), 0);
      await expectStatus(page, "On air");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it("leaves the settings for the main screen when the tray asks to stop", async () => {
    const { page, problems } = await openPage(env, "/?scenario=on_air&mockEvent=request-stop&screen=settings");
    try {
      await page.getByRole("button", { name: "Back" }).waitFor();
      const dialog = page.getByRole("alertdialog");
      await dialog.waitFor({ timeout: 5_000 });
      assert.match(await dialog.innerText(), /Stop broadcasting from this computer\?/);
      assert.equal(await page.getByRole("button", { name: "Back" }).count(), 0, "main screen shown");
      await screenshot(page, "event-request-stop-from-settings");
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  it("shows the start failure with the log folder", async () => {
    const { page } = await openPage(env, "/?scenario=core_error");
    try {
      const banner = page.getByRole("alert");
      await banner.getByText("The audio engine did not start", { exact: true }).waitFor();
      await banner.getByText("/logs", { exact: false }).waitFor();
      assert.match(await banner.innerText(), /permission denied: config\.json/);
      await screenshot(page, "state-core-error");
    } finally {
      await page.close();
    }
  });

  it("keeps going on air disabled with the blocker's sentence", async () => {
    const { page } = await openPage(env, "/?scenario=blocked_no_config");
    try {
      const button = page.getByRole("button", { name: "Go on air" });
      await button.waitFor();
      assert.equal(await button.isDisabled(), true);
      const describedBy = await button.getAttribute("aria-describedby");
      const sentence = await page.locator(`[id="${describedBy}"]`).innerText();
      assert.match(sentence, /Kestrun/);
      await screenshot(page, "state-blocked-no-config");
    } finally {
      await page.close();
    }
  });

  it("shows a pending channel change, from the URL or from picking it", async () => {
    for (const [path, pick] of [
      ["/?scenario=stopped_locally&switching=plus", false],
      ["/?scenario=stopped_locally", true],
    ]) {
      const { page, problems } = await openPage(env, path);
      try {
        const select = page.getByLabel("This computer sends to");
        await select.waitFor();
        if (pick) {
          const plus = await select.locator("option", { hasNotText: /^—$/ }).nth(1).getAttribute("value");
          await select.selectOption(plus);
        }
        await page.getByText(/^Switching to .+… Going on air waits until Kestrun confirms it\.$/).waitFor();
        await screenshot(page, `state-switching-${pick ? "picked" : "url"}`);
        assert.deepEqual(problems, [], path);
      } finally {
        await page.close();
      }
    }
  });
});
