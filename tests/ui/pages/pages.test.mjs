// The code-entry page, the banner and the preview in headless Chromium, with
// dev-stub.js standing in for the native bridge.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { AssetPipe, calls, emit, launchBrowser, newContext, openPage, Profile } from "./harness.mjs";

let browser;
let pipe;

before(async () => {
  pipe = new AssetPipe();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  pipe?.close();
});

const IDLE = { state: "idle", notice: null, locked_until: null, missing: { screen_recording: false, accessibility: false, full_disk_access: false } };

async function codePage(demo = "idle", options) {
  const context = await newContext(browser, pipe, options);
  const page = await openPage(context, "/index.html?demo=" + demo);
  await page.waitForFunction(() => document.querySelector("h1").textContent !== "");
  return { context, page };
}

const visibleSection = (page) =>
  page.evaluate(() => ["idle", "busy", "session"].filter((id) => !document.getElementById(id).hidden));

describe("code entry", () => {
  test("the field keeps nine digits in groups of three while typing and pasting", async () => {
    const { context, page } = await codePage();
    const field = page.locator("#code");
    await field.pressSequentially("123456789");
    assert.equal(await field.inputValue(), "123-456-789");

    for (const [typed, shown] of [
      ["12a3456", "123-456"],
      ["1234567890", "123-456-789"],
      ["abc", ""],
    ]) {
      await field.fill("");
      await field.pressSequentially(typed);
      assert.equal(await field.inputValue(), shown, typed);
    }
    // A paste longer than the field keeps all its digits: formatted whole, then limited.
    for (const pasted of ["123 456 7890", "123-456-789", "12345678901", " 123-456-789", "123 - 456 - 789",
      "Code: 123456789"]) {
      await field.fill("");
      await field.focus();
      await page.keyboard.insertText(pasted);
      assert.equal(await field.inputValue(), "123-456-789", pasted);
    }
    // Pasted after typed digits, the digits keep their order.
    await field.fill("");
    await field.pressSequentially("12");
    await page.keyboard.insertText(" - 345 - 6789 0");
    assert.equal(await field.inputValue(), "123-456-789");
    // A real paste from the clipboard takes the same path.
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.evaluate(() => navigator.clipboard.writeText("Code: 123 - 456 - 789"));
    await field.fill("");
    await field.focus();
    await page.keyboard.press("Control+V");
    assert.equal(await field.inputValue(), "123-456-789");
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test("a short code shows the format warning and sends nothing", async () => {
    const { context, page } = await codePage();
    await page.locator("#code").pressSequentially("12345");
    await page.locator("#connect").click();
    const notice = page.locator("#notice");
    assert.equal(await notice.textContent(), "הקוד הוא 9 ספרות, למשל 123-456-789.");
    assert.equal(await notice.getAttribute("class"), "notice warn");
    assert.deepEqual(await calls(page, "redeem"), []);
    assert.equal(await page.locator("#code").inputValue(), "123-45");
    await context.close();
  });

  test("a code goes to redeem as shown; the field empties when the call resolves", async () => {
    const { context, page } = await codePage();
    await page.locator("#code").pressSequentially("123456789");
    await page.keyboard.press("Enter");
    assert.deepEqual(await calls(page, "redeem"), [{ cmd: "redeem", args: { code: "123-456-789" } }]);
    await page.waitForFunction(() => document.getElementById("busy-text").textContent.startsWith("מתחברים"));
    assert.equal(await page.locator("#code").inputValue(), "");
    await context.close();
  });

  test("notices take the warning class by their key, not by the lock", async () => {
    const { context, page } = await codePage();
    const cases = [
      ["ended", "התמיכה הסתיימה.", "notice"],
      ["stopped", "השליטה הופסקה.", "notice"],
      ["code_invalid", "הקוד לא התקבל. בדקו אותו ונסו שוב.", "notice warn"],
      ["network", "אין חיבור לשרת. בדקו את החיבור לאינטרנט ונסו שוב.", "notice warn"],
      ["server", "תקלה בשרת. נסו שוב בעוד רגע.", "notice warn"],
      ["closed", "החיבור נסגר.", "notice warn"],
      ["connect_failed", "לא הצלחנו להתחבר. בקשו מהנציג קוד חדש.", "notice warn"],
      ["no_such_key", "no_such_key", "notice warn"],
      [null, "", "notice"],
    ];
    for (const [notice, text, cls] of cases) {
      await emit(page, { ...IDLE, notice });
      await page.waitForFunction((n) => document.getElementById("notice").textContent === n, text);
      assert.equal(await page.locator("#notice").getAttribute("class"), cls, String(notice));
      assert.deepEqual(await visibleSection(page), ["idle"]);
      assert.equal(await page.locator("#code").isEnabled(), true);
    }
    await context.close();
  });

  test("a lock disables the form, shows the time, and asks again once it has passed", async () => {
    const { context, page } = await codePage();
    const until = Math.floor(Date.now() / 1000) + 2;
    await emit(page, { ...IDLE, locked_until: until });
    const time = new Date(until * 1000).toLocaleTimeString("he-IL", { hour: "2-digit", minute: "2-digit", timeZone: "UTC" });
    await page.waitForFunction(() => document.getElementById("code").disabled);
    assert.equal(await page.locator("#notice").textContent(), `יותר מדי ניסיונות. אפשר לנסות שוב בשעה ${time}.`);
    assert.equal(await page.locator("#notice").getAttribute("class"), "notice");
    assert.equal(await page.locator("#connect").isDisabled(), true);
    const before = (await calls(page, "status")).length;
    // The stand-in answers the same lock, now in the past.
    await page.waitForFunction(() => !document.getElementById("code").disabled, null, { timeout: 5000 });
    assert.equal(await page.locator("#connect").isEnabled(), true);
    assert.ok((await calls(page, "status")).length > before);
    assert.equal(await page.locator("#notice").textContent(), "");
    await context.close();
  });

  test("rejections of redeem: locked, format, permissions, busy", async () => {
    const { context, page } = await codePage();
    const until = Math.floor(Date.now() / 1000) + 60;
    const rejectWith = (err) =>
      page.evaluate((e) => {
        const shell = window.__SHELL__;
        const real = shell.core.invoke;
        shell.core.invoke = (cmd, args) => (cmd === "redeem" ? Promise.reject(e) : real(cmd, args));
      }, err);
    const submit = async () => {
      await page.locator("#code").fill("");
      await page.locator("#code").pressSequentially("111222333");
      await page.locator("#form").evaluate((f) => f.requestSubmit());
    };

    await rejectWith({ error: "locked", until });
    await submit();
    await page.waitForFunction(() => document.getElementById("code").disabled);
    assert.match(await page.locator("#notice").textContent(), /^יותר מדי ניסיונות/);
    assert.equal(await page.locator("#notice").getAttribute("class"), "notice");
    assert.equal(await page.locator("#code").inputValue(), "111-222-333");

    await emit(page, IDLE);
    await page.waitForFunction(() => !document.getElementById("code").disabled);
    await rejectWith({ error: "format" });
    await submit();
    await page.waitForFunction(() => document.getElementById("notice").className === "notice warn");
    assert.equal(await page.locator("#notice").textContent(), "הקוד הוא 9 ספרות, למשל 123-456-789.");

    await rejectWith({ error: "permissions", missing: { screen_recording: true, accessibility: false, full_disk_access: true } });
    await submit();
    await page.waitForFunction(() => !document.getElementById("perms").hidden);
    const shown = await page.evaluate(() =>
      ["perms-required", "perm-screen", "perm-ax", "perm-fda"].map((id) => !document.getElementById(id).hidden),
    );
    assert.deepEqual(shown, [true, true, false, true]);
    assert.equal(await page.locator("#perm-fda").getAttribute("class"), "perm-fda separated");
    assert.equal(await page.locator("#notice").textContent(), "לפני שמתחילים צריך לאשר הרשאות.");

    await emit(page, IDLE);
    await page.waitForFunction(() => document.getElementById("perms").hidden);
    await rejectWith({ error: "busy" });
    await submit();
    await page.waitForTimeout(100);
    assert.equal(await page.locator("#notice").textContent(), "");
    assert.equal(await page.locator("#code").inputValue(), "111-222-333");
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test("busy and session states", async () => {
    const { context, page } = await codePage();
    const cases = [
      [{ state: "redeeming" }, "busy", "בודקים את הקוד…", false],
      [{ state: "connecting", staff_name: "" }, "busy", "מתחברים לנציג Vextora…", true],
      [{ state: "connecting" }, "busy", "מתחברים לנציג Vextora…", true],
      [{ state: "online", staff_name: "Noa" }, "busy", "מחוברים. ממתינים לנציג Noa…", true],
      [{ state: "in_session", admin_name: "Noa" }, "session", "Noa שולט/ת במחשב שלך", null],
    ];
    for (const [status, section, text, cancel] of cases) {
      await emit(page, status);
      const id = section === "busy" ? "busy-text" : "session-text";
      await page.waitForFunction(([i, x]) => document.getElementById(i).textContent === x, [id, text]);
      assert.deepEqual(await visibleSection(page), [section], JSON.stringify(status));
      if (cancel !== null) assert.equal(await page.locator("#cancel").isVisible(), cancel, JSON.stringify(status));
    }
    // An unknown state leaves the page as it was.
    await emit(page, { state: "later" });
    await page.waitForTimeout(50);
    assert.deepEqual(await visibleSection(page), ["session"]);

    await emit(page, { state: "online", staff_name: "Noa" });
    await page.locator("#cancel").click();
    await page.locator("#stop").waitFor({ state: "hidden" });
    assert.equal((await calls(page, "stop")).length, 1);
    await context.close();
  });

  test("the flavor badge shows anything but prod", async () => {
    for (const [flavor, shown] of [["local", true], ["prod", false]]) {
      const context = await newContext(browser, pipe);
      await context.addInitScript((f) => {
        // A bridge of our own: dev-stub.js then stays out of the way.
        window.__SHELL__ = {
          core: { invoke: (cmd) => Promise.resolve(cmd === "flavor" ? f : cmd === "status" ? null : null) },
          event: { listen: () => Promise.resolve(() => {}) },
        };
      }, flavor);
      const page = await openPage(context, "/index.html");
      await page.waitForTimeout(100);
      assert.equal(await page.locator("#flavor").isVisible(), shown, flavor);
      if (shown) assert.equal(await page.locator("#flavor").textContent(), flavor);
      await context.close();
    }
  });
});

describe("banner", () => {
  async function banner(options) {
    const context = await newContext(browser, pipe, options);
    const page = await openPage(context, "/banner.html?demo=in_session");
    await page.waitForFunction(() => document.getElementById("text").textContent !== "");
    return { context, page };
  }

  const collapsed = (page) => page.evaluate(() => [document.getElementById("bar").hidden, document.getElementById("show").hidden]);

  async function fold(page) {
    await page.locator("#hide").click();
    await page.locator("#show").waitFor();
  }

  test("names the staff member literally and runs under the page's CSP", async () => {
    const { context, page } = await banner();
    assert.equal(await page.locator("#text").textContent(), "דנה לוי מ-Vextora שולט/ת במחשב");
    await emit(page, { state: "in_session", admin_name: "$& {name} $1" });
    await page.waitForFunction(() => document.getElementById("text").textContent.startsWith("$&"));
    assert.equal(await page.locator("#text").textContent(), "$& {name} $1 מ-Vextora שולט/ת במחשב");
    // Other states are kept but not drawn.
    await emit(page, { state: "online", staff_name: "X" });
    await page.waitForTimeout(50);
    assert.match(await page.locator("#text").textContent(), /^\$& /);
    assert.equal(await page.locator("#hide").getAttribute("title"), "הסתרה");
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  test("a changed inline script does not run", async () => {
    const tamper = (path, asset) =>
      path === "/banner.html"
        ? { ...asset, body: Buffer.from(asset.body.toString().replace("DRAG_PX = 4", "DRAG_PX = 5")) }
        : asset;
    const context = await newContext(browser, pipe, { mutate: tamper });
    const page = await openPage(context, "/banner.html?demo=in_session");
    await page.waitForFunction(() => document.documentElement.lang !== "");
    await page.waitForTimeout(200);
    assert.equal(await page.locator("#text").textContent(), "");
    assert.equal(await page.locator("#hide").getAttribute("title"), null);
    assert.ok(page.errors.some((e) => /Content Security Policy/i.test(e)), page.errors.join("\n"));
    await context.close();
  });

  test("hide folds the bar into the tab; the answer styles the tab", async () => {
    for (const floating of [false, true]) {
      const { context, page } = await banner();
      if (floating) {
        await page.evaluate(() => {
          const real = window.__SHELL__.core.invoke;
          window.__SHELL__.core.invoke = (cmd, args) => (cmd === "collapse_banner" ? Promise.resolve(true) : real(cmd, args));
        });
      }
      await fold(page);
      assert.deepEqual(await collapsed(page), [true, false]);
      await page.waitForTimeout(50);
      assert.equal(await page.locator("#show").evaluate((el) => el.classList.contains("floating")), floating);
      if (!floating) assert.deepEqual((await calls(page, "collapse_banner")).map((c) => c.args), [{ collapsed: true }]);
      await context.close();
    }
  });

  test("the tab: short moves expand, 4 pixels start a drag and swallow the click", async () => {
    const { context, page } = await banner();
    // dx, dy of the move while pressed; true when it must start a drag.
    const cases = [
      [0, 0, false],
      [3, 0, false],
      [0, -3, false],
      [4, 0, true],
      [0, 4, true],
      [3, 3, true],
    ];
    for (const [dx, dy, drag] of cases) {
      await fold(page);
      const box = await page.locator("#show").boundingBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      const drags = (await calls(page, "drag_banner")).length;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx, y + dy);
      await page.mouse.up();
      await page.waitForTimeout(50);
      const label = `move ${dx},${dy}`;
      assert.equal((await calls(page, "drag_banner")).length - drags, drag ? 1 : 0, label);
      assert.deepEqual(await collapsed(page), drag ? [true, false] : [false, true], label);
      if (drag) {
        assert.equal(await page.locator("#show").evaluate((el) => el.classList.contains("floating")), true);
        // The next plain click expands again.
        await page.locator("#show").click();
        assert.deepEqual(await collapsed(page), [false, true], label);
      }
    }
    await context.close();
  });

  test("Enter and Space on the focused tab expand the bar", async () => {
    const { context, page } = await banner();
    for (const key of ["Enter", "Space"]) {
      await fold(page);
      await page.locator("#show").focus();
      await page.keyboard.press(key);
      await page.locator("#bar").waitFor();
      assert.deepEqual(await collapsed(page), [false, true], key);
    }
    await page.locator("#stop").click();
    assert.equal((await calls(page, "stop")).length, 1);
    await context.close();
  });
});

describe("language", () => {
  const pageLang = (page) => page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);

  test("first start is Hebrew and right to left on both pages; a bad stored value is ignored", async () => {
    for (const stored of [null, "fr"]) {
      const context = await newContext(browser, pipe);
      if (stored) await context.addInitScript((v) => localStorage.setItem("qrd-lang", v), stored);
      const main = await openPage(context, "/index.html");
      const bar = await openPage(context, "/banner.html");
      for (const page of [main, bar]) assert.deepEqual(await pageLang(page), ["he", "rtl"], String(stored));
      assert.equal(await main.locator("h1").textContent(), "תמיכה מרחוק");
      assert.equal(await main.locator("#lang").inputValue(), "he");
      assert.equal(await main.evaluate(() => localStorage.getItem("qrd-lang")), stored);
      // Mirrored: the language selector sits at the left edge in Hebrew.
      const header = await main.locator(".header").boundingBox();
      const select = await main.locator("#lang").boundingBox();
      assert.ok(select.x - header.x < 20, "selector at the start edge of a right-to-left header");
      await context.close();
    }
  });

  test("switching redraws at once, is stored, and the other window follows", async () => {
    const profile = new Profile();
    try {
      let context = await profile.open(pipe);
      const main = await openPage(context, "/index.html?demo=connecting");
      const bar = await openPage(context, "/banner.html?demo=in_session");
      await main.waitForFunction(() => document.getElementById("busy-text").textContent !== "");
      await main.evaluate(() => {
        window.langchanges = 0;
        document.addEventListener("langchange", () => window.langchanges++);
      });

      await main.selectOption("#lang", "he");
      assert.equal(await main.evaluate(() => window.langchanges), 0, "choosing the shown language changes nothing");

      await main.selectOption("#lang", "en");
      assert.deepEqual(await pageLang(main), ["en", "ltr"]);
      assert.equal(await main.locator("h1").textContent(), "Remote support");
      assert.equal(await main.locator("#busy-text").textContent(), "Connecting to דנה לוי…");
      assert.equal(await main.evaluate(() => localStorage.getItem("qrd-lang")), "en");
      assert.equal(await main.evaluate(() => window.langchanges), 1);

      await bar.waitForFunction(() => document.documentElement.lang === "en");
      assert.deepEqual(await pageLang(bar), ["en", "ltr"]);
      assert.equal(await bar.locator("#text").textContent(), "דנה לוי from Vextora is controlling this computer");
      assert.equal(await bar.locator("#hide").getAttribute("aria-label"), "Hide");
      assert.equal(await bar.locator("#stop").textContent(), "Stop control");
      await context.close();

      context = await profile.open(pipe);
      const again = await openPage(context, "/banner.html");
      assert.deepEqual(await pageLang(again), ["en", "ltr"], "the next start keeps English");
      await context.close();
    } finally {
      profile.remove();
    }
  });
});

describe("preview", () => {
  test("shows every state in both languages; screenshots kept", async () => {
    const out = join(process.env.QRD_BUILD_DIR || ".", "ui-artifacts");
    mkdirSync(out, { recursive: true });
    const context = await newContext(browser, pipe, { context: { viewport: { width: 1800, height: 900 } } });
    for (const lang of ["he", "en"]) {
      const page = await openPage(context, "/preview.html?lang=" + lang);
      await page.waitForFunction(() => document.querySelectorAll("iframe").length === 11);
      const frames = page.frames().filter((f) => f !== page.mainFrame());
      for (const f of frames) await f.waitForFunction(() => document.documentElement.lang !== "" && document.querySelector("[data-t]")?.textContent);
      for (const f of frames) assert.equal(await f.evaluate(() => document.documentElement.lang), lang);
      // The style element carries the nonce of its response.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(233, 235, 238)");
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(out, `preview-${lang}.png`), fullPage: true, animations: "disabled" });
      assert.deepEqual(page.errors, [], lang);
      await page.close();
    }
    await context.close();
  });
});

describe("animation at rest", () => {
  // The values that the page's own script gives prop of the first element
  // matching selector, over ms, as they are set.
  const steps = (page, selector, prop, ms) =>
    page.evaluate(
      ([sel, p, total]) =>
        new Promise((done) => {
          const el = document.querySelector(sel);
          const seen = [];
          const watch = new MutationObserver(() => seen.push(el.style[p]));
          watch.observe(el, { attributes: true, attributeFilter: ["style"] });
          setTimeout(() => {
            watch.disconnect();
            done(seen);
          }, total);
        }),
      [selector, prop, ms],
    );

  test("the dot pulses and the spinner turns in a few steps, with no animation per display frame", async () => {
    for (const [path, selector, prop] of [
      ["/index.html?demo=in_session", "#session .dot", "opacity"],
      ["/banner.html?demo=in_session", "#bar .dot", "opacity"],
      ["/index.html?demo=connecting", ".spinner", "transform"],
    ]) {
      const context = await newContext(browser, pipe);
      const page = await openPage(context, path);
      await page.locator(selector).waitFor();
      // Nothing the engine would step on every frame.
      assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0, path);
      const seen = await steps(page, selector, prop, 2000);
      // It moves, a few times a second: far fewer than the display's frames.
      assert.ok(seen.length >= 3 && seen.length <= 30, `${path}: ${prop} set ${seen.length} times: ${seen}`);
      if (prop === "opacity") {
        const values = seen.map(Number);
        assert.ok(Math.min(...values) <= 0.35 && Math.max(...values) >= 0.95, `${path}: ${values}`);
      }
      assert.deepEqual(page.errors, [], path);
      await context.close();
    }
  });

  test("a hidden page stops animating and starts again when shown", async () => {
    const context = await newContext(browser, pipe);
    const page = await openPage(context, "/banner.html?demo=in_session");
    await page.locator("#bar .dot").waitFor();
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
        document.dispatchEvent(new Event("visibilitychange"));
      }, hidden);
    await setHidden(true);
    assert.deepEqual(await steps(page, "#bar .dot", "opacity", 1000), []);
    await setHidden(false);
    assert.ok((await steps(page, "#bar .dot", "opacity", 1500)).length >= 2);
    await context.close();
  });
});
