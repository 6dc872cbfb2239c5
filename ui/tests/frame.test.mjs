// The page frame: serving under the policy, formatting, call and render rules, start-up,
// events, timers and themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { harness } from "./support.mjs";
import { view, signedOut, snapshot, NOW } from "./fixtures.mjs";

const h = harness();
before(h.before);
after(h.after);

const NNBSP = "\u202f";

test("the page is served under its policy with a fresh style nonce at each load", async () => {
  const t = await h.open(view());
  const read = () => t.page.evaluate(() => {
    const meta = document.head.firstElementChild;
    return { tag: meta.tagName, equiv: meta.httpEquiv, policy: meta.content, nonce: document.querySelector("style").nonce };
  });
  const first = await read();
  assert.equal(first.tag, "META");
  assert.equal(first.equiv, "Content-Security-Policy");
  const m = first.policy.match(/^default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-([^']+)'; script-src 'self' 'sha256-[A-Za-z0-9+/=]+' 'sha256-[A-Za-z0-9+/=]+'$/);
  assert.ok(m, first.policy);
  assert.equal(m[1], first.nonce);
  assert.ok(first.nonce.length >= 22);
  await t.page.reload();
  await t.settle();
  const second = await read();
  assert.notEqual(second.nonce, first.nonce);
  assert.ok(second.policy.includes("'nonce-" + second.nonce + "'"));
  // The style sheet applies (the nonce matches): the body takes the page's background.
  assert.equal(await t.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 247, 251)");
  assert.equal(await t.page.evaluate(() => document.documentElement.lang + "|" + document.title), "fr|Tolvane");
  await t.close();
});

test("a style attribute or an inline script is refused by the policy", async () => {
  const t = await h.open(view());
  const refused = await t.page.evaluate(async () => {
    const div = document.createElement("div");
    div.innerHTML = '<span style="color: red">x</span>';
    document.body.append(div);
    const s = document.createElement("script");
    s.textContent = "window.__ran = true";
    document.body.append(s);
    await new Promise((r) => setTimeout(r, 50));
    const out = { ran: !!window.__ran, color: getComputedStyle(div.firstChild).color, violations: window.__stub.violations.slice() };
    window.__stub.violations.length = 0;
    return out;
  });
  assert.equal(refused.ran, false);
  assert.notEqual(refused.color, "rgb(255, 0, 0)");
  assert.equal(refused.violations.length, 2);
  t.problems = t.problems.filter((p) => !p.includes("Refused to"));
  await t.close();
});

test("the other paths of the page: scripts by name, unknown paths fall back to the page", async () => {
  const t = await h.open(view());
  const r = await t.page.evaluate(async () => {
    const out = {};
    for (const p of ["/app.js", "/icons.js", "/index", "/nothing/here"]) {
      const res = await fetch(p);
      out[p] = res.headers.get("content-type") + " " + (await res.text()).slice(0, 15);
    }
    return out;
  });
  assert.match(r["/app.js"], /^text\/javascript/);
  assert.match(r["/icons.js"], /^text\/javascript/);
  assert.match(r["/index"], /^text\/html.*<!doctype html>/);
  assert.match(r["/nothing/here"], /^text\/html.*<!doctype html>/);
  await t.close();
});

test("formatting: sizes, ages and the icon frame", async () => {
  const t = await h.open(view(), { clock: NOW });
  const now = Math.floor(NOW / 1000);
  const sizes = [
    [0, "0 o"], [1000, `1${NNBSP}000 o`], [1023, `1${NNBSP}023 o`], [1024, "1 Ko"], [1536, "1,5 Ko"], [10752, "11 Ko"],
    [1048576 * 1.25, "1,3 Mo"], [5 * 1024 ** 3, "5 Go"], [1024 ** 5, `1${NNBSP}024 To`], [null, "—"], [undefined, "—"],
  ];
  const ages = [[0, "jamais"], [null, "jamais"], [undefined, "jamais"], [now + 100, "à l'instant"], [now - 59, "à l'instant"],
    [now - 60, "il y a 1 min"], [now - 3599, "il y a 59 min"], [now - 3600, "il y a 1 h"], [now - 86399, "il y a 23 h"], [now - 86400 * 3, "il y a 3 j"]];
  const got = await t.page.evaluate(([s, a]) => ({
    sizes: s.map(([b]) => size(b === null ? null : b)),
    human: humanSize(1536),
    ages: a.map(([x]) => ago(x)),
    unknown: icon("nope"),
    check: icon("check", 20, "ok"),
    names: Object.keys(P).length,
  }), [sizes.map(([b]) => [b === undefined ? null : b]), ages.map(([x]) => [x === undefined ? null : x])]);
  assert.deepEqual(got.sizes, sizes.map(([, s]) => s));
  assert.equal(got.human, "1,5 Ko");
  assert.deepEqual(got.ages, ages.map(([, a]) => a));
  assert.match(got.unknown, /^<svg class="ic " width="16" height="16" viewBox="0 0 24 24"[^>]*aria-hidden="true"><\/svg>$/);
  assert.match(got.check, /class="ic ok" width="20" height="20"/);
  assert.match(got.check, /<circle cx="12" cy="12" r="10"\/>/);
  assert.equal(got.names, 29);
  await t.close();
});

test("every icon of the set draws something from its outline", async () => {
  const t = await h.open(view());
  const empty = await t.page.evaluate(() => Object.keys(P).filter((n) => !/^<(path|circle|rect|line|polyline|polygon|ellipse)/.test(P[n]) || /lucide:/.test(P[n])));
  assert.deepEqual(empty, []);
  const mirror = await t.page.evaluate(() => P.mirror);
  assert.equal(mirror, '<rect x="2" y="4" width="8" height="16" rx="1.5"/><rect x="14" y="4" width="8" height="16" rx="1.5"/>');
  await t.close();
});

test("start-up: default_device, then get_view, then the permissions and the account", async () => {
  const t = await h.open(view());
  const names = await t.names();
  assert.deepEqual(names.slice(0, 3), ["update_state", "default_device", "get_view"]);
  assert.ok(names.includes("get_permissions"));
  assert.ok(names.includes("get_server_info"));
  assert.equal(await t.page.inputValue("#device"), "portable");
  assert.equal(await t.text("#version"), "v0.1.25");
  assert.equal(await t.visible("#main-view"), true);
  assert.equal(await t.visible("#login-view"), false);
  await t.close();
});

test("a failed get_view at start draws nothing until the next view event", async () => {
  const t = await h.open(view(), { answers: { get_view: { error: "boom" } } });
  assert.equal(await t.visible("#main-view"), false);
  assert.equal(await t.visible("#login-view"), false);
  assert.equal(await t.text("#version"), "");
  assert.deepEqual(t.dialogs, []);
  const names = await t.names();
  assert.ok(!names.includes("get_permissions"));
  await t.emit("view", signedOut());
  assert.equal(await t.visible("#login-view"), true);
  await t.close();
});

test("a view event redraws the whole page; signed out and in again without reload", async () => {
  const t = await h.open(view());
  await t.emit("view", signedOut());
  assert.equal(await t.visible("#login-view"), true);
  assert.equal(await t.visible("#main-view"), false);
  await t.emit("view", view({ snapshot: snapshot({ state: "syncing" }) }));
  assert.equal(await t.visible("#main-view"), true);
  assert.equal(await t.text("#status-text"), "Synchronisation…");
  await t.close();
});

test("call: a null answer draws nothing and empties the error element; a failure goes to an alert", async () => {
  const t = await h.open(view());
  const r = await t.page.evaluate(async () => {
    const e = document.getElementById("rule-error");
    e.textContent = "ancienne erreur";
    window.__stub.answers.sync_now = { value: null };
    const a = await call("sync_now", undefined, e);
    const text1 = e.textContent;
    window.__stub.answers.pick_folder = { value: "/home/alice/Docs" };
    const b = await call("pick_folder");
    window.__stub.answers.pause = { error: "refusé" };
    const c = await call("pause");
    return { a, text1, b, c: c === undefined };
  });
  assert.deepEqual(r, { a: null, text1: "", b: "/home/alice/Docs", c: true });
  assert.deepEqual(t.dialogs, [{ type: "alert", message: "refusé" }]);
  await t.close();
});

test("themes: the system decides without a choice, a choice wins over it", async () => {
  const t = await h.open(view({ theme: "system" }), { colorScheme: "dark" });
  const bg = () => t.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await bg(), "rgb(17, 21, 28)");
  await t.page.emulateMedia({ colorScheme: "light" });
  assert.equal(await bg(), "rgb(245, 247, 251)");
  await t.emit("view", view({ theme: "dark" }));
  assert.equal(await bg(), "rgb(17, 21, 28)");
  await t.emit("view", view({ theme: "light" }));
  await t.page.emulateMedia({ colorScheme: "dark" });
  assert.equal(await bg(), "rgb(245, 247, 251)");
  assert.equal(await t.page.getAttribute("[data-theme-opt=light]", "class"), "active");
  await t.close();
});

test("timers: the 30 s redraw moves ages on; the refreshes run every 60 s and 15 s only while visible", async () => {
  const now = Math.floor(NOW / 1000);
  const t = await h.open(view({ snapshot: snapshot({ recent: [{ ts: now - 59, kind: "up", path: "a.txt" }] }) }), { clock: NOW });
  assert.match(await t.text("#activity"), /à l'instant/);
  const count = async (n) => (await t.calls(n)).length;
  const server0 = await count("get_server_info");
  const perms0 = await count("get_permissions");
  await t.page.clock.runFor(30000);
  assert.match(await t.text("#activity"), /il y a 1 min/);
  await t.page.clock.runFor(30000);
  assert.equal(await count("get_server_info"), server0 + 1);
  assert.equal(await count("get_permissions"), perms0 + 4);
  await t.page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { get: () => "hidden", configurable: true });
  });
  await t.page.clock.runFor(60000);
  assert.equal(await count("get_server_info"), server0 + 1);
  assert.equal(await count("get_permissions"), perms0 + 4);
  await t.page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await t.settle();
  assert.equal(await count("get_server_info"), server0 + 2);
  assert.equal(await count("get_permissions"), perms0 + 5);
  await t.close();
});

test("focus-section scrolls the named card smoothly to the middle and restarts its flash", async () => {
  const t = await h.open(view());
  // The smooth scroll itself is the browser's (and needs drawn frames): record where it was asked to go.
  await t.page.evaluate(() => {
    window.__scrolls = [];
    Element.prototype.scrollIntoView = function (options) { window.__scrolls.push([this.id, options]); };
  });
  for (const [payload, id] of [["ignored", "ignored-card"], ["perms", "perms-card"], ["autre", "perms-card"], ["perms", "perms-card"]]) {
    await t.emit("focus-section", payload);
    const [scroll, flashing] = await t.page.evaluate((i) => [window.__scrolls.pop(), document.getElementById(i).getAnimations().length], id);
    assert.deepEqual(scroll, [id, { behavior: "smooth", block: "center" }]);
    assert.equal(flashing, 1, "the flash runs again, even while the class was still there");
  }
  await t.close();
});
