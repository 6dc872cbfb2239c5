// The cards: sign-in and sign-out, status and activity, account and server, folders and the
// first run, problems, preferences, ignored files and permissions.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { harness, serverInfo } from "./support.mjs";
import { view, signedOut, noFolder, snapshot, folder, NOW } from "./fixtures.mjs";

const h = harness();
before(h.before);
after(h.after);

const now = Math.floor(NOW / 1000);

// ---- sign-in and sign-out ----

test("sign-in: the form is filled once from the remembered login; the password is sent as typed", async () => {
  const t = await h.open(signedOut({ saved: { server: "https://cloud.exemple.fr", login: "alice", device: "", remember: false }, has_password: true }),
    { answers: { login: { value: view() } } });
  assert.equal(await t.page.inputValue("#server"), "https://cloud.exemple.fr");
  assert.equal(await t.page.inputValue("#login"), "alice");
  assert.equal(await t.page.inputValue("#device"), "poste-test");
  assert.equal(await t.page.isChecked("#remember"), false);
  assert.equal(await t.page.getAttribute("#password", "placeholder"), "••••••••  (mot de passe mémorisé)");
  await t.page.fill("#server", "  acme  ");
  await t.page.fill("#password", " secret ");
  await t.page.click("#login-btn");
  await t.settle();
  assert.deepEqual((await t.calls("login"))[0].args, { server: "acme", login: "alice", password: " secret ", device: "poste-test", remember: false });
  assert.equal(await t.visible("#main-view"), true);
  assert.equal(await t.page.inputValue("#password"), "");
  assert.equal(await t.text("#account"), "alice · portable · cloud.exemple.fr");
  await t.close();
});

test("sign-in: a saved login without a password gives the password field the focus; nothing saved keeps the host name", async () => {
  let t = await h.open(signedOut({ saved: { server: "s", login: "bob", device: "pc", remember: true }, has_password: false }));
  assert.equal(await t.page.evaluate(() => document.activeElement.id), "password");
  assert.equal(await t.page.getAttribute("#password", "placeholder"), "");
  assert.equal(await t.page.inputValue("#device"), "pc");
  await t.close();
  t = await h.open(signedOut());
  assert.equal(await t.page.inputValue("#device"), "poste-test");
  assert.equal(await t.page.isChecked("#remember"), false);
  await t.close();
});

test("sign-in: the form's own check, a refusal in the error line, one call for a double press", async () => {
  const t = await h.open(signedOut(), { answers: { login: { defer: true } } });
  await t.page.click("#login-btn");
  assert.equal((await t.calls("login")).length, 0);
  await t.page.fill("#server", "   ");
  await t.page.fill("#login", "alice");
  await t.page.fill("#password", "x");
  await t.page.click("#login-btn");
  await t.page.locator("#login-form").evaluate((f) => f.requestSubmit());
  assert.equal((await t.calls("login")).length, 1);
  assert.equal((await t.calls("login"))[0].args.server, "");
  assert.equal(await t.text("#login-btn"), "Connexion…");
  assert.equal(await t.page.isDisabled("#login-btn"), true);
  await t.reject("login", "mot de passe refusé");
  await t.settle();
  assert.equal(await t.text("#login-error"), "mot de passe refusé");
  assert.equal(await t.text("#login-btn"), "Se connecter");
  assert.equal(await t.page.inputValue("#login"), "alice");
  assert.equal(await t.page.inputValue("#password"), "");
  assert.equal(await t.visible("#login-view"), true);
  await t.close();
});

test("sign-out asks first; declined invokes nothing, accepted shows the sign-in view, a failure an alert", async () => {
  const t = await h.open(view(), { answers: { logout: { seq: [{ error: "serveur injoignable" }, { value: signedOut() }] } } });
  t.confirm = false;
  await t.page.click("#logout-btn");
  assert.equal((await t.calls("logout")).length, 0);
  assert.equal(t.dialogs[0].message, "Déconnecter cet ordinateur d'Tolvane ? Les fichiers locaux sont conservés.");
  t.confirm = true;
  await t.page.click("#logout-btn");
  await t.settle();
  assert.equal(t.dialogs.at(-1).message, "serveur injoignable");
  assert.equal(await t.visible("#main-view"), true);
  await t.page.click("#logout-btn");
  await t.settle();
  assert.equal(await t.visible("#login-view"), true);
  await t.close();
});

// ---- status and activity ----

test("status line: states, refused login, pause, no snapshot", async () => {
  const pausedAt = Math.floor(Date.UTC(2026, 2, 3, 8, 5) / 1000); // 9h05 in Paris
  const cases = [
    [view({ snapshot: snapshot({ state: "up_to_date" }) }), "dot ok", "À jour", /^Dernière synchro réussie : il y a 2 min · temps réel actif$/],
    [view({ snapshot: snapshot({ state: "blocked", realtime: false }) }), "dot warn", "Problème de synchronisation", /temps réel inactif/],
    [view({ snapshot: snapshot({ state: "syncing", needs_login: true }) }), "dot err", "Reconnexion nécessaire", /./],
    [view({ snapshot: snapshot({ state: "weird", last_sync_ok_at: null }) }), "dot", "weird", /^Dernière synchro réussie : jamais/],
    [view({ snapshot: null }), "dot", "En attente d'un dossier", /^$/],
    [view({ paused_since: pausedAt, snapshot: snapshot({ needs_login: true }) }), "dot hidden", "En pause depuis 9h05", /^Les modifications seront envoyées à la reprise\.$/],
  ];
  const t = await h.open(view(), { clock: NOW });
  for (const [v, dot, text, meta] of cases) {
    await t.emit("view", v);
    assert.equal(await t.page.getAttribute("#dot", "class"), dot);
    assert.equal(await t.text("#status-text"), text);
    assert.match(await t.page.locator("#status-meta").textContent(), meta);
  }
  assert.equal(await t.visible("#sync-btn"), false);
  assert.match(await t.text("#pause-btn"), /Reprendre/);
  await t.close();
});

test("status buttons: their commands; without a folder the folder actions are disabled", async () => {
  const paused = view({ paused_since: now - 60 });
  const t = await h.open(view({ snapshot: snapshot({ last_error: "disque plein" }) }), { answers: { pause: { value: paused }, resume: { value: view() } } });
  assert.equal(await t.text("#status-error"), "disque plein");
  for (const id of ["web-btn", "browser-btn", "open-btn", "sync-btn", "pause-btn", "pause-btn"]) await t.page.click("#" + id);
  await t.settle();
  const calls = (await t.calls()).filter((c) => ["open_web", "open_browser", "open_folder", "sync_now", "pause", "resume"].includes(c.name));
  assert.deepEqual(calls.map((c) => c.name), ["open_web", "open_browser", "open_folder", "sync_now", "pause", "resume"]);
  assert.deepEqual(calls[2].args, {});
  await t.emit("view", noFolder());
  for (const id of ["open-btn", "sync-btn", "pause-btn"]) assert.equal(await t.page.isDisabled("#" + id), true, id);
  for (const id of ["web-btn", "browser-btn"]) assert.equal(await t.page.isDisabled("#" + id), false, id);
  assert.equal(await t.visible("#status-error"), false);
  await t.close();
});

test("recent activity: marks, paths as text, ages; empty list", async () => {
  const recent = [
    { ts: now - 30, kind: "up", path: "<b>rapport</b>.pdf" },
    { ts: now - 7200, kind: "del_remote", path: "vieux.txt" },
    { ts: now - 90000, kind: "renamed", path: "x" },
  ];
  const t = await h.open(view({ snapshot: snapshot({ recent }) }), { clock: NOW });
  const rows = await t.page.$$eval("#activity li", (lis) => lis.map((li) => [li.children[0].innerHTML.startsWith("<svg") ? "svg" : li.children[0].textContent, li.children[1].textContent, li.children[2].textContent, li.title]));
  assert.deepEqual(rows, [["svg", "<b>rapport</b>.pdf", "à l'instant", "<b>rapport</b>.pdf"], ["svg", "vieux.txt", "il y a 2 h", "vieux.txt"], ["·", "x", "il y a 1 j", "x"]]);
  await t.emit("view", view({ snapshot: null }));
  assert.equal(await t.text("#activity"), "Rien pour l'instant.");
  await t.close();
});

// ---- account and server ----

test("account card: user, quota bar colours, unlimited space, server figures", async () => {
  const info = serverInfo({ role: "admin", used_bytes: 81, quota_bytes: 100, trash_bytes: 2048,
    server: { uptime_secs: 30, disk_total_bytes: 0, disk_free_bytes: 0, users_active: 3, users_total: 5, devices: 7, devices_alert: 2, used_bytes: 1024 ** 3, trash_bytes: 0 } });
  const t = await h.open(view(), { answers: { get_server_info: { value: info } } });
  assert.equal(await t.text("#acct-name"), "Alice Martin (alice)");
  assert.equal(await t.text("#acct-role"), "Administrateur");
  assert.equal(await t.page.getAttribute("#acct-role", "class"), "badge admin");
  assert.equal(await t.text("#acct-server"), "cloud.exemple.fr");
  assert.equal(await t.text("#acct-used"), "81 o / 100 o");
  assert.equal(await t.page.getAttribute("#acct-bar", "class"), "bar warn");
  assert.equal(await t.text("#acct-trash"), "2 Ko");
  assert.equal(await t.text("#srv-state"), "● En ligne");
  assert.equal(await t.text("#srv-version"), "2.4.0 · en marche depuis 1 min");
  assert.equal(await t.text("#srv-disk"), "—");
  assert.equal(await t.text("#srv-users"), "3 actifs / 5");
  assert.equal(await t.page.locator("#srv-devices").textContent(), "7 ·  2 en alerte");
  assert.equal(await t.text("#srv-storage"), "1 Go · corbeille 0 o");
  const bars = [[0.8, "bar warn", 80], [0.9494, "bar warn", 94.9], [0.95, "bar err", 95], [1.5, "bar err", 100], [0.5, "bar", 50], [undefined, "bar", 0]];
  for (const [r, cls, width] of bars) {
    const got = await t.page.evaluate((x) => { setBar("acct-bar", x); const b = document.getElementById("acct-bar"); return [b.className, parseFloat(b.firstElementChild.style.width)]; }, r);
    assert.deepEqual(got, [cls, width]);
  }
  assert.deepEqual(await t.page.evaluate(() => [duration(30), duration(7200), duration(3 * 86400)]), ["1 min", "2 h", "3 j"]);
  await t.answer("get_server_info", { value: serverInfo({ display_name: null, quota_bytes: 0, used_bytes: 1536 }) });
  await t.page.evaluate(() => refreshServer());
  assert.equal(await t.text("#acct-name"), "alice");
  assert.equal(await t.text("#acct-used"), "1,5 Ko · illimité");
  assert.equal(await t.visible("#acct-bar"), false);
  assert.equal(await t.visible("#srv-block"), false);
  await t.page.click("#admin-btn", { force: true }).catch(() => {});
  await t.close();
});

test("account card: a failed refresh only marks the server unreachable", async () => {
  const info = serverInfo({ server: { uptime_secs: 7200, disk_total_bytes: 100, disk_free_bytes: 25, users_active: 1, users_total: 1, devices: 1, devices_alert: 0, used_bytes: 0, trash_bytes: 0 } });
  const t = await h.open(view(), { answers: { get_server_info: { value: info } } });
  assert.equal(await t.text("#srv-disk"), "25 o libres / 100 o");
  assert.equal(await t.page.locator("#srv-devices").textContent(), "1");
  await t.answer("get_server_info", { error: "hors ligne" });
  await t.page.evaluate(() => refreshServer());
  assert.equal(await t.text("#srv-state"), "● injoignable");
  assert.equal(await t.text("#srv-disk"), "25 o libres / 100 o");
  assert.deepEqual(t.dialogs, []);
  await t.page.click("#admin-btn");
  await t.settle();
  assert.equal((await t.calls("open_admin")).length, 1);
  await t.close();
});

// ---- folders and first run ----

test("folder rows: paths, server side, state words with pending counts and errors", async () => {
  const folders = [
    folder({ id: "a", local: "/home/alice/Tolvane", remote: "", state: "syncing", pending: 12 }),
    folder({ id: "b", local: "/home/alice/Photos", remote: "Photos", state: "blocked", last_error: "refusé" }),
    folder({ id: "c", local: "/home/alice/X", remote: "X", state: null }),
    folder({ id: "d", local: "/home/alice/Y", remote: "Y", state: "syncing", pending: 0 }),
  ];
  const t = await h.open(view({ folders }));
  const rows = await t.page.$$eval("#folders li", (lis) => lis.map((li) => [li.querySelector(".path").textContent, li.querySelector(".where").textContent, li.querySelector(".state").textContent, li.querySelector(".state").title, li.querySelector(".state svg").getAttribute("class")]));
  assert.deepEqual(rows, [
    ["/home/alice/Tolvane", "☁ Tout mon espace", " Synchro… · 12", "", "ic "],
    ["/home/alice/Photos", "☁ Photos", " Problème", "refusé", "ic warn"],
    ["/home/alice/X", "☁ X", " …", "", "ic "],
    ["/home/alice/Y", "☁ Y", " Synchro…", "", "ic "],
  ]);
  assert.equal(await t.visible("#folder-set"), true);
  assert.equal(await t.visible("#folder-setup"), false);
  assert.equal(await t.visible("#sidebar-tip"), true);
  await t.emit("view", view({ folders: [], is_mac: false }));
  assert.equal(await t.page.locator("#folders li").count(), 0);
  assert.equal(await t.visible("#folder-set"), true);
  assert.equal(await t.visible("#sidebar-tip"), false);
  await t.close();
});

test("on Linux: no macOS name anywhere a person reads, and the folder menu's items line up on one line each", async () => {
  const t = await h.open(view({ is_mac: false, autostart: false, folders: [folder({ id: "f9", remote: "Docs", local: "/home/alice/Un dossier au nom assez long pour tout" })] }));
  await t.page.click("#folders li .square");
  const items = await t.page.$$eval(".fmenu button", (b) => b.map((x) => x.textContent));
  assert.deepEqual(items, ["Ouvrir le dossier", "Afficher dans le gestionnaire de fichiers", "Voir dans l'explorateur Tolvane", "Ne plus synchroniser ce dossier…"]);
  // Each item's text starts at the same place and keeps to one line, the red one too.
  const lines = await t.page.$$eval(".fmenu button", (buttons) => buttons.map((b) => {
    const range = document.createRange();
    range.selectNodeContents(b);
    const rects = [...range.getClientRects()];
    return [Math.round(rects[0].left - b.getBoundingClientRect().left), new Set(rects.map((r) => Math.round(r.top))).size];
  }));
  assert.deepEqual(lines, items.map(() => [lines[0][0], 1]));
  // What a person can read on the page, the menu open, the problems card with its permission
  // problems (none on Linux) included.
  const shown = await t.page.evaluate(() => document.body.innerText);
  for (const word of ["Finder", "Dock", "Mac", "macOS", "Réglages Système", "System Settings"]) {
    assert.equal(shown.includes(word), false, word + " in: " + shown);
  }
  await t.close();
});

test("folder menu: its four items, placed inside the window, removal after confirmation", async () => {
  const t = await h.open(view({ folders: [folder({ id: "f9", remote: "Docs" })] }), { answers: { remove_folder: { value: noFolder() } } });
  await t.page.click("#folders li .square");
  const items = await t.page.$$eval(".fmenu button", (b) => b.map((x) => x.textContent));
  assert.deepEqual(items, ["Ouvrir le dossier", "Afficher dans le Finder", "Voir dans l'explorateur Tolvane", "Ne plus synchroniser ce dossier…"]);
  await t.page.click(".fmenu button >> nth=0");
  await t.page.click("#folders li .square");
  await t.page.click(".fmenu button >> nth=1");
  await t.page.click("#folders li .square");
  await t.page.click(".fmenu button >> nth=2");
  await t.page.click("#folders li .square");
  await t.page.click("body", { position: { x: 5, y: 5 } });
  assert.equal(await t.page.locator(".fmenu").count(), 0);
  // Near the bottom right corner it opens to the left and upwards, 8 px from the edges.
  const box = await t.page.evaluate(() => {
    folderMenu(new MouseEvent("click", { clientX: 555, clientY: 855 }), current.folders[0]);
    const r = document.querySelector(".fmenu").getBoundingClientRect();
    return [Math.round(window.innerWidth - r.right), Math.round(window.innerHeight - r.bottom)];
  });
  assert.deepEqual(box, [8, 8]);
  t.confirm = false;
  await t.page.click(".fmenu button >> nth=3");
  assert.equal((await t.calls("remove_folder")).length, 0);
  assert.equal(t.dialogs.at(-1).message, "Ne plus synchroniser «\u00a0/home/alice/Tolvane\u00a0» ?\n\nRien n'est supprimé : le dossier reste sur cet ordinateur et son contenu reste sur le serveur (☁ Docs). Ils ne sont simplement plus synchronisés.");
  t.confirm = true;
  await t.page.click("#folders li .square");
  await t.page.click(".fmenu button >> nth=3");
  await t.settle();
  const sent = (await t.calls()).filter((c) => ["open_folder", "reveal_folder", "open_mirror", "remove_folder"].includes(c.name));
  assert.deepEqual(sent, [
    { name: "open_folder", args: { folder: "f9" } }, { name: "reveal_folder", args: { folder: "f9" } },
    { name: "open_mirror", args: {} }, { name: "remove_folder", args: { id: "f9" } },
  ]);
  assert.equal(await t.visible("#folder-setup"), true);
  await t.close();
});

test("first run: create the Tolvane folder, at the suggestion or at a chosen place", async () => {
  const t = await h.open(noFolder(), { answers: { setup_folder: { seq: [{ error: "impossible de créer" }, { value: view() }] }, pick_folder: { seq: [{ value: null }, { value: "/data" }] } } });
  assert.equal(await t.visible("#folder-setup"), true);
  assert.equal(await t.text("#suggested"), "/home/alice/Tolvane");
  await t.page.click("#first-go");
  await t.settle();
  assert.deepEqual((await t.calls("setup_folder"))[0].args, { parent: null });
  assert.equal(await t.text("#first-error"), "impossible de créer");
  await t.page.click("#first-loc-btn");
  await t.settle();
  assert.equal(await t.text("#suggested"), "/home/alice/Tolvane");
  await t.page.click("#first-loc-btn");
  await t.settle();
  assert.equal(await t.text("#suggested"), "/data");
  await t.emit("view", noFolder({ suggested: "/autre" }));
  assert.equal(await t.text("#suggested"), "/data");
  await t.page.click("#first-go");
  await t.settle();
  assert.deepEqual((await t.calls("setup_folder"))[1].args, { parent: "/data" });
  assert.equal(await t.visible("#folder-set"), true);
  await t.close();
});

test("first run: chosen server folders, added one after the other into the suggested folder", async () => {
  const dirs = [{ path: "Photos", name: "Photos", shared_by: null }, { path: "Projets/2026", name: "2026", shared_by: "bruno" }, { path: "Z", name: "Z" }];
  const t = await h.open(noFolder({ suggested: "/home/alice/Tolvane/" }), { answers: { server_dirs: { value: dirs }, add_folder: { seq: [{ value: view() }, { error: "déjà synchronisé" }, { value: view() }] } } });
  await t.page.check("input[name=first][value=server]");
  await t.settle();
  assert.equal(await t.visible("#first-server"), true);
  assert.deepEqual(await t.page.$$eval("#first-dirs li", (l) => l.map((x) => x.textContent)), ["Photos", "2026 (partagé par bruno)", "Z"]);
  await t.page.click("#first-go");
  assert.equal(await t.text("#first-error"), "Cochez au moins un dossier.");
  await t.page.check("#first-dirs li >> nth=0 >> input");
  await t.page.check("#first-dirs li >> nth=1 >> input");
  await t.page.check("#first-dirs li >> nth=2 >> input");
  await t.page.click("#first-go");
  await t.settle();
  const adds = (await t.calls("add_folder")).map((c) => c.args);
  assert.deepEqual(adds, [
    { local: "/home/alice/Tolvane/Photos", makeTolvane: false, remote: "Photos", createRemote: false },
    { local: "/home/alice/Tolvane/2026", makeTolvane: false, remote: "Projets/2026", createRemote: false },
  ]);
  assert.equal(await t.text("#first-error"), "déjà synchronisé");
  await t.close();
});

test("first run: a failed folder list shows its text in the list; the local option opens the wizard", async () => {
  const t = await h.open(noFolder(), { answers: { server_dirs: { seq: [{ error: "ce poste n'est pas connecté" }, { value: [] }] }, home_dir: { value: "/home/alice" } } });
  await t.page.check("input[name=first][value=server]");
  await t.settle();
  assert.equal(await t.text("#first-dirs"), "ce poste n'est pas connecté");
  assert.equal(await t.page.getAttribute("#first-dirs li", "class"), "error");
  await t.page.check("input[name=first][value=tolvane]");
  assert.equal(await t.visible("#first-server"), false);
  await t.page.check("input[name=first][value=local]");
  await t.page.click("#first-go");
  await t.settle();
  assert.equal(await t.visible("#add-dialog"), true);
  assert.equal(await t.visible("#w-upflow"), true);
  assert.equal(await t.visible("#w-dir"), false);
  await t.close();
});

// ---- problems ----

test("problems: the device question first, the snapshot's problems, permission problems last", async () => {
  const issues = [
    { kind: "mass_delete", path: "Photos", original: null, message: "42 fichiers ont disparu", folder: "f1" },
    { kind: "conflict", path: "a (conflit – x – y).txt", original: "a.txt", message: "", folder: "" },
    { kind: "error", path: "b.txt", original: null, message: "refusé", folder: "f1" },
  ];
  const at = Math.floor(NOW / 1000);
  const t = await h.open(view({ device_question_at: at, autostart: false, snapshot: snapshot({ issues }) }),
    { answers: { answer_device: { value: view({ autostart: false }) }, get_permissions: { value: { finder: true, notifications: true } } } });
  assert.equal(await t.visible("#issues-card"), true);
  assert.equal(await t.text("#issues-title"), "À régler (5)");
  const heads = await t.page.$$eval("#issues > li .ihead b", (b) => b.map((x) => [x.textContent, x.title]));
  assert.deepEqual(heads, [["Cet ordinateur s'est arrêté brutalement", ""], ["Fichiers disparus de Photos", "Photos"], ["a.txt", "a.txt"], ["b.txt", "b.txt"], ["Tolvane ne se lance pas à l'ouverture de session", ""]]);
  const msgs = await t.page.$$eval("#issues > li .imsg", (m) => m.map((x) => x.textContent));
  assert.equal(msgs[0], "Le mardi 3 mars à 14:05, il a cessé de répondre sans passer par la veille ou l'arrêt (coupure de courant, batterie vide, plantage ou réseau coupé). C'était voulu ?");
  assert.equal(msgs[2], "Modifié ici et sur le serveur. Votre version : «\u00a0a (conflit – x – y).txt\u00a0»");
  assert.equal(msgs[4], "Ouvrez les Réglages pour l'autoriser : Tolvane fonctionnera mieux.");
  assert.equal(await t.visible("#retry-all-btn"), true);
  const buttons = async (i) => t.page.$$eval(`#issues > li:nth-child(${i}) .ibtns button`, (b) => b.map((x) => x.textContent + (x.classList.contains("go") ? "*" : "")));
  assert.deepEqual(await buttons(1), ["Oui, c'était voulu*", "Non, ce n'était pas voulu", "Me demander plus tard"]);
  assert.deepEqual(await buttons(3), ["Garder la mienne*", "Garder celle du serveur", "Garder les deux", "Comparer…"]);
  assert.deepEqual(await buttons(4), ["Réessayer*"]);
  assert.deepEqual(await buttons(5), ["Ouvrir les Réglages*"]);
  const click = (i, j) => t.page.click(`#issues > li:nth-child(${i}) .ibtns button >> nth=${j}`);
  await click(2, 0);
  t.confirm = false;
  await click(2, 1);
  t.confirm = true;
  await click(2, 1);
  for (let j = 0; j < 4; j++) await click(3, j);
  await click(4, 0);
  await t.page.click("#retry-all-btn");
  await click(1, 2);
  await t.settle();
  const sent = (await t.calls()).filter((c) => ["mass_delete", "resolve_conflict", "compare_conflict", "sync_now", "answer_device"].includes(c.name));
  const conflict = { folder: null, copy: "a (conflit – x – y).txt", original: "a.txt" };
  assert.deepEqual(sent, [
    { name: "mass_delete", args: { folder: "f1", confirm: false } },
    { name: "mass_delete", args: { folder: "f1", confirm: true } },
    { name: "resolve_conflict", args: { ...conflict, choice: "mine" } },
    { name: "resolve_conflict", args: { ...conflict, choice: "server" } },
    { name: "resolve_conflict", args: { ...conflict, choice: "both" } },
    { name: "compare_conflict", args: conflict },
    { name: "sync_now", args: {} },
    { name: "sync_now", args: {} },
    { name: "answer_device", args: { answer: "later" } },
  ]);
  assert.equal(t.dialogs[0].message, "Supprimer aussi ces fichiers du serveur et de vos autres appareils ?\n\nIls iront dans la corbeille Tolvane (récupérables 30 jours).");
  // The answered view has no question any more, and no problem of the snapshot.
  assert.equal(await t.text("#issues-title"), "À régler (1)");
  assert.equal(await t.visible("#retry-all-btn"), false);
  await t.close();
});

test("problems: hidden while nothing is to settle; a held deletion alone offers no retry; a failure alerts", async () => {
  const t = await h.open(view({ device_question_at: 0 }), { answers: { mass_delete: { error: "la synchronisation est arrêtée" } } });
  assert.equal(await t.visible("#issues-card"), false);
  await t.emit("view", view({ snapshot: snapshot({ issues: [{ kind: "mass_delete", path: "P", original: null, message: "m", folder: "" }] }) }));
  assert.equal(await t.visible("#issues-card"), true);
  assert.equal(await t.visible("#retry-all-btn"), false);
  await t.page.click("#issues .ibtns button >> nth=0");
  await t.settle();
  assert.deepEqual((await t.calls("mass_delete"))[0].args, { folder: null, confirm: false });
  assert.equal(t.dialogs.at(-1).message, "la synchronisation est arrêtée");
  await t.close();
});

// ---- preferences ----

test("preferences: switches follow the view; each change sends all four values; a theme applies at once", async () => {
  const t = await h.open(view({ autostart: true, show_in_dock: false, notifications: true, auto_update: false, theme: "light" }),
    { answers: { set_app_prefs: { value: null }, set_autostart: { value: null } } });
  assert.deepEqual(await t.page.evaluate(() => ["autostart", "dock", "notifications", "auto-update"].map((i) => document.getElementById(i).checked)), [true, false, true, false]);
  await t.page.click("#autostart");
  await t.page.click("#dock");
  await t.page.click("[data-theme-opt=dark]");
  assert.equal(await t.page.getAttribute("html", "data-theme"), "dark");
  assert.equal(await t.page.getAttribute("[data-theme-opt=dark]", "class"), "active");
  await t.page.click("[data-theme-opt=system]");
  assert.equal(await t.page.getAttribute("html", "data-theme"), null);
  await t.settle();
  assert.deepEqual((await t.calls("set_autostart")).map((c) => c.args), [{ enabled: false }]);
  assert.deepEqual((await t.calls("set_app_prefs")).map((c) => c.args), [
    { showInDock: true, notifications: true, autoUpdate: false, theme: "light" },
    { showInDock: true, notifications: true, autoUpdate: false, theme: "dark" },
    { showInDock: true, notifications: true, autoUpdate: false, theme: "system" },
  ]);
  await t.emit("view", view({ is_mac: false }));
  assert.equal(await t.visible("#dock-row"), false);
  await t.close();
});

test("preferences: a change before any view sends the system theme", async () => {
  const t = await h.open(view(), { answers: { get_view: { error: "pas encore" }, set_app_prefs: { value: null } } });
  await t.page.evaluate(() => document.getElementById("notifications").dispatchEvent(new Event("change")));
  await t.settle();
  assert.equal((await t.calls("set_app_prefs"))[0].args.theme, "system");
  await t.close();
});

// ---- ignored files ----

test("ignored files: labels or patterns, add, remove, reset, errors", async () => {
  const t = await h.open(view(), {
    answers: {
      add_exclude: { seq: [{ error: "un motif ne contient pas « / »" }, { value: view({ excludes: ["*.tmp", "node_modules", "*.psd"], exclude_labels: ["Fichiers temporaires", "", "Photoshop"] }) }] },
      remove_exclude: { seq: [{ error: "introuvable" }, { value: "retiré" }] },
      set_excludes: { value: view({ excludes: [], exclude_labels: [] }) },
    },
  });
  const rules = () => t.page.$$eval("#rules li", (l) => l.map((x) => x.textContent));
  assert.deepEqual(await rules(), ["Fichiers temporaires*.tmp", "node_modulesnode_modules"]);
  await t.page.fill("#rule-input", "   ");
  await t.page.press("#rule-input", "Enter");
  assert.equal((await t.calls("add_exclude")).length, 0);
  await t.page.click("#rules li >> nth=0 >> button");
  await t.settle();
  assert.equal(await t.text("#rule-error"), "introuvable");
  await t.page.fill("#rule-input", "a/b");
  await t.page.press("#rule-input", "Enter");
  await t.settle();
  assert.equal(await t.text("#rule-error"), "un motif ne contient pas « / »");
  assert.equal(await t.page.inputValue("#rule-input"), "a/b");
  await t.page.fill("#rule-input", " *.psd ");
  await t.page.press("#rule-input", "Enter");
  await t.settle();
  assert.equal(await t.text("#rule-error"), "");
  assert.equal(await t.page.inputValue("#rule-input"), "");
  assert.deepEqual((await t.calls("add_exclude")).map((c) => c.args.pattern), ["a/b", "*.psd"]);
  assert.equal((await rules()).length, 3);
  await t.page.click("#rules li >> nth=1 >> button");
  await t.settle();
  assert.deepEqual((await t.calls("remove_exclude")).map((c) => c.args), [{ pattern: "*.tmp" }, { pattern: "node_modules" }]);
  assert.equal((await t.names()).at(-1), "get_view");
  t.confirm = false;
  await t.page.click("#rules-reset");
  assert.equal((await t.calls("set_excludes")).length, 0);
  t.confirm = true;
  await t.page.click("#rules-reset");
  await t.settle();
  assert.deepEqual((await t.calls("set_excludes"))[0].args, { excludes: null });
  assert.deepEqual(await rules(), ["Aucune règle : tout est synchronisé (sauf les fichiers système)."]);
  assert.equal(await t.visible("#rules-reset"), true);
  await t.close();
});

// ---- permissions ----

test("permissions: row states, the notification question, start at login through set_autostart", async () => {
  const t = await h.open(view({ autostart: false, notifications: true }), {
    answers: { get_permissions: { value: { finder: null, notifications: null } }, set_autostart: { value: view({ autostart: true }) }, open_permission: { value: { finder: true, notifications: false } } },
  });
  const rows = () => t.page.$$eval("[data-perm]", (r) => r.map((x) => [x.dataset.perm, x.querySelector("svg").getAttribute("class"), x.querySelector("button").textContent]));
  assert.deepEqual(await rows(), [["finder", "ic warn", "Réglages"], ["notifications", "ic warn", "Autoriser"], ["login", "ic err", "Réglages"]]);
  const problems = () => t.page.$$eval("#issues > li", (l) => l.map((x) => [x.querySelector("b").textContent, x.querySelector(".imsg").textContent, x.querySelector("button").textContent]));
  assert.deepEqual(await problems(), [
    ["Notifications non autorisées", "macOS va vous demander l'autorisation : répondez «\u00a0Autoriser\u00a0».", "Autoriser"],
    ["Tolvane ne se lance pas à l'ouverture de session", "Ouvrez les Réglages pour l'autoriser : Tolvane fonctionnera mieux.", "Ouvrir les Réglages"],
  ]);
  assert.equal(await t.visible("#retry-all-btn"), false);
  await t.emit("view", view({ autostart: false, notifications: false }));
  assert.equal((await problems()).length, 1);
  await t.page.click("[data-perm=login] button");
  await t.settle();
  assert.deepEqual((await t.calls("set_autostart"))[0].args, { enabled: true });
  await t.page.click("[data-perm=notifications] button");
  await t.settle();
  assert.deepEqual((await t.calls("open_permission"))[0].args, { what: "notifications" });
  assert.deepEqual(await rows(), [["finder", "ic ok", "Réglages"], ["notifications", "ic err", "Réglages"], ["login", "ic ok", "Réglages"]]);
  await t.page.click("[data-perm=login] button");
  await t.settle();
  assert.deepEqual((await t.calls("open_permission"))[1].args, { what: "login" });
  await t.emit("view", view({ is_mac: false, autostart: false }));
  assert.equal(await t.visible("#perms-card"), false);
  assert.equal(await t.visible("#issues-card"), false);
  await t.close();
});
