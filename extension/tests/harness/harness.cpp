/*
 * Plays the file manager's part for an extension module: a GTypeModule subclass opens the shared
 * object and resolves its entry points, and a GObject implementing NautilusFileInfo records what
 * providers do to it. A caller loads through Module::use, takes a GType from Module::types, builds
 * a Provider on it and passes Items in. Results are read back from each item's record and from the
 * captured log lines. The home folder and the log records are process-wide, each behind its own
 * mutex. Sources on the default main context advance while run_until or run_for iterates it.
 */
#include "harness.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

namespace tolvane::finder::harness {
namespace {

std::mutex home_mutex;
std::string user_home;

// Guards the records because GLib calls the log writer on whichever thread logs, while a test
// reads or clears them on its own.
std::mutex log_mutex;
std::vector<LogRecord> records;

GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  LogRecord record{"", level, "", "", ""};
  for (gsize i = 0; i < n_fields; ++i) {
    // A negative length marks a NUL-terminated value. Otherwise the length counts bytes and no
    // terminator may follow, so it bounds the copy.
    auto text = [&] {
      const char* value = static_cast<const char*>(fields[i].value);
      return fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<std::size_t>(fields[i].length));
    };
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) record.domain = text();
    else if (std::strcmp(fields[i].key, "MESSAGE") == 0) record.message = text();
    else if (std::strcmp(fields[i].key, "TOLVANE_CATEGORY") == 0) record.category = text();
    else if (std::strcmp(fields[i].key, "PRIORITY") == 0) record.priority = text();
  }
  {
    // Held for the append alone, so that writing to the standard streams below does not block
    // readers of the records.
    std::lock_guard lock(log_mutex);
    records.push_back(record);
  }
  // The module's lines and every warning are shown too, so that a failing test tells what
  // happened.
  if (record.domain != "io.haldor.tolvane.finder" && (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG))) return G_LOG_WRITER_HANDLED;
  // Reached by the finder domain at any level, and by other domains when the line is neither info
  // nor debug. Lines dropped before this point are still in the records.
  return g_log_writer_standard_streams(level, fields, n_fields, nullptr);
}

}  // namespace

void set_user_home(std::string home) {
  std::lock_guard lock(home_mutex);
  user_home = std::move(home);
}

void record_log() {
  // GLib accepts a writer function just once per process, so repeated calls must not reach
  // g_log_set_writer_func again.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_log, nullptr, nullptr); });
}

std::vector<LogRecord> log_records() {
  // Returns a copy made under the lock, so a caller can walk it while other threads go on logging.
  std::lock_guard lock(log_mutex);
  return records;
}

void clear_log() {
  std::lock_guard lock(log_mutex);
  records.clear();
}

}  // namespace tolvane::finder::harness

// The user database as this process sees it: the module's calls land here (the executable
// exports the symbol), everything else goes on to the system's.
extern "C" int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
  using Real = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
  // RTLD_NEXT finds the definition that comes after this one in the search order. Calling
  // getpwuid_r by name here would recurse into this function.
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getpwuid_r"));
  std::string home;
  {
    // Copies the string so the lock is released before the lookup and the writes to the caller's
    // buffer.
    std::lock_guard lock(tolvane::finder::harness::home_mutex);
    home = tolvane::finder::harness::user_home;
  }
  if (home.empty() || uid != ::getuid()) return real(uid, entry, buffer, size, result);
  static const char kName[] = "essai";
  // Both strings go into the caller's buffer with their terminators. A 10-byte home needs 10 + 1 +
  // 6 = 17 bytes, since sizeof kName counts its NUL. ERANGE is the standard sign to retry with a
  // larger buffer.
  if (size < home.size() + sizeof kName + 1) {
    *result = nullptr;
    return ERANGE;
  }
  // Leaves the fields not set below, such as the shell, null or zero instead of holding the
  // caller's old bytes.
  std::memset(entry, 0, sizeof *entry);
  std::memcpy(buffer, home.c_str(), home.size() + 1);
  std::memcpy(buffer + home.size() + 1, kName, sizeof kName);
  // The entry points into the caller's buffer, so it stays valid as long as that buffer does. With
  // a 10-byte home, the name starts at offset 11.
  entry->pw_dir = buffer;
  entry->pw_name = buffer + home.size() + 1;
  entry->pw_uid = uid;
  entry->pw_gid = ::getgid();
  *result = entry;
  return 0;
}

// --- The module as a GTypeModule ------------------------------------------------------------

struct HarnessModule {
  // Must stay first: the casts between GTypeModule and HarnessModule rely on both having the same
  // address.
  GTypeModule parent;
  // Owned copy, released in finalize.
  char* path;
  // Null whenever the module is not loaded; Module::loaded tests exactly this.
  GModule* library;
  // The three entry points lie inside the library, so they must not be called once it is closed.
  void (*initialize)(GTypeModule*);
  void (*shutdown)();
  void (*list_types)(const GType**, int*);
};
struct HarnessModuleClass {
  GTypeModuleClass parent_class;
};

G_DEFINE_TYPE(HarnessModule, harness_module, G_TYPE_TYPE_MODULE)

static gboolean harness_module_load(GTypeModule* type_module) {
  auto* self = reinterpret_cast<HarnessModule*>(type_module);
  self->library = g_module_open(self->path, GModuleFlags(G_MODULE_BIND_LAZY | G_MODULE_BIND_LOCAL));
  // Returning FALSE makes g_type_module_use fail, which Module::use passes on to its caller.
  if (!self->library) {
    g_printerr("%s\n", g_module_error());
    return FALSE;
  }
  // Stops at the first missing symbol. The library is then closed and nulled, so a partly resolved
  // module does not count as loaded.
  if (!g_module_symbol(self->library, "nautilus_module_initialize", reinterpret_cast<gpointer*>(&self->initialize)) ||
      !g_module_symbol(self->library, "nautilus_module_shutdown", reinterpret_cast<gpointer*>(&self->shutdown)) ||
      !g_module_symbol(self->library, "nautilus_module_list_types", reinterpret_cast<gpointer*>(&self->list_types))) {
    g_printerr("%s\n", g_module_error());
    g_module_close(self->library);
    self->library = nullptr;
    return FALSE;
  }
  // Runs inside the load because dynamic types are registered against this GTypeModule, and GLib
  // expects them to be registered again at each load.
  self->initialize(type_module);
  return TRUE;
}

static void harness_module_unload(GTypeModule* type_module) {
  auto* self = reinterpret_cast<HarnessModule*>(type_module);
  // Must come before the close, as the function's code is in the library.
  self->shutdown();
  g_module_close(self->library);
  self->library = nullptr;
  // Cleared pointers let Module::shutdown and Module::types do nothing on an unloaded module.
  self->initialize = nullptr;
  self->shutdown = nullptr;
  self->list_types = nullptr;
}

static void harness_module_finalize(GObject* object) {
  g_free(reinterpret_cast<HarnessModule*>(object)->path);
  G_OBJECT_CLASS(harness_module_parent_class)->finalize(object);
}

static void harness_module_class_init(HarnessModuleClass* klass) {
  G_TYPE_MODULE_CLASS(klass)->load = harness_module_load;
  G_TYPE_MODULE_CLASS(klass)->unload = harness_module_unload;
  G_OBJECT_CLASS(klass)->finalize = harness_module_finalize;
}

static void harness_module_init(HarnessModule*) {}

// --- Items -------------------------------------------------------------------------------------

struct ItemRecord {
  std::vector<std::string> emblems;
  // Counts over the item's whole life; neither an update nor a refresh resets it.
  int invalidations = 0;
  // Set by an invalidation and cleared by Provider::update; Provider::refresh uses it to pick the
  // items to ask about.
  bool stale = false;
};

struct HarnessFileInfo {
  GObject parent;
  // Reference owned by the object, handed over in new_info and dropped in finalize.
  GFile* location;
  gboolean directory;
  // Held by pointer because GObject allocates instances as zeroed memory without running C++
  // constructors. The init function creates it and finalize deletes it.
  ItemRecord* record;
};
struct HarnessFileInfoClass {
  GObjectClass parent_class;
};

static void harness_file_info_iface_init(NautilusFileInfoInterface* iface);

G_DEFINE_TYPE_WITH_CODE(HarnessFileInfo, harness_file_info, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, harness_file_info_iface_init))

static HarnessFileInfo* harness_info(NautilusFileInfo* info) { return reinterpret_cast<HarnessFileInfo*>(info); }

static void harness_file_info_finalize(GObject* object) {
  auto* self = reinterpret_cast<HarnessFileInfo*>(object);
  g_clear_object(&self->location);
  delete self->record;
  G_OBJECT_CLASS(harness_file_info_parent_class)->finalize(object);
}

static void harness_file_info_class_init(HarnessFileInfoClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = harness_file_info_finalize;
}

static void harness_file_info_init(HarnessFileInfo* self) { self->record = new ItemRecord(); }

static void harness_file_info_iface_init(NautilusFileInfoInterface* iface) {
  // The lambdas capture nothing, so they convert to the plain function pointers the interface
  // structure holds.
  iface->is_gone = [](NautilusFileInfo*) -> gboolean { return FALSE; };
  iface->get_name = [](NautilusFileInfo* info) { return g_file_get_basename(harness_info(info)->location); };
  iface->get_uri = [](NautilusFileInfo* info) { return g_file_get_uri(harness_info(info)->location); };
  iface->get_parent_uri = [](NautilusFileInfo* info) -> char* {
    // A root location has no parent and yields an empty string. Each branch returns newly
    // allocated text for the caller to free.
    g_autoptr(GFile) parent = g_file_get_parent(harness_info(info)->location);
    return parent ? g_file_get_uri(parent) : g_strdup("");
  };
  iface->get_uri_scheme = [](NautilusFileInfo* info) { return g_file_get_uri_scheme(harness_info(info)->location); };
  iface->get_mime_type = [](NautilusFileInfo* info) {
    return g_strdup(harness_info(info)->directory ? "inode/directory" : "application/octet-stream");
  };
  iface->is_mime_type = [](NautilusFileInfo* info, const char* type) -> gboolean {
    return g_strcmp0(type, harness_info(info)->directory ? "inode/directory" : "application/octet-stream") == 0;
  };
  iface->is_directory = [](NautilusFileInfo* info) { return harness_info(info)->directory; };
  iface->add_emblem = [](NautilusFileInfo* info, const char* emblem) {
    harness_info(info)->record->emblems.emplace_back(emblem);
  };
  iface->get_string_attribute = [](NautilusFileInfo*, const char*) -> char* { return nullptr; };
  iface->add_string_attribute = [](NautilusFileInfo*, const char*, const char*) {};
  // Called when the module wants the item asked about again. The emblems go at once, so the item
  // shows none until the next Provider::update.
  iface->invalidate_extension_info = [](NautilusFileInfo* info) {
    ItemRecord* record = harness_info(info)->record;
    record->emblems.clear();
    ++record->invalidations;
    record->stale = true;
  };
  iface->get_activation_uri = [](NautilusFileInfo* info) { return g_file_get_uri(harness_info(info)->location); };
  iface->get_file_type = [](NautilusFileInfo* info) {
    return harness_info(info)->directory ? G_FILE_TYPE_DIRECTORY : G_FILE_TYPE_REGULAR;
  };
  iface->get_location = [](NautilusFileInfo* info) {
    // The caller receives its own reference and releases it, hence the extra ref.
    return static_cast<GFile*>(g_object_ref(harness_info(info)->location));
  };
  iface->get_parent_location = [](NautilusFileInfo* info) { return g_file_get_parent(harness_info(info)->location); };
  iface->get_parent_info = [](NautilusFileInfo*) -> NautilusFileInfo* { return nullptr; };
  iface->get_mount = [](NautilusFileInfo*) -> GMount* { return nullptr; };
  iface->can_write = [](NautilusFileInfo*) -> gboolean { return TRUE; };
}

namespace tolvane::finder::harness {
namespace {

// Takes over the caller's reference to location, so callers pass a freshly created GFile and do
// not unref it.
NautilusFileInfo* new_info(GFile* location, bool directory) {
  auto* self = static_cast<HarnessFileInfo*>(g_object_new(harness_file_info_get_type(), nullptr));
  self->location = location;
  self->directory = directory;
  return reinterpret_cast<NautilusFileInfo*>(self);
}

std::string string_property(GObject* object, const char* name) {
  g_autofree char* value = nullptr;
  // g_object_get returns a copy of the string, which g_autofree releases. A null property becomes
  // an empty string.
  g_object_get(object, name, &value, nullptr);
  return value ? value : "";
}

// The items of a selection as Nautilus hands them over: a list it owns.
struct Selection {
  GList* list = nullptr;
  explicit Selection(const std::vector<Item*>& items) {
    // Appending keeps the selection's order, which matters to a provider that looks at the first
    // item.
    for (Item* item : items) list = g_list_append(list, item->info());
  }
  // Frees the links alone. The items keep their own references and must outlive the selection.
  ~Selection() { g_list_free(list); }
};

}  // namespace

Module::Module(std::string path) {
  auto* self = static_cast<HarnessModule*>(g_object_new(harness_module_get_type(), nullptr));
  self->path = g_strdup(path.c_str());
  g_type_module_set_name(G_TYPE_MODULE(self), self->path);
  module_ = G_TYPE_MODULE(self);
}

Module::~Module() {
  // A GTypeModule is never freed once it has registered types (GLib keeps it); only the
  // harness's own reference goes.
}

bool Module::use() { return g_type_module_use(module_); }
void Module::unuse() { g_type_module_unuse(module_); }
void Module::shutdown() {
  auto* self = reinterpret_cast<HarnessModule*>(module_);
  // Leaves the library open and the pointers set, so loaded() stays true afterwards.
  if (self->shutdown) self->shutdown();
}

bool Module::loaded() const { return reinterpret_cast<HarnessModule*>(module_)->library != nullptr; }

std::vector<GType> Module::types() const {
  auto* self = reinterpret_cast<HarnessModule*>(module_);
  if (!self->list_types) return {};
  const GType* types = nullptr;
  int count = 0;
  self->list_types(&types, &count);
  // Copies the array, so the result does not depend on the module's storage.
  return std::vector<GType>(types, types + count);
}

Item::Item(const std::string& path, bool directory) : info_(new_info(g_file_new_for_path(path.c_str()), directory)) {}
Item Item::for_uri(const std::string& uri) { return Item(new_info(g_file_new_for_uri(uri.c_str()), false)); }
Item::~Item() {
  if (info_) g_object_unref(info_);
}
// The moved-from item holds null, which its destructor skips; its other accessors must not be used
// any more.
Item::Item(Item&& other) noexcept : info_(other.info_) { other.info_ = nullptr; }
std::vector<std::string> Item::emblems() const { return harness_info(info_)->record->emblems; }
int Item::invalidations() const { return harness_info(info_)->record->invalidations; }
bool Item::stale() const { return harness_info(info_)->record->stale; }

Provider::Provider(GType type) : object_(static_cast<GObject*>(g_object_new(type, nullptr))) {}
Provider::~Provider() { g_object_unref(object_); }

bool Provider::is_info_provider() const { return NAUTILUS_IS_INFO_PROVIDER(object_); }
bool Provider::is_menu_provider() const { return NAUTILUS_IS_MENU_PROVIDER(object_); }

void Provider::update(Item& item) {
  ItemRecord* record = harness_info(item.info())->record;
  record->emblems.clear();
  // Cleared before the call, so an invalidation that arrives during it still marks the item for
  // the next refresh.
  record->stale = false;
  // Nautilus hands a closure to call when an answer comes later; the module always answers at once.
  GClosure* done = g_cclosure_new(G_CALLBACK(+[] {}), nullptr, nullptr);
  // A new closure has one floating reference. The ref makes two, the sink drops the floating one,
  // and the unref after the call releases ours, so the closure lives on only if the provider kept
  // it.
  g_closure_ref(done);
  g_closure_sink(done);
  NautilusOperationHandle* handle = nullptr;
  auto result = nautilus_info_provider_update_file_info(NAUTILUS_INFO_PROVIDER(object_), item.info(), done, &handle);
  g_closure_unref(done);
  g_assert(result == NAUTILUS_OPERATION_COMPLETE);
}

// An item that was never invalidated is skipped, so its first answer has to come from update().
void Provider::refresh(const std::vector<Item*>& items) {
  for (Item* item : items)
    if (item->stale()) update(*item);
}

std::vector<MenuEntry> Provider::file_items(const std::vector<Item*>& selection) {
  Selection files(selection);
  GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(object_), files.list);
  std::vector<MenuEntry> out;
  for (GList* l = items; l; l = l->next) {
    auto* object = G_OBJECT(l->data);
    out.push_back({string_property(object, "name"), string_property(object, "label"), string_property(object, "icon")});
  }
  // Frees the list and its references to the menu items; the texts were already copied into the
  // entries. An empty menu is a null list, hence the test.
  if (items) nautilus_menu_item_list_free(items);
  return out;
}

bool Provider::activate(const std::vector<Item*>& selection, const std::string& name) {
  Selection files(selection);
  // Asks for a fresh menu instead of reusing one from file_items, so the result reflects the
  // provider's state now.
  GList* items = nautilus_menu_provider_get_file_items(NAUTILUS_MENU_PROVIDER(object_), files.list);
  bool found = false;
  for (GList* l = items; l; l = l->next) {
    if (string_property(G_OBJECT(l->data), "name") == name) {
      nautilus_menu_item_activate(NAUTILUS_MENU_ITEM(l->data));
      // The loop goes on after a match, so every item with that name is activated.
      found = true;
    }
  }
  if (items) nautilus_menu_item_list_free(items);
  return found;
}

std::size_t Provider::background_items(Item& folder) {
  GList* items = nautilus_menu_provider_get_background_items(NAUTILUS_MENU_PROVIDER(object_), folder.info());
  std::size_t count = g_list_length(items);
  if (items) nautilus_menu_item_list_free(items);
  return count;
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero limit. It runs on each pass, which lets a caller put repeated work in it.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The iteration does not block, as waiting for a source could overrun the limit. The 2 ms
    // sleep applies only when nothing was dispatched, which avoids a busy loop.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void run_for(std::chrono::milliseconds duration) {
  // The condition never holds, so the loop ends by the time limit and its false result is
  // expected.
  run_until([] { return false; }, duration);
}

}  // namespace tolvane::finder::harness
