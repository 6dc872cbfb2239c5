/*
 * Builds the HTML pages as strings, without templates or state. Each page function assembles a
 * body, passing outside text through html_escape, and hands it to frame, which adds the title, the
 * styles and the theme script. Two things go in as they are: the body given to frame and the
 * listing given to page_files, so their markup must be ready before the call.
 */
#include "pages.hpp"

namespace tolvane::testing::detail {

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each character is handled once, so the "&" of an entity just written is not escaped again:
    // a<b&c becomes a&lt;b&amp;c. The apostrophe passes unchanged, so an attribute filled with
    // this text needs double quotes.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// The explorer follows the theme the desktop program hands over in local storage.
constexpr std::string_view kThemeScript =
    "<script>function t(){var v=localStorage.getItem('tolvane-theme');"
    "if(v==='light'||v==='dark'){document.documentElement.dataset.theme=v}"
    "else{delete document.documentElement.dataset.theme}}"
    "t();window.addEventListener('tolvane-theme',t);</script>";

// The mirror view: what the program lists of the folder, through its command bridge; the title
// tells how many rows it drew.
constexpr std::string_view kMirrorTable =
    "<table class=\"mirror\"><thead><tr><th>Nom</th><th>Ici</th><th>Serveur</th><th>État</th></tr></thead>"
    "<tbody></tbody></table><script>(function(){let n=0;function cell(t){const d=document.createElement('td');"
    "d.textContent=t;return d}function draw(a){const body=document.querySelector('table.mirror tbody');"
    "for(const i of a.items){const r=document.createElement('tr');r.append(cell(i.name),"
    "cell(i.local?i.local.size:'—'),cell(i.remote?i.remote.size:'—'),cell(i.status));body.append(r)}"
    "document.title='miroir : '+a.items.length}"
    "(function w(){const b=window.tolvane;if(b&&b.invoke){b.invoke('mirror_list',{path:''}).then(draw,"
    "function(e){document.title='miroir : erreur '+e})}else if(++n<100){setTimeout(w,50)}"
    "else{document.title='miroir : pas de pont'}})()})()</script>";

// Only the title is escaped here. The body is markup and is copied untouched, so callers escape
// the values they put in it.
std::string frame(std::string_view title, std::string_view body) {
  std::string out = "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>";
  out += html_escape(title);
  out += " — Tolvane</title><style>body{font-family:sans-serif;margin:2em}"
         "[data-theme=dark] body{background:#1e1e1e;color:#eee}[data-theme=dark] a{color:#8ab4f8}table{border-collapse:collapse}"
         "td,th{padding:.2em 1em;text-align:left}</style>";
  // The script sits in the head so that the theme is set on the root element before the body is
  // drawn.
  out += kThemeScript;
  out += "</head><body>\n";
  out += body;
  out += "\n</body></html>\n";
  return out;
}

}  // namespace

std::string page_message(std::string_view text) {
  return frame("Tolvane", "<p>" + html_escape(text) + "</p>");
}

std::string page_login(std::string_view next, bool failed) {
  std::string body = "<h1>Connexion</h1>";
  if (failed) body += "<p class=\"error\">Identifiant ou mot de passe incorrect.</p>";
  // next travels in a hidden field and comes back with the POST, which is how the sign-in
  // remembers where to go. It is escaped because it comes from the query or from an earlier form.
  body += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" value=\"" + html_escape(next) +
          "\"><label>Identifiant <input name=\"login\"></label> <label>Mot de passe <input name=\"password\" "
          "type=\"password\"></label> <button>Se connecter</button></form>";
  return frame("Connexion", body);
}

std::string page_files(std::string_view login, std::string_view folder, std::string_view share, bool mirror,
                       std::string_view listing_html) {
  std::string body = "<h1>" + std::string(mirror ? "Vue miroir" : "Fichiers") + "</h1><p>Connecté : " +
                     html_escape(login) + " · dossier /" + html_escape(folder) + "</p>";
  // An empty share leaves the paragraph out, so "" cannot stand for sharing the root folder.
  if (!share.empty()) body += "<p class=\"share\">Partager /" + html_escape(share) + "</p>";
  // The mirror table starts with an empty body that its script fills in the browser. The server's
  // own listing still follows it, so the mirror view shows both.
  if (mirror) body += "<div id=\"mirror\">" + std::string(kMirrorTable) + "</div>";
  body += listing_html;
  return frame(mirror ? "Vue miroir" : "Fichiers", body);
}

std::string page_admin(std::string_view login) {
  return frame("Administration", "<h1>Administration</h1><p>Connecté : " + html_escape(login) + "</p>");
}

}  // namespace tolvane::testing::detail
