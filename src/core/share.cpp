/*
 * Turns share requests into pages of the explorer window. Second-start arguments and link batches
 * from the desktop are reduced to a local path, which share_path hands to a task; there share_page
 * maps the path to a server page through the first configured folder that contains it, and
 * share_task shows that page or notifies the refusal. Launch links are first packed as the JSON
 * batch that on_deep_link reads, so both go through the same checks.
 */
#include "core/share.hpp"

#include <filesystem>
#include <vector>

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "core/explorer.hpp"
#include "core/notify.hpp"
#include "core/percent_encode.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace fs = std::filesystem;

namespace {

// application/x-www-form-urlencoded: "+" is a blank, then "%XX" is a byte; a "%" not followed
// by two hexadecimal digits stays. The bytes are kept as they are: a file name need not be
// UTF-8, and a name whose invalid bytes were replaced would name no file, or another one.
std::string form_decode(std::string_view text) {
  return percent_decode_bytes(text, true);
}

// Strict mode rejects malformed text instead of repairing it, and a scheme is required because a
// bare word or path is otherwise a valid relative URL.
std::optional<QUrl> strict_url(std::string_view text) {
  QUrl url(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), QUrl::StrictMode);
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url;
}

// Both sides of the comparison in share_page go through this, so a path reached by a symbolic link
// still matches its folder; one that cannot be resolved is kept as given.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// The rest of `item` below `root`, when `root` is `item` or a leading run of its components.
std::optional<fs::path> below(const fs::path& item, const fs::path& root) {
  // Whole components are compared, not characters: /a/Docs is no root of /a/Docs2.
  auto i = item.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing "/" of the root
    if (i == item.end() || *i != *r) return std::nullopt;
  }
  fs::path rest;
  for (; i != item.end(); ++i) {
    if (!i->empty()) rest /= *i;
  }
  return rest;
}

std::string trim_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

void share_task(App& app, const std::string& path) {
  auto page = share_page(path);
  if (!page) {
    notify(app, "Tolvane", page.error());
    return;
  }
  if (app.shell().explorer_exists()) {
    navigate_explorer(app, *page);
    app.shell().show_explorer(false);
    return;
  }
  if (auto opened = open_explorer(app, *page); !opened) notify(app, "Tolvane", opened.error().render_plain());
}

}  // namespace

std::optional<std::string> parse_share_link(std::string_view text) {
  auto url = strict_url(text);
  if (!url || url->scheme().compare(QStringLiteral("tolvane"), Qt::CaseInsensitive) != 0) return std::nullopt;
  if (!url->hasQuery()) return std::nullopt;
  // The query must still be encoded here: decoding before the split would let a "%26" in a file
  // name act as a pair separator.
  std::string query = url->query(QUrl::FullyEncoded).toStdString();
  std::string_view rest = query;
  for (;;) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // The first "path" wins, even one without "=", which yields an empty path instead of
      // nullopt.
      if (form_decode(piece.substr(0, eq)) == "path") {
        return eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> share_page(std::string_view path) {
  auto config = try_load_config();
  if (!config) return std::unexpected("Tolvane : connectez-vous d'abord");
  fs::path item = canonical_or_given(fs::path(path));
  const SyncFolder* folder = nullptr;
  std::string relative;
  for (const auto& f : config->folders) {
    if (auto rest = below(item, canonical_or_given(f.local))) {
      folder = &f;
      relative = utf8_lossy(rest->generic_string());
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      break;
    }
  }
  if (!folder) return std::unexpected("cet élément n'est pas dans un dossier synchronisé par Tolvane");
  // A server folder kept as "/" is the whole space too: its slashes carry no meaning.
  std::string remote = trim_slashes(folder->remote);
  // With remote "/Team/" and relative "a/b.txt" this gives "Team/a/b.txt", and the page becomes
  // "/files/?path=Team/a&share=Team/a/b.txt". An item at the top level has an empty parent.
  std::string server_path = remote.empty() ? relative : relative.empty() ? remote : remote + "/" + relative;
  if (server_path.empty()) {
    return std::unexpected("pour partager tout votre espace, partagez plutôt ses dossiers un par un");
  }
  std::size_t slash = server_path.rfind('/');
  std::string parent = slash == std::string::npos || slash == 0 ? std::string() : server_path.substr(0, slash);
  return "/files/?path=" + percent_encode_path(parent) + "&share=" + percent_encode_path(server_path);
}

void share_path(App& app, const std::string& path) {
  // The path is copied into the task, which may outlive the caller's string; `app` is held by
  // reference and must outlive the task.
  app.spawn([&app, path](std::stop_token) { share_task(app, path); });
}

void on_deep_link(App& app, std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return;
  std::vector<std::string> links;
  for (const auto& element : doc) {
    if (!element.is_string()) return;
    std::string text = element.get<std::string>();
    // The whole batch is checked before the second loop shares anything, so a bad last element
    // cannot leave earlier links already shared. A URL of another scheme passes here and is
    // skipped by parse_share_link below.
    if (!strict_url(text)) return;
    links.push_back(std::move(text));
  }
  for (const auto& link : links) {
    if (auto path = parse_share_link(link)) share_path(app, *path);
  }
}

void handle_second_instance(App& app, const LaunchArgs& launch) {
  const auto& args = launch.args;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--share") continue;
    if (i + 1 < args.size()) {
      share_path(app, args[i + 1]);
      return;
    }
    // A "--share" in last place has no path, so the link and mirror searches still get their turn.
    break;
  }
  for (const auto& arg : args) {
    if (auto path = parse_share_link(arg)) {
      share_path(app, *path);
      return;
    }
  }
  for (const auto& arg : args) {
    if (arg == "--mirror") {
      app.spawn([&app](std::stop_token) { (void)open_mirror_view(app); });
      return;
    }
  }
  app.shell().show_main_window();
}

void take_launch_links(App& app) {
  const auto& args = app.launch().args;
  nlohmann::json links = nlohmann::json::array();
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--share" && i + 1 < args.size()) return;  // the share argument decides
    // dump() throws on invalid UTF-8, hence the lossy conversion. An argument that is not a URL is
    // still pushed, and on_deep_link then drops the whole batch.
    if (!args[i].starts_with("-")) links.push_back(utf8_lossy(args[i]));
  }
  if (!links.empty()) on_deep_link(app, links.dump());
}

}  // namespace tolvane::desktop
