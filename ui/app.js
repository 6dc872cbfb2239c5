// The settings page: everything it shows comes from the program through window.tolvane
// (commands and events); it keeps nothing between runs and makes no request of its own.
// Server and file texts always go in as text, never as markup. Styles are set through the
// CSS object model only: the page's policy allows no style attribute.
"use strict";

// ---- Frame ---------------------------------------------------------------------------------

let current = null;      // the last view drawn
let serverAsked = false; // the account refresh of the first connected view is scheduled
let prefilled = false;   // the sign-in form was filled from the remembered login

const $ = (id) => document.getElementById(id);

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) Object.assign(node, props);
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child);
  }
  return node;
}

// One icon as an element (the markup is the icon set's own, never outside text).
function iconEl(name, size, extra) {
  const t = document.createElement("template");
  t.innerHTML = icon(name, size, extra);
  return t.content.firstChild;
}

function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

function isView(answer) {
  return answer !== null && typeof answer === "object" && !Array.isArray(answer) && "connected" in answer;
}

async function call(command, args, errorEl) {
  let answer;
  try {
    answer = await window.tolvane.invoke(command, args || {});
  } catch (e) {
    const text = errorText(e);
    if (errorEl) errorEl.textContent = text;
    else alert(text);
    return undefined;
  }
  if (isView(answer)) render(answer);
  if (errorEl) errorEl.textContent = "";
  return answer;
}

function show(node, visible) {
  node.classList.toggle("hidden", !visible);
}

function withoutScheme(server) {
  return String(server || "").replace(/^https?:\/\//, "");
}

function render(v) {
  current = v;
  $("version").textContent = "v" + v.version;
  prefill(v);
  show($("login-view"), !v.connected);
  show($("main-view"), !!v.connected);
  if (!v.connected) return;
  renderStatus(v);
  renderFolders(v);
  renderPrefs(v);
  renderRules(v);
  renderAccountLine(v);
  if (!serverAsked) {
    serverAsked = true;
    setTimeout(refreshServer, 0);
  }
  renderUpdate(v);
  show($("perms-card"), !!v.is_mac);
  renderPerms(v);
  const issues = [];
  if (v.device_question_at) issues.push({ kind: "device_question", path: "", message: "" });
  if (v.snapshot && Array.isArray(v.snapshot.issues)) issues.push(...v.snapshot.issues);
  issues.push(...permIssues(v));
  renderIssues(issues);
  renderActivity(v);
}

function applyTheme(t) {
  const root = document.documentElement;
  if (t === "light" || t === "dark") root.setAttribute("data-theme", t);
  else root.removeAttribute("data-theme");
  for (const b of document.querySelectorAll("[data-theme-opt]")) {
    b.classList.toggle("active", b.getAttribute("data-theme-opt") === (t || "system"));
  }
}

// ---- Formatting ----------------------------------------------------------------------------

const NUM0 = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 0 });
const NUM1 = new Intl.NumberFormat("fr-FR", { maximumFractionDigits: 1 });
const UNITS = ["o", "Ko", "Mo", "Go", "To"];

function ago(ts) {
  if (!ts) return "jamais";
  const s = Math.max(0, Math.floor(Date.now() / 1000) - ts);
  if (s < 60) return "à l'instant";
  if (s < 3600) return "il y a " + Math.floor(s / 60) + " min";
  if (s < 86400) return "il y a " + Math.floor(s / 3600) + " h";
  return "il y a " + Math.floor(s / 86400) + " j";
}

function humanSize(b) {
  let n = Number(b);
  let unit = 0;
  while (n >= 1024 && unit < UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const format = n < 10 && unit > 0 ? NUM1 : NUM0;
  return format.format(n) + " " + UNITS[unit];
}

function size(b) {
  if (b === null || b === undefined) return "—";
  return humanSize(b);
}

function count(n) {
  return NUM0.format(n);
}

// ---- Sign-in and sign-out ------------------------------------------------------------------

function prefill(v) {
  if (prefilled || !v.saved) return;
  prefilled = true;
  for (const key of ["server", "login", "device"]) {
    if (v.saved[key]) $(key).value = v.saved[key];
  }
  $("remember").checked = !!v.saved.remember;
  $("password").placeholder = v.has_password ? "••••••••  (mot de passe mémorisé)" : "";
  // Once this draw has shown the sign-in view: a hidden field cannot take the focus.
  if (v.saved.login && !v.has_password) setTimeout(() => $("password").focus(), 0);
}

let signingIn = false;

async function submitLogin(event) {
  event.preventDefault();
  if (signingIn) return;
  signingIn = true;
  const button = $("login-btn");
  button.disabled = true;
  button.textContent = "Connexion…";
  try {
    await call("login", {
      server: $("server").value.trim(),
      login: $("login").value.trim(),
      password: $("password").value,
      device: $("device").value.trim(),
      remember: $("remember").checked,
    }, $("login-error"));
  } finally {
    $("password").value = "";
    button.disabled = false;
    button.textContent = "Se connecter";
    signingIn = false;
  }
}

function renderAccountLine(v) {
  $("account").textContent = v.login + " · " + v.device_name + " · " + withoutScheme(v.server);
}

function logout() {
  if (!confirm("Déconnecter cet ordinateur d'Tolvane ? Les fichiers locaux sont conservés.")) return;
  call("logout");
}

// ---- Status and recent activity ------------------------------------------------------------

const LABELS = {
  up_to_date: ["ok", "À jour"],
  syncing: ["sync", "Synchronisation…"],
  blocked: ["warn", "Problème de synchronisation"],
  stopped: ["", "Arrêté"],
  paused: ["", "En pause"],
  sleeping: ["", "En veille"],
};

const ICONS = { up: "up", down: "down", del_remote: "trash", del_local: "trash", conflict: "alert", error: "xcircle" };

function renderStatus(v) {
  const s = v.snapshot;
  let cls = "";
  let text = "En attente d'un dossier";
  if (s) {
    const label = LABELS[s.state];
    cls = label ? label[0] : "";
    text = label ? label[1] : String(s.state);
    if (s.needs_login) {
      cls = "err";
      text = "Reconnexion nécessaire";
    }
  }
  const paused = v.paused_since !== null && v.paused_since !== undefined;
  if (paused) {
    const d = new Date(v.paused_since * 1000);
    cls = "";
    text = "En pause depuis " + d.getHours() + "h" + String(d.getMinutes()).padStart(2, "0");
  }
  const dot = $("dot");
  dot.className = "dot" + (cls ? " " + cls : "");
  show(dot, !paused);
  $("status-text").textContent = text;
  if (paused) $("status-meta").textContent = "Les modifications seront envoyées à la reprise.";
  else if (s) $("status-meta").textContent = "Dernière synchro réussie : " + ago(s.last_sync_ok_at) + " · temps réel " + (s.realtime ? "actif" : "inactif");
  else $("status-meta").textContent = "";
  const pause = $("pause-btn");
  pause.innerHTML = paused ? icon("play", 14) + " Reprendre" : icon("pause", 14) + " Pause";
  pause.disabled = !v.local;
  show($("sync-btn"), !paused);
  $("sync-btn").disabled = !v.local;
  $("open-btn").disabled = !v.local;
  const error = $("status-error");
  error.textContent = s && s.last_error ? s.last_error : "";
  show(error, !!(s && s.last_error));
}

function renderActivity(v) {
  const list = $("activity");
  list.replaceChildren();
  const recent = v.snapshot && Array.isArray(v.snapshot.recent) ? v.snapshot.recent : [];
  if (!recent.length) {
    list.append(el("li", { textContent: "Rien pour l'instant." }));
    return;
  }
  for (const entry of recent) {
    const kind = el("span", { className: "kind" });
    if (ICONS[entry.kind]) kind.append(iconEl(ICONS[entry.kind], 13));
    else kind.textContent = "·";
    list.append(el("li", { title: entry.path }, kind,
      el("span", { className: "p", textContent: entry.path }),
      el("span", { className: "age", textContent: ago(entry.ts) })));
  }
}

function togglePause() {
  const paused = current && current.paused_since !== null && current.paused_since !== undefined;
  call(paused ? "resume" : "pause");
}

// ---- Account and server --------------------------------------------------------------------

function duration(s) {
  if (s < 3600) return Math.max(1, Math.floor(s / 60)) + " min";
  if (s < 86400) return Math.floor(s / 3600) + " h";
  return Math.floor(s / 86400) + " j";
}

function setBar(id, ratio) {
  const r = Math.min(1, Math.max(0, Number(ratio) || 0));
  const bar = $(id);
  bar.firstElementChild.style.width = (r * 100).toFixed(1) + "%";
  bar.classList.toggle("warn", r >= 0.8 && r < 0.95);
  bar.classList.toggle("err", r >= 0.95);
}

async function refreshServer() {
  if (!current || !current.connected) return;
  let info;
  try {
    info = await window.tolvane.invoke("get_server_info", {});
  } catch (e) {
    $("srv-state").replaceChildren(el("span", { className: "off", textContent: "●" }), " injoignable");
    return;
  }
  $("acct-name").textContent = info.display_name ? info.display_name + " (" + info.login + ")" : info.login;
  const role = $("acct-role");
  const admin = info.role === "admin";
  role.textContent = admin ? "Administrateur" : "Utilisateur";
  role.classList.toggle("admin", admin);
  // An empty pill before the first answer looks broken: the badge shows with its first value.
  show(role, true);
  $("acct-server").textContent = withoutScheme(current.server);
  const quota = Number(info.quota_bytes) || 0;
  $("acct-used").textContent = quota ? size(info.used_bytes) + " / " + size(info.quota_bytes) : size(info.used_bytes) + " · illimité";
  show($("acct-bar"), quota > 0);
  setBar("acct-bar", quota ? info.used_bytes / quota : 0);
  $("acct-trash").textContent = size(info.trash_bytes);
  const srv = info.server;
  if (!srv) {
    show($("srv-block"), false);
    return;
  }
  show($("srv-block"), true);
  $("srv-state").replaceChildren(el("span", { className: "on", textContent: "●" }), " En ligne");
  $("srv-version").textContent = info.version + " · en marche depuis " + duration(srv.uptime_secs);
  const total = Number(srv.disk_total_bytes) || 0;
  $("srv-disk").textContent = total ? size(srv.disk_free_bytes) + " libres / " + size(srv.disk_total_bytes) : "—";
  setBar("srv-bar", total ? 1 - srv.disk_free_bytes / total : 0);
  $("srv-users").textContent = srv.users_active + " actifs / " + srv.users_total;
  const devices = $("srv-devices");
  devices.replaceChildren(String(srv.devices));
  if (srv.devices_alert) devices.append(" · ", iconEl("alert", 13, "warn"), " " + srv.devices_alert + " en alerte");
  $("srv-storage").textContent = size(srv.used_bytes) + " · corbeille " + size(srv.trash_bytes);
}

// ---- Synchronised folders and first-run setup ----------------------------------------------

const STATE_WORDS = {
  up_to_date: ["check", "ok", "À jour"],
  syncing: ["refresh", "", "Synchro…"],
  blocked: ["alert", "warn", "Problème"],
  paused: ["pause", "", "En pause"],
  stopped: ["pause", "", "Arrêté"],
  sleeping: ["pause", "", "En veille"],
};

let firstLoc = null;
let firstDest = null;

function where(remote) {
  return remote ? "☁ " + remote : "☁ Tout mon espace";
}

// Local paths are split at "/" only: on this system "\" is an ordinary character of a name.
function sepOf() {
  return "/";
}

function withoutTrailingSeparators(p) {
  return String(p).replace(/\/+$/, "");
}

function baseName(p) {
  const parts = String(p).split("/").filter((part) => part !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

function val(group) {
  const checked = document.querySelector('input[name="' + group + '"]:checked');
  return checked ? checked.value : "";
}

function renderFolders(v) {
  show($("folder-setup"), !v.local);
  show($("folder-set"), !!v.local);
  if (!firstLoc) $("suggested").textContent = v.suggested;
  if (!firstDest) $("first-dest").textContent = v.suggested;
  const list = $("folders");
  list.replaceChildren();
  for (const row of v.folders || []) {
    const word = STATE_WORDS[row.state] || ["refresh", "", "…"];
    const state = el("span", { className: "state", title: row.last_error || "" },
      iconEl(word[0], 13, word[1]), " " + (row.pending ? word[2] + " · " + row.pending : word[2]));
    const more = el("button", { type: "button", className: "square", title: "Actions" }, iconEl("more", 15));
    more.addEventListener("click", (event) => folderMenu(event, row));
    list.append(el("li", null, iconEl("folder", 16),
      el("div", { className: "fcol" },
        el("div", { className: "path", title: row.local, textContent: row.local }),
        el("div", { className: "where", textContent: where(row.remote) })),
      state, more));
  }
  show($("sidebar-tip"), !!v.is_mac);
}

function closeMenu() {
  for (const menu of document.querySelectorAll(".fmenu")) menu.remove();
}

function folderMenu(event, row) {
  event.stopPropagation();
  closeMenu();
  const isMac = !!(current && current.is_mac);
  const items = [
    ["Ouvrir le dossier", "", () => call("open_folder", { folder: row.id })],
    [isMac ? "Afficher dans le Finder" : "Afficher dans le gestionnaire de fichiers", "", () => call("reveal_folder", { folder: row.id })],
    ["Voir dans l'explorateur Tolvane", "", () => call("open_mirror")],
    ["Ne plus synchroniser ce dossier…", "danger", () => {
      const question = "Ne plus synchroniser «\u00a0" + row.local + "\u00a0» ?\n\nRien n'est supprimé : le dossier reste sur cet ordinateur et son contenu reste sur le serveur (" +
        where(row.remote) + "). Ils ne sont simplement plus synchronisés.";
      if (confirm(question)) call("remove_folder", { id: row.id });
    }],
  ];
  const menu = el("div", { className: "fmenu" });
  for (const [text, cls, action] of items) {
    const item = el("button", { type: "button", className: cls, textContent: text });
    item.addEventListener("click", (e) => {
      e.stopPropagation();
      closeMenu();
      action();
    });
    menu.append(item);
  }
  document.body.append(menu);
  const left = Math.min(event.clientX, window.innerWidth - menu.offsetWidth - 8);
  const top = Math.min(event.clientY, window.innerHeight - menu.offsetHeight - 8);
  menu.style.left = left + "px";
  menu.style.top = top + "px";
}

function dirText(entry) {
  return entry.name + (entry.shared_by ? " (partagé par " + entry.shared_by + ")" : "");
}

async function loadFirstDirs() {
  const list = $("first-dirs");
  let dirs;
  try {
    dirs = await window.tolvane.invoke("server_dirs", { path: "" });
  } catch (e) {
    list.replaceChildren(el("li", { className: "error", textContent: errorText(e) }));
    return;
  }
  list.replaceChildren();
  if (!dirs || !dirs.length) {
    list.append(el("li", { className: "muted", textContent: "Aucun dossier sur le serveur pour l'instant." }));
    return;
  }
  for (const entry of dirs) {
    list.append(el("li", null, el("label", null,
      el("input", { type: "checkbox", value: entry.path }), el("span", { textContent: dirText(entry) }))));
  }
}

function onFirstChange() {
  const choice = val("first");
  show($("first-server"), choice === "server");
  if (choice === "server") loadFirstDirs();
}

async function pickFirstLoc() {
  const picked = await call("pick_folder");
  if (typeof picked === "string" && picked) {
    firstLoc = picked;
    $("suggested").textContent = picked;
  }
}

async function pickFirstDest() {
  const picked = await call("pick_folder");
  if (typeof picked === "string" && picked) {
    firstDest = picked;
    $("first-dest").textContent = picked;
  }
}

async function firstGo() {
  const errorEl = $("first-error");
  errorEl.textContent = "";
  const choice = val("first");
  if (choice === "tolvane") {
    await call("setup_folder", { parent: firstLoc }, errorEl);
    return;
  }
  if (choice === "local") {
    openAdd("up");
    return;
  }
  const paths = [...$("first-dirs").querySelectorAll('input[type="checkbox"]:checked')].map((box) => box.value);
  if (!paths.length) {
    errorEl.textContent = "Cochez au moins un dossier.";
    return;
  }
  const base = withoutTrailingSeparators(firstDest || (current && current.suggested) || "");
  const sep = sepOf(base);
  for (const remote of paths) {
    const segments = remote.split("/");
    const name = segments[segments.length - 1];
    const answer = await call("add_folder", { local: base + sep + name, makeTolvane: false, remote: remote, createRemote: false }, errorEl);
    if (!isView(answer)) return;
  }
}

// ---- Add-folder wizard ---------------------------------------------------------------------

const BIG_FILES = 10000;
const BIG_BYTES = 5 * 1024 * 1024 * 1024;

let wiz = null;
let adding = false;

function newWizard(home) {
  // `localSeq` and `remoteSeq` number the choices: a count answered for an earlier choice
  // (or an earlier opening) is dropped.
  return { dir: null, local: null, localStats: null, remote: null, remoteStats: null, parent: home, existing: null, localSeq: 0, remoteSeq: 0 };
}

async function openAdd(dir) {
  let home;
  try {
    home = await window.tolvane.invoke("home_dir", {});
  } catch (e) {
    alert(errorText(e));
    return;
  }
  wiz = newWizard(String(home));
  const upLocal = $("up-local");
  upLocal.textContent = "Aucun dossier choisi";
  upLocal.removeAttribute("title");
  $("up-stats").textContent = "";
  $("down-stats").textContent = "";
  $("up-name").value = "";
  $("down-name").textContent = "…";
  $("down-existing").textContent = "—";
  $("down-existing").removeAttribute("title");
  $("down-parent").textContent = wiz.parent;
  $("down-parent").title = wiz.parent;
  show($("add-dialog"), true);
  wizStep(null);
  if (dir) start(dir);
}

function wizStep(dir) {
  show($("w-dir"), !dir);
  show($("w-upflow"), dir === "up");
  show($("w-downflow"), dir === "down");
  show($("w-back"), !!dir);
  show($("add-go"), !!dir);
  $("add-go").textContent = dir === "up" ? "Envoyer et synchroniser" : "Recevoir et synchroniser";
  $("add-error").textContent = "";
  recap();
}

async function start(dir) {
  const w = wiz;
  w.dir = dir;
  wizStep(dir);
  if (dir === "down") $("down-dirs").replaceChildren(el("li", { className: "muted", textContent: "Chargement…" }));
  if (dir === "up") $("up-parent").replaceChildren();
  let dirs = [];
  try {
    dirs = (await window.tolvane.invoke("server_dirs", { path: "" })) || [];
  } catch (e) {
    if (w !== wiz) return;
    $("add-error").textContent = errorText(e);
    dirs = [];
  }
  if (w !== wiz || w.dir !== dir) return;
  if (dir === "up") {
    const select = $("up-parent");
    select.replaceChildren();
    if (!dirs.length) select.append(el("option", { value: "", textContent: "Aucun dossier sur le serveur" }));
    for (const entry of dirs) select.append(el("option", { value: entry.path, textContent: entry.name }));
  } else {
    const list = $("down-dirs");
    list.replaceChildren();
    const item = (value, text) => {
      const radio = el("input", { type: "radio", name: "down-dir", value: value });
      radio.addEventListener("change", () => pickRemote(value));
      return el("li", null, el("label", null, radio, el("span", { textContent: text })));
    };
    for (const entry of dirs) list.append(item(entry.path, "📁 " + dirText(entry)));
    list.append(item("", "☁ Tout mon espace"));
  }
  recap();
}

function statsText(stats) {
  return count(stats[0]) + " fichier(s), " + humanSize(stats[1]);
}

async function pickLocal() {
  const w = wiz;
  const picked = await call("pick_folder");
  if (typeof picked !== "string" || !picked || w !== wiz) return;
  w.local = picked;
  w.localStats = null;
  const seq = ++w.localSeq;
  const upLocal = $("up-local");
  upLocal.textContent = picked;
  upLocal.title = picked;
  if (!$("up-name").value) $("up-name").value = baseName(picked);
  $("up-stats").textContent = "(calcul…)";
  recap();
  let stats = null;
  try {
    stats = await window.tolvane.invoke("local_stats", { local: picked });
  } catch (e) {
    stats = null;
  }
  if (w !== wiz || seq !== w.localSeq) return;
  w.localStats = stats;
  $("up-stats").textContent = stats ? statsText(stats) : "";
  recap();
}

async function pickRemote(path) {
  const w = wiz;
  w.remote = path;
  w.remoteStats = null;
  const seq = ++w.remoteSeq;
  $("down-name").textContent = "«\u00a0" + (path === "" ? "Tolvane" : baseName(path)) + "\u00a0»";
  $("down-stats").textContent = "(calcul…)";
  recap();
  let stats = null;
  try {
    stats = await window.tolvane.invoke("server_stats", { path: path });
  } catch (e) {
    stats = null;
  }
  if (w !== wiz || seq !== w.remoteSeq) return;
  w.remoteStats = stats;
  $("down-stats").textContent = stats ? statsText(stats) : "";
  recap();
}

async function pickParent() {
  const w = wiz;
  const picked = await call("pick_folder");
  if (typeof picked !== "string" || !picked || w !== wiz) return;
  w.parent = picked;
  $("down-parent").textContent = picked;
  $("down-parent").title = picked;
  checkOption("down-dest", "create");
}

async function pickExisting() {
  const w = wiz;
  const picked = await call("pick_folder");
  if (typeof picked !== "string" || !picked || w !== wiz) return;
  w.existing = picked;
  $("down-existing").textContent = picked;
  $("down-existing").title = picked;
  checkOption("down-dest", "existing");
}

function checkOption(group, value) {
  const radio = document.querySelector('input[name="' + group + '"][value="' + value + '"]');
  if (radio) radio.checked = true;
  recap();
}

function plan() {
  if (!wiz) return null;
  if (wiz.dir === "up") {
    if (!wiz.local) return null;
    const remote = val("up-dest") === "in" ? $("up-parent").value + "/" + baseName(wiz.local) : $("up-name").value.trim();
    return { local: wiz.local, makeTolvane: false, remote: remote, createRemote: true };
  }
  if (wiz.dir === "down") {
    if (wiz.remote === null) return null;
    if (val("down-dest") === "existing") {
      if (!wiz.existing) return null;
      return { local: wiz.existing, makeTolvane: false, remote: wiz.remote, createRemote: false };
    }
    const name = wiz.remote === "" ? "Tolvane" : baseName(wiz.remote);
    const parent = withoutTrailingSeparators(wiz.parent);
    return { local: parent + sepOf(parent) + name, makeTolvane: false, remote: wiz.remote, createRemote: false };
  }
  return null;
}

function recap() {
  const box = $("w-recap");
  const p = wiz && wiz.dir ? plan() : null;
  if (!p) {
    box.textContent = "";
    return;
  }
  const side = p.remote ? "☁ " + p.remote : "☁ tout votre espace";
  if (wiz.dir === "up") {
    const what = wiz.localStats ? count(wiz.localStats[0]) + " fichier(s) (" + humanSize(wiz.localStats[1]) + ") seront envoyés" : "Son contenu sera envoyé";
    box.textContent = p.local + "  →  " + side + ". " + what + ". Le dossier reste à sa place sur cet ordinateur et reste synchronisé ensuite. Rien n'est supprimé.";
  } else {
    const what = wiz.remoteStats ? count(wiz.remoteStats[0]) + " fichier(s) (" + humanSize(wiz.remoteStats[1]) + ") vont arriver sur cet ordinateur" : "Son contenu va arriver sur cet ordinateur";
    box.textContent = side + "  →  " + p.local + ". " + what + ". " +
      (val("down-dest") === "existing" ? "Le contenu de ce dossier s'ajoute à celui du serveur. " : "") + "Rien n'est supprimé.";
  }
}

async function addGo() {
  if (adding || !wiz) return;
  const errorEl = $("add-error");
  errorEl.textContent = "";
  const p = plan();
  if (!p) {
    errorEl.textContent = wiz.dir === "up" ? "Choisissez le dossier de cet ordinateur." : "Choisissez le dossier du serveur et sa place sur cet ordinateur.";
    return;
  }
  if (wiz.dir === "up" && val("up-dest") === "root" && !p.remote) {
    errorEl.textContent = "Indiquez le nom du dossier sur le serveur.";
    return;
  }
  const segments = p.remote.split("/");
  if (segments[segments.length - 1].includes("\\")) {
    errorEl.textContent = "Nom de dossier invalide.";
    return;
  }
  const stats = wiz.dir === "up" ? wiz.localStats : wiz.remoteStats;
  if (stats && (stats[0] >= BIG_FILES || stats[1] >= BIG_BYTES)) {
    const to = wiz.dir === "up" ? "envoyer sur le serveur" : "recevoir sur cet ordinateur";
    if (!confirm("C'est un gros dossier : " + count(stats[0]) + " fichier(s), " + humanSize(stats[1]) + " à " + to + ".\n\nContinuer ?")) return;
  }
  const button = $("add-go");
  adding = true;
  button.disabled = true;
  let answer;
  try {
    answer = await call("add_folder", p, errorEl);
  } finally {
    button.disabled = false;
    adding = false;
  }
  if (isView(answer)) show($("add-dialog"), false);
}

// ---- Problems ------------------------------------------------------------------------------

function issueItem(iconName, iconClass, head, headTitle, message, buttons) {
  const b = el("b", { textContent: head });
  if (headTitle) b.title = headTitle;
  const row = el("div", { className: "ibtns" });
  for (const [content, cls, action] of buttons) {
    const button = el("button", { type: "button", className: cls });
    if (typeof content === "string") button.textContent = content;
    else button.append(...content);
    button.addEventListener("click", action);
    row.append(button);
  }
  return el("li", null, el("div", { className: "ihead" }, iconEl(iconName, 15, iconClass), b),
    el("div", { className: "imsg", textContent: message }), row);
}

function questionDate(ts) {
  return new Date(ts * 1000).toLocaleString("fr-FR", { weekday: "long", day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" });
}

function renderIssues(list) {
  show($("issues-card"), list.length > 0);
  $("issues-title").textContent = "À régler (" + list.length + ")";
  show($("retry-row"), list.some((e) => e.kind === "error" || e.kind === "conflict"));
  const ul = $("issues");
  ul.replaceChildren();
  for (const e of list) {
    const folder = e.folder || null;
    if (e.kind === "device_question") {
      const message = "Le " + questionDate(current.device_question_at) + ", il a cessé de répondre sans passer par la veille ou l'arrêt (coupure de courant, batterie vide, plantage ou réseau coupé). C'était voulu ?";
      ul.append(issueItem("alert", "warn", "Cet ordinateur s'est arrêté brutalement", "", message, [
        ["Oui, c'était voulu", "go", () => call("answer_device", { answer: "intended" })],
        ["Non, ce n'était pas voulu", "", () => call("answer_device", { answer: "not_intended" })],
        ["Me demander plus tard", "", () => call("answer_device", { answer: "later" })],
      ]));
    } else if (e.kind === "mass_delete") {
      ul.append(issueItem("alert", "warn", "Fichiers disparus de " + e.path, e.path, e.message, [
        ["Les récupérer depuis le serveur", "go", () => call("mass_delete", { folder: folder, confirm: false })],
        ["Les supprimer aussi du serveur", "", () => {
          if (confirm("Supprimer aussi ces fichiers du serveur et de vos autres appareils ?\n\nIls iront dans la corbeille Tolvane (récupérables 30 jours).")) {
            call("mass_delete", { folder: folder, confirm: true });
          }
        }],
      ]));
    } else if (e.kind === "perm") {
      ul.append(issueItem("shield", "warn", e.path, "", e.message, [
        [[iconEl("settings", 13), e.ask ? "Autoriser" : "Ouvrir les Réglages"], "go", () => openPerm(e.perm)],
      ]));
    } else if (e.kind === "conflict") {
      const which = { folder: folder, copy: e.path, original: e.original };
      const resolve = (choice) => () => call("resolve_conflict", { folder: folder, copy: e.path, original: e.original, choice: choice });
      ul.append(issueItem("alert", "warn", e.original, e.original, "Modifié ici et sur le serveur. Votre version : «\u00a0" + e.path + "\u00a0»", [
        ["Garder la mienne", "go", resolve("mine")],
        ["Garder celle du serveur", "", resolve("server")],
        ["Garder les deux", "", resolve("both")],
        ["Comparer…", "", () => call("compare_conflict", which)],
      ]));
    } else {
      ul.append(issueItem("xcircle", "err", e.path, e.path, e.message, [
        [[iconEl("refresh", 13), "Réessayer"], "go", () => call("sync_now")],
      ]));
    }
  }
}

// ---- Preferences ---------------------------------------------------------------------------

function renderPrefs(v) {
  $("autostart").checked = !!v.autostart;
  $("dock").checked = !!v.show_in_dock;
  $("notifications").checked = !!v.notifications;
  $("auto-update").checked = !!v.auto_update;
  applyTheme(v.theme);
  show($("dock-row"), !!v.is_mac);
}

function savePrefs(theme) {
  return call("set_app_prefs", {
    showInDock: $("dock").checked,
    notifications: $("notifications").checked,
    autoUpdate: $("auto-update").checked,
    theme: theme || (current && current.theme) || "system",
  });
}

// ---- Ignored files -------------------------------------------------------------------------

function renderRules(v) {
  const list = $("rules");
  list.replaceChildren();
  const patterns = v.excludes || [];
  const labels = v.exclude_labels || [];
  if (!patterns.length) {
    list.append(el("li", { className: "muted", textContent: "Aucune règle : tout est synchronisé (sauf les fichiers système)." }));
    return;
  }
  patterns.forEach((pattern, i) => {
    const remove = el("button", { type: "button", className: "square", title: "Ne plus ignorer" }, iconEl("x", 14));
    remove.addEventListener("click", () => removeRule(pattern));
    list.append(el("li", null,
      el("span", { className: "label", textContent: labels[i] ? labels[i] : pattern }, el("code", { textContent: pattern })),
      remove));
  });
}

async function addRule(event) {
  event.preventDefault();
  const input = $("rule-input");
  const pattern = input.value.trim();
  if (!pattern) return;
  const answer = await call("add_exclude", { pattern: pattern }, $("rule-error"));
  if (isView(answer)) input.value = "";
}

async function removeRule(pattern) {
  try {
    await window.tolvane.invoke("remove_exclude", { pattern: pattern });
    render(await window.tolvane.invoke("get_view", {}));
  } catch (e) {
    $("rule-error").textContent = errorText(e);
  }
}

function resetRules() {
  if (!confirm("Rétablir la liste d'origine des fichiers ignorés ? Vos règles personnelles seront retirées.")) return;
  call("set_excludes", { excludes: null });
}

// ---- Permissions ---------------------------------------------------------------------------

const PERM_LABELS = {
  finder: "Pastilles Finder désactivées",
  notifications: "Notifications non autorisées",
  login: "Tolvane ne se lance pas à l'ouverture de session",
};

let perms = {};

function known(state) {
  return state === true || state === false;
}

function permState(v, key) {
  if (key === "login") return !!(v && v.autostart);
  return perms[key];
}

function renderPerms(v) {
  for (const row of document.querySelectorAll("[data-perm]")) {
    const key = row.getAttribute("data-perm");
    const state = permState(v, key);
    const place = row.querySelector(".perm-icon");
    if (state === true) place.replaceChildren(iconEl("check", 16, "ok"));
    else if (state === false) place.replaceChildren(iconEl("xcircle", 16, "err"));
    else place.replaceChildren(iconEl("alert", 16, "warn"));
    row.querySelector("button").textContent = key === "notifications" && !known(state) ? "Autoriser" : "Réglages";
  }
}

function permIssues(v) {
  if (!v.is_mac) return [];
  const out = [];
  for (const key of ["finder", "notifications", "login"]) {
    const state = permState(v, key);
    const unknownNotif = key === "notifications" && !known(state);
    if (state === false || (unknownNotif && v.notifications && perms.loaded)) {
      const ask = unknownNotif;
      out.push({
        kind: "perm", perm: key, ask: ask, path: PERM_LABELS[key],
        message: ask ? "macOS va vous demander l'autorisation : répondez «\u00a0Autoriser\u00a0»." : "Ouvrez les Réglages pour l'autoriser : Tolvane fonctionnera mieux.",
      });
    }
  }
  return out;
}

async function refreshPerms() {
  let answer;
  try {
    answer = await window.tolvane.invoke("get_permissions", {});
  } catch (e) {
    return;
  }
  perms = Object.assign({}, answer, { loaded: true });
  if (current) render(current);
}

async function openPerm(key) {
  if (key === "login" && current && !current.autostart) {
    await call("set_autostart", { enabled: true });
  } else {
    try {
      const answer = await window.tolvane.invoke("open_permission", { what: key });
      perms = Object.assign({}, answer, { loaded: true });
    } catch (e) {
      // The permission stays as last known; the next refresh tells.
    }
  }
  if (current) render(current);
}

// ---- Update bar ----------------------------------------------------------------------------

let upd = { phase: "idle", current: null, later: false };

function mb(bytes) {
  return (Number(bytes) / 1048576).toFixed(1).replace(".", ",") + " Mo";
}

function renderUpdate(v) {
  if (v) upd.current = v.version;
  const bar = $("update-bar");
  bar.classList.remove("available", "uptodate", "error");
  const upToDate = (version) => "Tolvane " + (version ? version + " " : "") + "est à jour";
  let iconNode = iconEl("check", 16, "ok");
  let text = upToDate(upd.current);
  let sub = "";
  let button = "Rechercher";
  let primary = false;
  let later = false;
  let progress = null; // null: none; "indeterminate"; or a ratio
  const spinner = () => el("span", { className: "spinner" });
  switch (upd.phase) {
    case "checking":
      iconNode = spinner();
      text = "Recherche de mises à jour…";
      button = null;
      break;
    case "uptodate":
      bar.classList.add("uptodate");
      text = upToDate(upd.version);
      sub = "Vous avez la dernière version.";
      break;
    case "available":
      bar.classList.add("available");
      iconNode = iconEl("download", 16);
      text = "Nouvelle version " + upd.version + " disponible";
      sub = upd.notes || "";
      button = "Télécharger";
      primary = true;
      break;
    case "downloading":
      bar.classList.add("available");
      iconNode = spinner();
      text = "Téléchargement de la version " + upd.version + "…";
      button = null;
      if (upd.total) {
        progress = upd.downloaded / upd.total;
        sub = Math.floor(progress * 100) + " % · " + mb(upd.downloaded) + " sur " + mb(upd.total);
      } else {
        progress = "indeterminate";
        sub = mb(upd.downloaded);
      }
      break;
    case "ready":
      bar.classList.add("available");
      primary = true;
      if (upd.later) {
        text = "Version " + upd.version + " prête à installer";
        button = "Installer";
      } else {
        text = "Version " + upd.version + " téléchargée et vérifiée";
        sub = "L'installation redémarre Tolvane quelques secondes. Vos fichiers ne sont pas touchés.";
        button = "Installer maintenant";
        later = true;
      }
      break;
    case "waiting":
    case "installing":
      bar.classList.add("available");
      iconNode = spinner();
      text = upd.message || "Installation…";
      button = null;
      progress = upd.countdown ? (5 - upd.countdown + 1) / 5 : "indeterminate";
      break;
    case "error":
      bar.classList.add("error");
      iconNode = iconEl("refresh", 16);
      text = upd.message || "Mise à jour impossible";
      sub = "Vérifiez votre connexion puis réessayez.";
      button = "Réessayer";
      break;
    default:
      break;
  }
  $("update-icon").replaceChildren(iconNode);
  $("update-text").textContent = text;
  $("update-sub").textContent = sub;
  const btn = $("update-btn");
  show(btn, button !== null);
  if (button !== null) btn.textContent = button;
  btn.classList.toggle("primary", primary);
  show($("update-later"), later);
  const bar2 = $("update-progress");
  show(bar2, progress !== null);
  bar2.classList.toggle("indeterminate", progress === "indeterminate");
  const fill = $("update-fill");
  if (typeof progress === "number") fill.style.width = Math.round(Math.min(1, Math.max(0, progress)) * 100) + "%";
  else fill.style.removeProperty("width");
}

function onUpdateButton() {
  const command = upd.phase === "available" ? "update_download" : upd.phase === "ready" ? "update_install" : "update_check";
  window.tolvane.invoke(command, {}).catch(() => {});
}

function onUpdateState(state) {
  const later = upd.later && state && state.phase === "ready";
  upd = Object.assign({}, state, { current: upd.current, later: later });
  renderUpdate();
}

// ---- Events, timers and start-up -----------------------------------------------------------

function focusSection(name) {
  const card = name === "ignored" ? $("ignored-card") : $("perms-card");
  card.scrollIntoView({ behavior: "smooth", block: "center" });
  card.classList.remove("flash");
  void card.offsetWidth;
  card.classList.add("flash");
}

function placeStaticIcons() {
  for (const node of document.querySelectorAll("[data-icon]")) {
    node.insertBefore(iconEl(node.getAttribute("data-icon"), 15), node.firstChild);
  }
  $("logo").replaceChildren(iconEl("cloud", 18));
  $("tip-icon").replaceChildren(iconEl("bulb", 14));
  $("acct-user-icon").replaceChildren(iconEl("user", 15));
  $("acct-server-icon").replaceChildren(iconEl("server", 15));
}

function attachHandlers() {
  $("login-form").addEventListener("submit", submitLogin);
  $("logout-btn").addEventListener("click", logout);
  $("web-btn").addEventListener("click", () => call("open_web"));
  $("browser-btn").addEventListener("click", () => call("open_browser"));
  $("open-btn").addEventListener("click", () => call("open_folder", {}));
  $("sync-btn").addEventListener("click", () => call("sync_now"));
  $("pause-btn").addEventListener("click", togglePause);
  $("admin-btn").addEventListener("click", () => call("open_admin"));
  for (const radio of document.querySelectorAll('input[name="first"]')) radio.addEventListener("change", onFirstChange);
  $("first-loc-btn").addEventListener("click", pickFirstLoc);
  $("first-dest-btn").addEventListener("click", pickFirstDest);
  $("first-go").addEventListener("click", firstGo);
  $("add-folder-btn").addEventListener("click", () => openAdd());
  $("mirror-btn").addEventListener("click", () => call("open_mirror"));
  document.addEventListener("click", closeMenu);
  $("w-up").addEventListener("click", () => start("up"));
  $("w-down").addEventListener("click", () => start("down"));
  $("w-back").addEventListener("click", () => openAdd());
  $("add-cancel").addEventListener("click", () => show($("add-dialog"), false));
  $("up-pick").addEventListener("click", pickLocal);
  $("up-name").addEventListener("input", () => checkOption("up-dest", "root"));
  $("up-parent").addEventListener("change", () => checkOption("up-dest", "in"));
  for (const radio of document.querySelectorAll('input[name="up-dest"], input[name="down-dest"]')) radio.addEventListener("change", recap);
  $("down-parent-btn").addEventListener("click", pickParent);
  $("down-existing-btn").addEventListener("click", pickExisting);
  $("add-go").addEventListener("click", addGo);
  $("retry-all-btn").addEventListener("click", () => call("sync_now"));
  $("autostart").addEventListener("change", () => call("set_autostart", { enabled: $("autostart").checked }));
  for (const id of ["dock", "notifications", "auto-update"]) $(id).addEventListener("change", () => savePrefs());
  for (const button of document.querySelectorAll("[data-theme-opt]")) {
    button.addEventListener("click", () => {
      const theme = button.getAttribute("data-theme-opt");
      applyTheme(theme);
      savePrefs(theme);
    });
  }
  $("rule-form").addEventListener("submit", addRule);
  $("rules-reset").addEventListener("click", resetRules);
  for (const row of document.querySelectorAll("[data-perm]")) {
    row.querySelector("button").addEventListener("click", () => openPerm(row.getAttribute("data-perm")));
  }
  $("update-btn").addEventListener("click", onUpdateButton);
  $("update-later").addEventListener("click", () => {
    upd.later = true;
    renderUpdate();
  });
}

async function boot() {
  placeStaticIcons();
  attachHandlers();
  renderUpdate();
  window.tolvane.listen("update-state", (e) => onUpdateState(e.payload));
  window.tolvane.listen("focus-section", (e) => focusSection(e.payload));
  window.tolvane.listen("view", (e) => render(e.payload));
  window.tolvane.invoke("update_state", {}).then((state) => {
    upd = Object.assign({}, state, { current: upd.current, later: upd.later });
    renderUpdate();
  }, () => {});

  const visible = () => document.visibilityState === "visible";
  setInterval(() => { if (visible()) refreshServer(); }, 60000);
  setInterval(() => { if (visible()) refreshPerms(); }, 15000);
  setInterval(() => { if (current) render(current); }, 30000);
  window.addEventListener("focus", () => {
    refreshServer();
    refreshPerms();
  });

  try {
    $("device").value = await window.tolvane.invoke("default_device", {});
    render(await window.tolvane.invoke("get_view", {}));
  } catch (e) {
    return;
  }
  refreshPerms();
  refreshServer();
}

boot();
