// The add-folder wizard: its two flows, the arguments it builds, its own refusals, the big-folder
// question, late counts and a double press.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { harness } from "./support.mjs";
import { view } from "./fixtures.mjs";

const h = harness();
before(h.before);
after(h.after);

const DIRS = [{ path: "Photos", name: "Photos", shared_by: null }, { path: "Equipe/Docs", name: "Docs", shared_by: "bruno" }];
const GIB = 1024 ** 3;

async function openWizard(answers = {}) {
  const t = await h.open(view(), { answers: { home_dir: { value: "/home/alice" }, server_dirs: { value: DIRS }, add_folder: { value: view() }, ...answers } });
  await t.page.click("#add-folder-btn");
  await t.settle();
  return t;
}

const lastAdd = async (t) => (await t.calls("add_folder")).at(-1)?.args;

test("the wizard opens at the direction step; back gives a fresh wizard; cancel hides it", async () => {
  const t = await openWizard();
  assert.equal(await t.visible("#add-dialog"), true);
  assert.equal(await t.visible("#w-dir"), true);
  assert.equal(await t.visible("#add-go"), false);
  assert.equal(await t.visible("#w-back"), false);
  await t.page.click("#w-down");
  await t.settle();
  assert.equal(await t.text("#add-go"), "Recevoir et synchroniser");
  assert.equal(await t.text("#down-parent"), "/home/alice");
  assert.deepEqual(await t.page.$$eval("#down-dirs li", (l) => l.map((x) => x.textContent)), ["📁 Photos", "📁 Docs (partagé par bruno)", "☁ Tout mon espace"]);
  assert.equal(await t.page.locator("#down-dirs input:checked").count(), 0);
  await t.page.click("#w-back");
  await t.settle();
  assert.equal(await t.visible("#w-dir"), true);
  await t.page.click("#w-up");
  await t.settle();
  assert.equal(await t.text("#add-go"), "Envoyer et synchroniser");
  assert.deepEqual(await t.page.$$eval("#up-parent option", (o) => o.map((x) => [x.value, x.textContent])), [["Photos", "Photos"], ["Equipe/Docs", "Docs"]]);
  await t.page.click("#add-cancel");
  assert.equal(await t.visible("#add-dialog"), false);
  await t.close();
});

test("up: the local folder names the server folder once; typing or choosing selects the option; the plan", async () => {
  const t = await openWizard({ pick_folder: { seq: [{ value: "/home/alice/Projets" }, { value: "/home/alice/Autre" }] }, local_stats: { value: [12, 1536] } });
  await t.page.click("#w-up");
  await t.settle();
  await t.page.click("#add-go");
  assert.equal(await t.text("#add-error"), "Choisissez le dossier de cet ordinateur.");
  await t.page.click("#up-pick");
  await t.settle();
  assert.equal(await t.text("#up-local"), "/home/alice/Projets");
  assert.equal(await t.page.inputValue("#up-name"), "Projets");
  assert.equal(await t.text("#up-stats"), "12 fichier(s), 1,5 Ko");
  assert.equal(await t.text("#w-recap"), "/home/alice/Projets  →  ☁ Projets. 12 fichier(s) (1,5 Ko) seront envoyés. Le dossier reste à sa place sur cet ordinateur et reste synchronisé ensuite. Rien n'est supprimé.");
  await t.page.click("#up-pick");
  await t.settle();
  assert.equal(await t.page.inputValue("#up-name"), "Projets");
  await t.page.selectOption("#up-parent", "Equipe/Docs");
  assert.equal(await t.page.isChecked("input[name=up-dest][value=in]"), true);
  await t.page.click("#add-go");
  await t.settle();
  assert.deepEqual(await lastAdd(t), { local: "/home/alice/Autre", makeTolvane: false, remote: "Equipe/Docs/Autre", createRemote: true });
  assert.equal(await t.visible("#add-dialog"), false);
  await t.page.click("#add-folder-btn");
  await t.settle();
  await t.page.click("#w-up");
  await t.settle();
  // The options keep their state across openings; typing a name selects the root option again.
  assert.equal(await t.page.isChecked("input[name=up-dest][value=in]"), true);
  await t.page.fill("#up-name", "  ");
  assert.equal(await t.page.isChecked("input[name=up-dest][value=root]"), true);
  await t.close();
});

test("up: its own refusals; a failed add keeps the dialog and the choices", async () => {
  const t = await openWizard({ pick_folder: { value: "/home/alice/Projets" }, local_stats: { error: "illisible" }, add_folder: { error: "ce dossier est déjà synchronisé" } });
  await t.page.click("#w-up");
  await t.settle();
  await t.page.click("#up-pick");
  await t.settle();
  assert.equal(await t.text("#up-stats"), "");
  assert.match(await t.text("#w-recap"), /Son contenu sera envoyé\./);
  await t.page.fill("#up-name", "   ");
  await t.page.click("#add-go");
  assert.equal(await t.text("#add-error"), "Indiquez le nom du dossier sur le serveur.");
  await t.page.fill("#up-name", "a\\b");
  await t.page.click("#add-go");
  assert.equal(await t.text("#add-error"), "Nom de dossier invalide.");
  assert.equal((await t.calls("add_folder")).length, 0);
  await t.page.fill("#up-name", " Projets ");
  await t.page.click("#add-go");
  await t.settle();
  assert.deepEqual(await lastAdd(t), { local: "/home/alice/Projets", makeTolvane: false, remote: "Projets", createRemote: true });
  assert.equal(await t.text("#add-error"), "ce dossier est déjà synchronisé");
  assert.equal(await t.visible("#add-dialog"), true);
  assert.equal(await t.page.inputValue("#up-name"), " Projets ");
  await t.close();
});

test("up: without server folders the list offers one empty entry, and a failed list shows its error", async () => {
  const t = await openWizard({ server_dirs: { error: "serveur injoignable" }, pick_folder: { value: "/home/alice/Projets" }, local_stats: { value: [1, 1] } });
  await t.page.click("#w-up");
  await t.settle();
  assert.equal(await t.text("#add-error"), "serveur injoignable");
  assert.deepEqual(await t.page.$$eval("#up-parent option", (o) => o.map((x) => [x.value, x.textContent])), [["", "Aucun dossier sur le serveur"]]);
  await t.page.click("#up-pick");
  await t.settle();
  await t.page.selectOption("#up-parent", "");
  await t.page.dispatchEvent("#up-parent", "change");
  await t.page.click("#add-go");
  await t.settle();
  assert.deepEqual(await lastAdd(t), { local: "/home/alice/Projets", makeTolvane: false, remote: "/Projets", createRemote: true });
  await t.close();
});

test("down: the whole space into a new Tolvane folder, a chosen folder into an existing one", async () => {
  const t = await openWizard({ server_stats: { value: [3, 2048] }, pick_folder: { seq: [{ value: "/data/" }, { value: "/home/alice/Existant" }] } });
  await t.page.click("#w-down");
  await t.settle();
  await t.page.click("#add-go");
  assert.equal(await t.text("#add-error"), "Choisissez le dossier du serveur et sa place sur cet ordinateur.");
  await t.page.check("#down-dirs li >> nth=2 >> input");
  await t.settle();
  assert.equal(await t.text("#down-name"), "«\u00a0Tolvane\u00a0»");
  assert.equal(await t.text("#down-stats"), "3 fichier(s), 2 Ko");
  assert.equal(await t.text("#w-recap"), "☁ tout votre espace  →  /home/alice/Tolvane. 3 fichier(s) (2 Ko) vont arriver sur cet ordinateur. Rien n'est supprimé.");
  await t.page.click("#add-go");
  await t.settle();
  assert.deepEqual(await lastAdd(t), { local: "/home/alice/Tolvane", makeTolvane: false, remote: "", createRemote: false });
  await t.page.click("#add-folder-btn");
  await t.settle();
  await t.page.click("#w-down");
  await t.settle();
  await t.page.check("#down-dirs li >> nth=1 >> input");
  await t.settle();
  assert.equal(await t.text("#down-name"), "«\u00a0Docs\u00a0»");
  await t.page.click("#down-parent-btn");
  await t.settle();
  assert.equal(await t.text("#down-parent"), "/data/");
  assert.match(await t.text("#w-recap"), /→ {2}\/data\/Docs\./);
  await t.page.click("#down-existing-btn");
  await t.settle();
  assert.equal(await t.page.isChecked("input[name=down-dest][value=existing]"), true);
  assert.equal(await t.text("#w-recap"), "☁ Equipe/Docs  →  /home/alice/Existant. 3 fichier(s) (2 Ko) vont arriver sur cet ordinateur. Le contenu de ce dossier s'ajoute à celui du serveur. Rien n'est supprimé.");
  await t.page.click("#add-go");
  await t.settle();
  assert.deepEqual(await lastAdd(t), { local: "/home/alice/Existant", makeTolvane: false, remote: "Equipe/Docs", createRemote: false });
  await t.close();
});

test("down: a backslash in a local parent is an ordinary character, the separator stays /", async () => {
  const t = await openWizard({ home_dir: { value: "/home/a\\b" }, server_stats: { value: [1, 1] } });
  await t.page.click("#w-down");
  await t.settle();
  await t.page.check("#down-dirs li >> nth=0 >> input");
  await t.settle();
  await t.page.click("#add-go");
  await t.settle();
  assert.equal((await lastAdd(t)).local, "/home/a\\b/Photos");
  await t.close();
});

test("the big-folder question: at 10 000 files or 5 GiB, not below; declined invokes nothing", async () => {
  const cases = [[[10000, 1], true], [[1, 5 * GIB], true], [[9999, 4 * GIB], false]];
  for (const [stats, asks] of cases) {
    const t = await openWizard({ pick_folder: { value: "/home/alice/Gros" }, local_stats: { value: stats } });
    t.confirm = false;
    await t.page.click("#w-up");
    await t.settle();
    await t.page.click("#up-pick");
    await t.settle();
    await t.page.click("#add-go");
    await t.settle();
    const confirms = t.dialogs.filter((d) => d.type === "confirm");
    assert.equal(confirms.length, asks ? 1 : 0, JSON.stringify(stats));
    assert.equal((await t.calls("add_folder")).length, asks ? 0 : 1);
    if (asks && stats[0] === 10000) assert.equal(confirms[0].message, "C'est un gros dossier : 10\u202f000 fichier(s), 1 o à envoyer sur le serveur.\n\nContinuer ?");
    await t.close();
  }
});

test("a late count for an earlier choice is dropped; a count still running asks nothing", async () => {
  const t = await openWizard({ server_stats: { defer: true } });
  await t.page.click("#w-down");
  await t.settle();
  await t.page.check("#down-dirs li >> nth=0 >> input");
  await t.page.check("#down-dirs li >> nth=1 >> input");
  await t.settle();
  // The second choice's answer comes first, then the first one's, which must not count.
  await t.page.evaluate(() => {
    const [first, second] = window.__stub.pending.server_stats;
    second.resolve([5, 10]);
    return new Promise((r) => setTimeout(r, 0)).then(() => first.resolve([20000, 1]));
  });
  await t.settle();
  assert.equal(await t.text("#down-stats"), "5 fichier(s), 10 o");
  await t.page.click("#add-go");
  await t.settle();
  assert.equal(t.dialogs.length, 0);
  assert.equal((await t.calls("add_folder")).length, 1);
  await t.close();
});

test("pressing the go button twice while the command runs invokes it once", async () => {
  const t = await openWizard({ add_folder: { defer: true }, server_stats: { value: [1, 1] } });
  await t.page.click("#w-down");
  await t.settle();
  await t.page.check("#down-dirs li >> nth=0 >> input");
  await t.settle();
  await t.page.click("#add-go");
  await t.page.evaluate(() => document.getElementById("add-go").click());
  await t.settle();
  assert.equal((await t.calls("add_folder")).length, 1);
  assert.equal(await t.page.isDisabled("#add-go"), true);
  await t.resolve("add_folder", view());
  await t.settle();
  assert.equal(await t.page.isDisabled("#add-go"), false);
  assert.equal(await t.visible("#add-dialog"), false);
  await t.close();
});
