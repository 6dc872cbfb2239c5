// What the page's browser tests share: the embedded page served over loopback by the program's
// own serving code (tolvane-page-test-server), Debian's chromium driven by playwright-core, a
// stand-in window.tolvane injected before the page loads that records every invocation and
// answers from fixtures, and a check that nothing broke the page's security policy.
import { spawn } from "node:child_process";
import { once } from "node:events";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

export async function startServer() {
  const exe = process.env.TOLVANE_PAGE_SERVER;
  assert.ok(exe, "TOLVANE_PAGE_SERVER names the loopback page server");
  const child = spawn(exe, [], { stdio: ["pipe", "pipe", "inherit"] });
  let text = "";
  while (!text.includes("\n")) {
    const [chunk] = await once(child.stdout, "data");
    text += chunk.toString();
  }
  return { url: text.trim(), stop: () => child.stdin.end() };
}

export async function startBrowser() {
  // playwright-core makes a fresh profile folder of its own for every launch.
  return chromium.launch({ executablePath: process.env.TOLVANE_CHROMIUM || "/usr/bin/chromium", headless: true, args: FLAGS });
}

// The stand-in bridge, run in the page before its scripts. The answers come in the address's
// fragment (so that one page can be reused from test to test) and map a command to {value},
// {error}, {defer: true} (settled later by the test) or {seq: [answers...]} (one per call, the
// last one repeated).
function installStub() {
  const answers = JSON.parse(decodeURIComponent(location.hash.slice(1)) || "{}");
  history.replaceState(null, "", location.pathname);
  const stub = { calls: [], answers, listeners: {}, pending: {}, violations: [] };
  window.__stub = stub;
  document.addEventListener("securitypolicyviolation", (e) => stub.violations.push(e.violatedDirective + " " + e.blockedURI));
  const settle = (a) => (a && "error" in a ? Promise.reject(a.error) : Promise.resolve(a ? a.value : null));
  window.tolvane = {
    invoke(name, args) {
      stub.calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      let a = stub.answers[name];
      if (a && a.seq) a = a.seq.length > 1 ? a.seq.shift() : a.seq[0];
      if (a && a.defer) {
        return new Promise((resolve, reject) => (stub.pending[name] = stub.pending[name] || []).push({ resolve, reject, args }));
      }
      return settle(a);
    },
    listen(event, handler) {
      (stub.listeners[event] = stub.listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
  stub.emit = (event, payload) => (stub.listeners[event] || []).forEach((h) => h({ event, payload }));
  stub.resolve = (name, value) => stub.pending[name].shift().resolve(value);
  stub.reject = (name, error) => stub.pending[name].shift().reject(error);
}

export function defaultAnswers(view) {
  return {
    default_device: { value: "poste-test" },
    get_view: { value: view },
    update_state: { value: { phase: "idle", version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null } },
    get_permissions: { value: { finder: true, notifications: true } },
    get_server_info: { value: serverInfo() },
  };
}

export function serverInfo(over = {}) {
  return { login: "alice", display_name: "Alice Martin", role: "user", version: "2.4.0", used_bytes: 1536, quota_bytes: 0, trash_bytes: 0, server: null, ...over };
}

// One page under test. `confirm` answers native confirmations (true: accept).
export class PageUnderTest {
  constructor(page, shared) {
    this.page = page;
    this.shared = shared;
    this.reset();
    page.on("console", (m) => { if (m.text().includes("Refused to")) this.problems.push("console: " + m.text()); });
    page.on("pageerror", (e) => this.problems.push("page error: " + e.message));
    page.on("dialog", async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      if (d.type() === "confirm" && !this.confirm) await d.dismiss();
      else await d.accept();
    });
  }
  reset() {
    this.clocked = false;
    this.dialogs = [];
    this.confirm = true;
    this.problems = [];
  }
  calls(name) {
    return this.page.evaluate((n) => window.__stub.calls.filter((c) => !n || c.name === n), name);
  }
  async names() {
    return (await this.calls()).map((c) => c.name);
  }
  answer(name, answer) {
    return this.page.evaluate(([n, a]) => { window.__stub.answers[n] = a; }, [name, answer]);
  }
  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__stub.emit(e, p), [event, payload]);
  }
  resolve(name, value) {
    return this.page.evaluate(([n, v]) => window.__stub.resolve(n, v), [name, value]);
  }
  reject(name, error) {
    return this.page.evaluate(([n, v]) => window.__stub.reject(n, v), [name, error]);
  }
  text(selector) {
    return this.page.locator(selector).textContent();
  }
  visible(selector) {
    return this.page.locator(selector).isVisible();
  }
  // Lets pending promises and timers of 0 ms run.
  async settle() {
    if (this.clocked) {
      await this.page.clock.runFor(5);
      await this.page.evaluate(() => Promise.resolve());
      return this.page.clock.runFor(5);
    }
    return this.page.evaluate(() => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0))));
  }
  async close() {
    const violations = await this.page.evaluate(() => window.__stub.violations).catch(() => []);
    if (!this.shared) await this.page.context().close();
    assert.deepEqual([...violations, ...this.problems], [], "no policy violation nor script error");
  }
}

// A suite's browser, server and page opener.
export function harness() {
  const h = { server: null, browser: null, shared: null, loads: 0 };
  const newPage = async (colorScheme, shared) => {
    const context = await h.browser.newContext({ colorScheme, viewport: { width: 560, height: 860 }, locale: "fr-FR", timezoneId: "Europe/Paris" });
    const page = await context.newPage();
    await page.addInitScript(installStub);
    return new PageUnderTest(page, shared);
  };
  h.before = async () => {
    [h.server, h.browser] = await Promise.all([startServer(), startBrowser()]);
  };
  h.after = async () => {
    await h.browser?.close();
    h.server?.stop();
  };
  // Opens the page with the fixtures. One light page is reused from test to test (a fresh
  // document each time); a test that installs the browser's clock or starts dark gets its own.
  h.open = async (view, { answers = {}, colorScheme = "light", clock = null, wait = true } = {}) => {
    let t;
    if (clock === null && colorScheme === "light") {
      h.shared = h.shared || (await newPage("light", true));
      t = h.shared;
      t.reset();
      await t.page.emulateMedia({ colorScheme: "light" });
    } else {
      t = await newPage(colorScheme, false);
      // The clock runs from a little before `clock` while the page loads, then stops at it.
      if (clock !== null) await t.page.clock.install({ time: clock - 20000 });
      t.clocked = clock !== null;
    }
    const fixtures = encodeURIComponent(JSON.stringify({ ...defaultAnswers(view), ...answers }));
    h.loads += 1;
    await t.page.goto(`${h.server.url}/index.html?load=${h.loads}#${fixtures}`);
    if (clock !== null) await t.page.clock.pauseAt(clock);
    if (wait) await t.settle();
    return t;
  };
  return h;
}
