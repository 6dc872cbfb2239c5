// The settings page inside the real program (QtWebEngine), reached from outside through the
// DevTools endpoint that QTWEBENGINE_REMOTE_DEBUGGING opens (tests only).
//   node in_program.mjs check URL         the page under its meta policy, the nonce, the bridge
//   node in_program.mjs shots URL PREFIX  screenshots: signed out as the program answers, signed in
//                                         with two folders drawn by the page from a fixture
// Exits non-zero with a message on the first failed check.
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { view, signedOut, snapshot, folder } from "../fixtures.mjs";

const [mode, endpoint, prefix] = process.argv.slice(2);
const PAGE = "tolvane-app://localhost/index.html";

async function connect() {
  const end = Date.now() + 30000;
  for (;;) {
    try {
      return await chromium.connectOverCDP(endpoint, { noDefaults: true });
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 300));
    }
  }
}

async function findPage(browser) {
  const end = Date.now() + 30000;
  for (;;) {
    for (const context of browser.contexts()) {
      for (const page of context.pages()) if (page.url().startsWith(PAGE)) return page;
    }
    if (Date.now() > end) throw new Error("no page at " + PAGE);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const readPolicy = (page) => page.evaluate(() => {
  const meta = document.head.firstElementChild;
  return {
    tag: meta.tagName, equiv: meta.httpEquiv, policy: meta.content, nonce: document.querySelector("style").nonce,
    background: getComputedStyle(document.body).backgroundColor, logo: !!document.querySelector("#logo svg"),
    bridge: typeof window.tolvane === "object" && window.tolvane !== null, version: document.getElementById("version").textContent,
  };
});

async function reload(page) {
  await page.evaluate(() => location.reload());
  await page.waitForFunction(() => document.readyState === "complete" && !!document.querySelector("#logo svg"), null, { polling: 100, timeout: 15000 });
}

async function check(page) {
  const refused = [];
  page.on("console", (m) => { if (m.text().includes("Refused to")) refused.push(m.text()); });
  const first = await readPolicy(page);
  assert.equal(first.tag, "META");
  assert.equal(first.equiv, "Content-Security-Policy");
  const m = first.policy.match(/^default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-([^']+)'; script-src 'self' 'sha256-[^']+' 'sha256-[^']+'$/);
  assert.ok(m, first.policy);
  assert.equal(m[1], first.nonce, "the policy's nonce is the style element's");
  assert.ok(first.logo, "both scripts ran under the policy");
  await reload(page);
  const second = await readPolicy(page);
  assert.notEqual(second.nonce, first.nonce, "a fresh nonce at each load");
  assert.ok(second.policy.includes("'nonce-" + second.nonce + "'"));
  assert.ok(second.logo);
  // The style sheet applied: the page's own background, light or dark.
  assert.ok(["rgb(245, 247, 251)", "rgb(17, 21, 28)"].includes(second.background), second.background);
  const violations = await page.evaluate(() => new Promise((resolve) => {
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
    setTimeout(() => resolve(seen), 500);
  }));
  assert.deepEqual([...refused, ...violations], []);
  if (second.bridge) {
    // The bridge answered the start-up: get_view drew the page.
    await page.waitForFunction(() => document.getElementById("version").textContent === "v0.1.25", null, { polling: 100, timeout: 15000 });
    const drawn = await page.evaluate(() => [!document.getElementById("login-view").classList.contains("hidden"), !document.getElementById("main-view").classList.contains("hidden")]);
    assert.ok(drawn[0] || drawn[1], "a view was drawn");
    console.log("bridge: get_view answered");
  } else {
    console.log("bridge: absent");
  }
  console.log("nonces", first.nonce, second.nonce);
}

async function shots(page) {
  const now = Math.floor(Date.now() / 1000);
  const two = view({
    server: "http://127.0.0.1:8080", login: "demo", device_name: "poste-demo",
    local: "/home/demo/Tolvane",
    folders: [folder({ id: "a", local: "/home/demo/Tolvane", remote: "", state: "up_to_date" }), folder({ id: "b", local: "/home/demo/Photos", remote: "Photos", state: "syncing", pending: 12 })],
    snapshot: snapshot({ state: "syncing", last_sync_ok_at: now - 300, recent: [{ ts: now - 30, kind: "up", path: "Photos/vacances/plage.jpg" }, { ts: now - 400, kind: "down", path: "Documents/rapport annuel 2025.pdf" }, { ts: now - 4000, kind: "del_remote", path: "brouillon.txt" }] }),
    suggested: "/home/demo/Tolvane",
  });
  const info = { login: "demo", display_name: "Compte de démonstration", role: "user", version: "2.4.0", used_bytes: 3.2 * 1024 ** 3, quota_bytes: 10 * 1024 ** 3, trash_bytes: 12 * 1024 ** 2, server: null };
  const base = {
    default_device: { value: "poste-demo" }, get_permissions: { value: { finder: true, notifications: true } }, get_server_info: { value: info },
    update_state: { value: { phase: "idle", version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null } },
  };
  const session = await page.context().newCDPSession(page);
  for (const [name, v] of [["signed-out", null], ["two-folders", two]]) {
    for (const scheme of ["light", "dark"]) {
      await session.send("Emulation.setEmulatedMedia", { features: [{ name: "prefers-color-scheme", value: scheme }] });
      await reload(page);
      // The signed-out page is the program's own (its bridge answers); the signed-in one is drawn
      // by the page's own render from the fixture, with the account answered by a stand-in.
      await page.waitForFunction(() => document.getElementById("version").textContent !== "", null, { polling: 100, timeout: 15000 });
      if (v) {
        await page.evaluate(([view, answers]) => {
          const real = window.tolvane.invoke.bind(window.tolvane);
          const stand = (name, args) => (name in answers ? Promise.resolve(answers[name].value) : real(name, args));
          try { window.tolvane.invoke = stand; } catch (e) { /* a frozen bridge: the account stays empty */ }
          render(view);
          refreshPerms();
          refreshServer();
        }, [{ ...v, theme: scheme }, base]);
      }
      await new Promise((r) => setTimeout(r, 500));
      const file = `${prefix}-${name}-${scheme}.png`;
      await page.screenshot({ path: file });
      console.log("screenshot", file);
    }
  }
}

const browser = await connect();
try {
  const page = await findPage(browser);
  await page.waitForFunction(() => document.readyState === "complete", null, { polling: 100, timeout: 15000 });
  if (mode === "check") await check(page);
  else if (mode === "shots") await shots(page);
  else throw new Error("mode: check or shots");
} finally {
  // Leaves the program's page as it is: only the connection ends.
  await browser.close().catch(() => {});
}
