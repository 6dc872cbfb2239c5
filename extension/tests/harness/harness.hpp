#pragma once
// Nautilus's side of the extension, for the tests and the benchmark: the module loaded through
// GModule as Nautilus 43 loads it, items that record the emblems and invalidations they get, the
// main loop, and the log lines the module writes.
#include <gio/gio.h>
#include <gmodule.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tolvane::finder::harness {

// The user database answers `home` as the home folder of this process's user ("" lets the
// system answer). The module reads it once, on first use.
void set_user_home(std::string home);

struct LogRecord {
  std::string domain;
  GLogLevelFlags level;
  std::string message;
  std::string category;
  std::string priority;  // the journal's: "3" an error, "5" a notice
};
// Records every structured log line of the process from now on; call once, before any line.
void record_log();
std::vector<LogRecord> log_records();
void clear_log();

// The module as Nautilus holds it: a GTypeModule whose loading opens the shared object with
// lazy, local binding and calls nautilus_module_initialize, and whose unloading calls
// nautilus_module_shutdown and closes it.
class Module {
 public:
  explicit Module(std::string path = TOLVANE_FINDER_MODULE);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool use();    // loads on first use
  void unuse();  // unloads when nothing uses it any more
  bool loaded() const;
  // Calls nautilus_module_shutdown, as unloading does first. GLib keeps the classes of the
  // module's types, so a module whose objects were created is in fact never unloaded.
  void shutdown();
  std::vector<GType> types() const;  // from nautilus_module_list_types

 private:
  GTypeModule* module_;
};

// One item as Nautilus shows it. Emblems are those added since the last invalidation, as
// Nautilus replaces an item's extension emblems each time it asks for them again.
class Item {
 public:
  explicit Item(const std::string& path, bool directory = false);
  static Item for_uri(const std::string& uri);
  ~Item();
  Item(Item&& other) noexcept;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  NautilusFileInfo* info() const { return info_; }
  std::vector<std::string> emblems() const;
  int invalidations() const;
  bool stale() const;  // invalidated and not asked again yet

 private:
  explicit Item(NautilusFileInfo* info) : info_(info) {}
  NautilusFileInfo* info_;
};

struct MenuEntry {
  std::string name, label, icon;
};

// One object of a type of the module, as Nautilus creates one per type.
class Provider {
 public:
  explicit Provider(GType type);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  bool is_info_provider() const;
  bool is_menu_provider() const;
  // Asks for the item's emblems, as Nautilus does for each item it shows.
  void update(Item& item);
  // Asks again for the items invalidated since they were last asked.
  void refresh(const std::vector<Item*>& items);

  // The context menu of a selection; `activate` runs the item of that name.
  std::vector<MenuEntry> file_items(const std::vector<Item*>& selection);
  bool activate(const std::vector<Item*>& selection, const std::string& name);
  std::size_t background_items(Item& folder);

  GObject* object() const { return object_; }

 private:
  GObject* object_;
};

// Runs the default main context until `done` holds or `limit` passes.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
void run_for(std::chrono::milliseconds duration);

}  // namespace tolvane::finder::harness
