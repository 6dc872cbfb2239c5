/*
 * Builds small HTML pages and one kind of download, chosen by path, whose scripts write what they
 * observe into the document title. explorer_fixture() compares the path with each known address
 * and fills a FixturePage, mostly through html(). Query values are escaped for the place they land
 * in: html_escape() for attributes, script_string() for scripts. Nothing is kept between calls, so
 * the same path and query give the same page.
 */
#include "explorer_pages.hpp"

#include "pages.hpp"
#include "text.hpp"

namespace tolvane::testing::detail {
namespace {

// A JSON string that cannot end the script it sits in.
std::string script_string(std::string_view text) {
  std::string out;
  for (char c : json_string(text)) {
    if (c == '<') out += "\\u003c"; else out.push_back(c);
  }
  return out;
}

std::string param(const std::vector<std::pair<std::string, std::string>>& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    // The first match wins when a key is repeated; a missing key gives an empty string, like a key
    // without a value.
    if (k == key) return v;
  }
  return {};
}

FixturePage html(std::string title, std::string body) {
  FixturePage p;
  // Only the title is escaped here. The body goes in as markup, so callers escape the values they
  // put into it.
  p.body = "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title></head><body>\n" + body + "\n</body></html>\n";
  return p;
}

// Waits for the program's bridge, which may be installed after the page's first script.
constexpr std::string_view kWithBridge =
    "function withBridge(f){let n=0;(function w(){if(window.tolvane&&window.tolvane.invoke){f(window.tolvane)}"
    "else if(++n<100){setTimeout(w,50)}else{document.title='commande : pas de pont'}})()}";

}  // namespace

std::optional<FixturePage> explorer_fixture(std::string_view path,
                                            const std::vector<std::pair<std::string, std::string>>& query) {
  if (path == "/pages/theme") {
    // Shows the stored theme and the one set on the root element side by side, and again after
    // each theme event, so a difference between them is visible.
    return html("thème : ?",
                "<p id=\"theme\"></p><script>function show(){var s=localStorage.getItem('tolvane-theme')||'aucun';"
                "var a=document.documentElement.dataset.theme||'aucun';document.title='thème : '+s+' / '+a;"
                "document.getElementById('theme').textContent=document.title}"
                "show();window.addEventListener('tolvane-theme',show);</script>");
  }
  if (path == "/pages/download") {
    std::string file = param(query, "file");
    std::string name = param(query, "name");
    std::string href = "/pages/fichier/" + file;
    std::string body = "<a id=\"dl\" href=\"" + html_escape(href) + "\"";
    if (!name.empty()) body += " download=\"" + html_escape(name) + "\"";
    // The script clicks the link as soon as it is parsed, so the download needs no user action.
    body += ">télécharger</a><script>document.getElementById('dl').click()</script>";
    return html("téléchargement", body);
  }
  if (path.starts_with("/pages/fichier/")) {
    FixturePage p;
    p.content_type = "application/octet-stream";
    // The content repeats the end of the path: "/pages/fichier/a.txt" yields "contenu de test :
    // a.txt" and a newline.
    p.body = "contenu de test : " + std::string(path.substr(std::string_view("/pages/fichier/").size())) + "\n";
    p.headers.emplace_back("content-disposition", "attachment");
    return p;
  }
  if (path == "/pages/commande") {
    std::string name = param(query, "nom");
    // The title stays at "en cours" until the command settles. The bridge is looked for every 50
    // ms, up to 100 times, so its absence is reported after about five seconds.
    return html("commande : en cours",
                "<script>" + std::string(kWithBridge) + "withBridge(function(b){b.invoke(" + script_string(name) +
                    ",{}).then(function(){document.title='commande : ok'},"
                    "function(e){document.title='commande refusée : '+e}).then(function(){"
                    "document.getElementById('r').textContent=document.title})})</script><p id=\"r\"></p>");
  }
  if (path == "/pages/cadres") {
    // Without `autre` the address is relative and both frames share this origin; the second report
    // is then never seen and the title stays at "en cours".
    std::string other = param(query, "autre") + "/pages/cadre";
    // The listener first: a frame may report as soon as it has loaded.
    return html("cadres : en cours",
                "<script>var seen={};window.addEventListener('message',function(e){"
                "if(!e.data||typeof e.data.cadre!=='string')return;"
                "seen[e.origin===location.origin?'meme':'autre']=e.data.cadre;"
                "if(seen.meme&&seen.autre)document.title='cadres : même '+seen.meme+' / autre '+seen.autre})</script>"
                "<iframe id=\"meme\" src=\"/pages/cadre\"></iframe><iframe id=\"autre\" src=\"" +
                    html_escape(other) + "\"></iframe>");
  }
  if (path == "/pages/cadre") {
    // The target origin is '*' because the parent may belong to another origin, which the frame
    // does not know.
    return html("cadre", "<script>parent.postMessage({cadre:'pont '+typeof window.tolvane+', transport '+"
                         "typeof (window.qt&&window.qt.webChannelTransport)},'*')</script>");
  }
  return std::nullopt;
}

}  // namespace tolvane::testing::detail
