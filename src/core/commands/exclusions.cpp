// The exclusion patterns: replacing the list, adding and removing one pattern, and bringing the
// card of ignored files into view.
#include <algorithm>
#include <exception>
#include <mutex>

#include "core/app.hpp"
#include "core/commands/answers.hpp"
#include "core/commands/folders.hpp"
#include "core/supervision.hpp"
#include "core/view.hpp"
#include "tolvane/config/config.hpp"
#include "tolvane/config/excludes.hpp"
#include "tolvane/util/utf8.hpp"

namespace tolvane::desktop {

namespace {

std::unexpected<std::string> config_error(const Error& error) { return std::unexpected(error.render_plain()); }

// An absent list brings the default patterns back, while a given but empty one saves no pattern at
// all. Entries that are blank once trimmed are dropped; duplicates are kept.
CommandResult set_excludes(App& app, const Caller&, const CommandArgs& args) {
  // Held from the load to the save: another change made between the two would be overwritten by
  // this older copy.
  std::unique_lock changes(app.config_changes());
  auto config = load_config();
  if (!config) return config_error(config.error());
  std::vector<std::string> list;
  if (const auto& given = args.texts(0)) {
    for (const auto& entry : *given) {
      std::string_view trimmed = trim_unicode_space(entry);
      if (!trimmed.empty()) list.emplace_back(trimmed);
    }
  } else {
    list = default_excludes();
  }
  config->excludes = std::move(list);
  if (auto saved = save_config(*config); !saved) return config_error(saved.error());
  // The restart outside the lock: one asked meanwhile by another request is folded into it.
  changes.unlock();
  start_sync(app);
  return view_answer(app);
}

// Reduces the text to one bare name before the configuration is read: " /build/ " becomes "build",
// while "a/b" keeps its inner slash and is refused.
CommandResult add_exclude(App& app, const Caller&, const CommandArgs& args) {
  std::string_view pattern = trim_unicode_space(args.text(0));
  while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  // Text made only of spaces or only of slashes ends up here, "///" for example.
  if (pattern.empty()) return std::unexpected(std::string("indiquez un nom de fichier ou de dossier, ou un type (ex. *.psd)"));
  if (pattern.find('/') != std::string_view::npos) {
    return std::unexpected(std::string(
        "un nom seul, sans « / » : pour ne pas recevoir un dossier précis, décochez-le dans l'explorateur"));
  }
  std::unique_lock changes(app.config_changes());
  auto config = load_config();
  if (!config) return config_error(config.error());
  // The comparison is exact, so "*.PSD" is added beside "*.psd". A pattern already listed costs no
  // save and no restart, and still gets the view as its answer.
  if (std::find(config->excludes.begin(), config->excludes.end(), pattern) == config->excludes.end()) {
    config->excludes.emplace_back(pattern);
    if (auto saved = save_config(*config); !saved) return config_error(saved.error());
    changes.unlock();
    start_sync(app);
  }
  return view_answer(app);
}

// The pattern is used as received, without the trimming of add_exclude: it must equal the stored
// entry byte for byte.
CommandResult remove_exclude(App& app, const Caller&, const CommandArgs& args) {
  const std::string& pattern = args.text(0);
  {
    std::unique_lock changes(app.config_changes());
    auto config = load_config();
    if (!config) return config_error(config.error());
    // Takes out every copy of the pattern, since set_excludes can store duplicates. With none
    // found, nothing is saved or restarted, and the lock goes at the end of this block.
    if (std::erase(config->excludes, pattern) > 0) {
      if (auto saved = save_config(*config); !saved) return config_error(saved.error());
      changes.unlock();
      start_sync(app);
    }
  }
  // This command answers with a sentence instead of the view, so the page gets the new list
  // through this event.
  app.shell().emit_event("view", fresh_view_json(app));
  return "« " + exclude_label(pattern) + " » ne sont plus ignorés : ils vont être synchronisés.";
}

CommandResult show_ignored(App& app, const Caller&, const CommandArgs&) {
  app.shell().show_main_window();
  // The payload is JSON text, hence the quotes inside the string.
  app.shell().emit_event("focus-section", "\"ignored\"");
  return nullptr;
}

}  // namespace

void register_exclusion_commands(CommandBodies& bodies) {
  bodies.emplace("set_excludes", set_excludes);
  bodies.emplace("add_exclude", add_exclude);
  bodies.emplace("remove_exclude", remove_exclude);
  bodies.emplace("show_ignored", show_ignored);
}

}  // namespace tolvane::desktop
