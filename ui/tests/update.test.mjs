// The update bar: each phase as the back end reports it, and its button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { harness } from "./support.mjs";
import { view } from "./fixtures.mjs";

const h = harness();
before(h.before);
after(h.after);

const state = (over) => ({ phase: "idle", version: null, notes: null, downloaded: 0, total: null, countdown: null, message: null, ...over });

async function bar(t) {
  return t.page.evaluate(() => {
    const b = document.getElementById("update-bar");
    const vis = (id) => !document.getElementById(id).classList.contains("hidden");
    const p = document.getElementById("update-progress");
    return {
      cls: [...b.classList].join(" "),
      icon: b.querySelector("#update-icon > *").getAttribute("class"),
      text: document.getElementById("update-text").textContent,
      sub: document.getElementById("update-sub").textContent,
      button: vis("update-btn") ? document.getElementById("update-btn").textContent + (document.getElementById("update-btn").classList.contains("primary") ? "*" : "") : null,
      later: vis("update-later"),
      progress: vis("update-progress") ? (p.classList.contains("indeterminate") ? "indeterminate" : document.getElementById("update-fill").style.width) : null,
    };
  });
}

test("before any state the bar reads the view's version and offers a check", async () => {
  const t = await h.open(view(), { answers: { update_state: { error: "pas là" }, update_check: { value: null } } });
  assert.deepEqual(await bar(t), { cls: "", icon: "ic ok", text: "Tolvane 0.1.25 est à jour", sub: "", button: "Rechercher", later: false, progress: null });
  await t.page.click("#update-btn");
  await t.settle();
  assert.equal((await t.calls("update_check")).length, 1);
  await t.close();
});

test("every phase of the update bar", async () => {
  const t = await h.open(view(), { answers: { update_state: { value: state({ phase: "checking" }) } } });
  assert.equal((await bar(t)).text, "Recherche de mises à jour…");
  const cases = [
    [state({ phase: "checking" }), { cls: "", icon: "spinner", text: "Recherche de mises à jour…", sub: "", button: null, later: false, progress: null }],
    [state({ phase: "uptodate", version: "0.1.25" }), { cls: "uptodate", icon: "ic ok", text: "Tolvane 0.1.25 est à jour", sub: "Vous avez la dernière version.", button: "Rechercher", later: false, progress: null }],
    [state({ phase: "available", version: "0.2.0", notes: "Plus rapide.\nMoins de bogues." }), { cls: "available", icon: "ic ", text: "Nouvelle version 0.2.0 disponible", sub: "Plus rapide.\nMoins de bogues.", button: "Télécharger*", later: false, progress: null }],
    [state({ phase: "downloading", version: "0.2.0", downloaded: 10485760, total: 20971520 }), { cls: "available", icon: "spinner", text: "Téléchargement de la version 0.2.0…", sub: "50 % · 10,0 Mo sur 20,0 Mo", button: null, later: false, progress: "50%" }],
    [state({ phase: "downloading", version: "0.2.0", downloaded: 1572864 }), { cls: "available", icon: "spinner", text: "Téléchargement de la version 0.2.0…", sub: "1,5 Mo", button: null, later: false, progress: "indeterminate" }],
    [state({ phase: "ready", version: "0.2.0" }), { cls: "available", icon: "ic ok", text: "Version 0.2.0 téléchargée et vérifiée", sub: "L'installation redémarre Tolvane quelques secondes. Vos fichiers ne sont pas touchés.", button: "Installer maintenant*", later: true, progress: null }],
    [state({ phase: "waiting", message: "En attente de la fin de la synchronisation…" }), { cls: "available", icon: "spinner", text: "En attente de la fin de la synchronisation…", sub: "", button: null, later: false, progress: "indeterminate" }],
    [state({ phase: "installing", countdown: 3, message: "Tolvane 0.2.0 est installé. Redémarrage dans 3 s…" }), { cls: "available", icon: "spinner", text: "Tolvane 0.2.0 est installé. Redémarrage dans 3 s…", sub: "", button: null, later: false, progress: "60%" }],
    [state({ phase: "installing", countdown: 5 }), { cls: "available", icon: "spinner", text: "Installation…", sub: "", button: null, later: false, progress: "20%" }],
    [state({ phase: "error" }), { cls: "error", icon: "ic ", text: "Mise à jour impossible", sub: "Vérifiez votre connexion puis réessayez.", button: "Réessayer", later: false, progress: null }],
    [state({ phase: "error", message: "Vérification impossible : délai dépassé" }), { cls: "error", icon: "ic ", text: "Vérification impossible : délai dépassé", sub: "Vérifiez votre connexion puis réessayez.", button: "Réessayer", later: false, progress: null }],
  ];
  for (const [s, want] of cases) {
    await t.emit("update-state", s);
    assert.deepEqual(await bar(t), want, s.phase);
  }
  // Notes keep their line breaks on screen.
  await t.emit("update-state", cases[2][0]);
  assert.equal(await t.page.locator("#update-sub").innerText(), "Plus rapide.\nMoins de bogues.");
  await t.close();
});

test("the button follows the phase; later changes the wording until another phase", async () => {
  const t = await h.open(view(), { answers: { update_download: { value: null }, update_install: { value: null }, update_check: { error: "x" } } });
  await t.emit("update-state", state({ phase: "available", version: "0.2.0" }));
  await t.page.click("#update-btn");
  await t.emit("update-state", state({ phase: "ready", version: "0.2.0" }));
  await t.page.click("#update-later");
  assert.deepEqual(await bar(t), { cls: "available", icon: "ic ok", text: "Version 0.2.0 prête à installer", sub: "", button: "Installer*", later: false, progress: null });
  await t.emit("update-state", state({ phase: "ready", version: "0.2.0" }));
  assert.equal((await bar(t)).text, "Version 0.2.0 prête à installer");
  await t.page.click("#update-btn");
  await t.emit("update-state", state({ phase: "error", message: "Installation impossible : disque plein" }));
  await t.page.click("#update-btn");
  await t.emit("update-state", state({ phase: "ready", version: "0.2.0" }));
  assert.equal((await bar(t)).text, "Version 0.2.0 téléchargée et vérifiée");
  await t.settle();
  const names = (await t.names()).filter((n) => n.startsWith("update_") && n !== "update_state");
  assert.deepEqual(names, ["update_download", "update_install", "update_check"]);
  // The bar follows the events on the sign-in view too.
  await t.emit("view", { ...view(), connected: false });
  await t.emit("update-state", state({ phase: "checking" }));
  await t.emit("view", view());
  assert.equal((await bar(t)).text, "Recherche de mises à jour…");
  await t.close();
});
