// The Nautilus module: emblems on the items of the synchronised folders, kept in step with the
// badge files once a second, and "Partager avec Tolvane…" in the context menu of their items.
//
// Nautilus runs everything of an extension on its main loop and has no way to wait for one:
// the badge files are listed, read and decoded on a worker thread of the module, one reload at a
// time, and only the result is taken in on the main loop; changed items are invalidated there in
// slices of a few milliseconds. A reload gives up soon after it is asked to stop, and nothing
// that ends the extension waits on one for more than a moment. No exception leaves the module.
#include <dlfcn.h>

#include <gio/gio.h>
#include <gmodule.h>
extern "C" {
#include <nautilus-extension.h>
}

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane/finder/badge_reader.hpp"
#include "tolvane/finder/paths.hpp"
#include "tolvane/finder/share_link.hpp"

namespace {

using tolvane::finder::BadgeReader;
using tolvane::finder::ChangeList;
using tolvane::finder::LogLine;
using tolvane::finder::ReloadPlan;

constexpr const char* kLogDomain = "io.haldor.tolvane.finder";

// The badge identifiers in the order they are registered. The emblem "tolvane-{id}" is drawn by
// Nautilus from the icon "emblem-tolvane-{id}" of the icon theme.
constexpr std::string_view kBadges[] = {"synced", "syncing", "conflict", "error"};

// Failures go to the journal at the error priority; for GLib every line is a message, so that a
// file manager run with G_DEBUG=fatal-warnings is not ended by an expected failure (no badge
// folder yet, a bad badge file).
void log_text(LogLine::Level level, const std::string& text) {
  bool error = level == LogLine::Level::Error;
  const GLogField fields[] = {
      {"GLIB_DOMAIN", kLogDomain, -1},
      {"PRIORITY", error ? "3" : "5", -1},
      {"MESSAGE", text.c_str(), -1},
      {"TOLVANE_CATEGORY", "badges", -1},
  };
  g_log_structured_array(G_LOG_LEVEL_MESSAGE, fields, G_N_ELEMENTS(fields));
}

// Runs `body`, turning any exception into one error line: nothing may unwind into Nautilus.
template <class F>
void guarded(const char* where, F&& body) noexcept {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    try {
      log_text(LogLine::Level::Error, std::string("erreur interne (") + where + ") : " + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log_text(LogLine::Level::Error, std::string("erreur interne (") + where + ")");
    } catch (...) {
    }
  }
}

// The user's home folder, found as the desktop program finds it, once for the life of the process.
const std::string& real_home() {
  static const std::string home = tolvane::finder::real_home();
  return home;
}

// One thread that runs one job at a time. Its state and each job own what they use, so that a
// job stuck in the file system (a hung network mount) can be left to end on its own.
class Worker {
 public:
  using Job = std::function<void(std::stop_token)>;

  ~Worker() { stop(); }

  void post(Job job) {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->job = std::move(job);
    if (!thread_.joinable()) thread_ = std::thread([state = state_] { run(*state); });
    state_->wake.notify_all();
  }

  // Asks the job under way to give up and waits for it at most `patience`.
  void stop(std::chrono::milliseconds patience = std::chrono::milliseconds(250)) {
    bool exited;
    {
      std::unique_lock lock(state_->mutex);
      state_->stopping = true;
      state_->job.reset();
      state_->stop.request_stop();
      state_->wake.notify_all();
      exited = !thread_.joinable() || state_->wake.wait_for(lock, patience, [&] { return state_->exited; });
    }
    if (!thread_.joinable()) return;
    if (exited) thread_.join();
    else thread_.detach();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Job> job;
    bool stopping = false;
    bool exited = false;
    std::stop_source stop;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    while (true) {
      state.wake.wait(lock, [&] { return state.stopping || state.job; });
      if (state.stopping) break;
      auto job = std::move(*state.job);
      state.job.reset();
      lock.unlock();
      job(state.stop.get_token());
      lock.lock();
    }
    state.exited = true;
    state.wake.notify_all();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The local path of a file:// item, if it has one.
std::optional<std::string> local_path(NautilusFileInfo* info) {
  g_autofree char* scheme = nautilus_file_info_get_uri_scheme(info);
  if (!scheme || std::strcmp(scheme, "file") != 0) return std::nullopt;
  g_autoptr(GFile) location = nautilus_file_info_get_location(info);
  if (!location) return std::nullopt;
  g_autofree char* path = g_file_get_path(location);
  if (!path) return std::nullopt;
  return std::string(path);
}

// The file manager's launch context when it has one (GTK's, so that the desktop program may
// take the focus); the module does not link GTK, it only finds it in the process.
GAppLaunchContext* file_manager_launch_context() {
  using GetDisplay = void* (*)();
  using GetContext = GAppLaunchContext* (*)(void*);
  auto get_display = reinterpret_cast<GetDisplay>(dlsym(RTLD_DEFAULT, "gdk_display_get_default"));
  auto get_context = reinterpret_cast<GetContext>(dlsym(RTLD_DEFAULT, "gdk_display_get_app_launch_context"));
  if (!get_display || !get_context) return nullptr;
  void* display = get_display();
  return display ? get_context(display) : nullptr;
}

void on_share(NautilusMenuItem*, gpointer link) {
  guarded("partage", [&] {
    // Whether a program takes the link is not looked at: the desktop program reports its own
    // refusals, and without it there is nobody to tell.
    GAppLaunchContext* context = file_manager_launch_context();
    g_app_info_launch_default_for_uri_async(static_cast<const char*>(link), context, nullptr, nullptr, nullptr);
    if (context) g_object_unref(context);
  });
}

class FinderSync;
std::set<FinderSync*>& live_instances() {
  static std::set<FinderSync*> instances;
  return instances;
}

// What the extension object does; the GObject below only holds one.
class FinderSync {
 public:
  FinderSync() : state_dir_(tolvane::finder::state_folder(real_home(), g_getenv("XDG_CONFIG_HOME"))) {
    log_text(LogLine::Level::Default, "extension démarrée, dossier d'état : " + state_dir_);
    auto dirs = tolvane::finder::icon_theme_dirs(g_getenv("XDG_DATA_HOME"), g_getenv("XDG_DATA_DIRS"), g_getenv("HOME"));
    for (std::string_view badge : kBadges) {
      std::string icon = "emblem-tolvane-" + std::string(badge);
      if (tolvane::finder::find_emblem_icon(dirs, icon)) registered_.emplace(badge);
      else log_text(LogLine::Level::Error, "image de pastille introuvable : " + icon);
    }
    try {
      reload();
      timer_ = g_timeout_add_seconds(1, &FinderSync::on_timer, this);
      // Last: the module's shutdown reaches only objects that were made whole.
      live_instances().insert(this);
    } catch (...) {
      // No source of the main loop may outlive an object that was never made.
      stop();
      throw;
    }
  }

  ~FinderSync() {
    stop();
    for (const auto& [info, path] : paths_) g_object_weak_unref(G_OBJECT(info), &FinderSync::on_info_gone, this);
    live_instances().erase(this);
  }

  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // No reload, no callback of the main loop after this; the badges stay as they are.
  void stop() {
    if (timer_) g_source_remove(timer_);
    timer_ = 0;
    worker_.stop();
    {
      std::lock_guard lock(mailbox_->mutex);
      mailbox_->closed = true;
      if (mailbox_->idle) g_source_remove(mailbox_->idle);
      mailbox_->idle = 0;
      mailbox_->prepared.reset();
    }
    if (drain_idle_) g_source_remove(drain_idle_);
    drain_idle_ = 0;
    pending_.clear();
  }

  void update_file_info(NautilusFileInfo* info) {
    auto path = local_path(info);
    if (!path) return;
    std::string resolved = resolved_item_path(*path);
    remember(info, resolved);
    auto badge = reader_->badge(*path, resolved);
    if (badge && registered_.contains(*badge))
      nautilus_file_info_add_emblem(info, ("tolvane-" + std::string(*badge)).c_str());
  }

  GList* file_items(GList* files) {
    if (!files) return nullptr;
    // As for the badges, only items of the synchronised folders: the item is not offered all
    // over the file system.
    auto path = local_path(NAUTILUS_FILE_INFO(files->data));
    if (!path || !reader_->lookup(*path, resolved_item_path(*path))) return nullptr;
    NautilusMenuItem* item =
        nautilus_menu_item_new("TolvaneFinderSync::share", "Partager avec Tolvane…", nullptr, "contact-new-symbolic");
    g_signal_connect_data(item, "activate", G_CALLBACK(on_share), g_strdup(tolvane::finder::share_link(*path).c_str()),
                          [](gpointer link, GClosure*) { g_free(link); }, GConnectFlags(0));
    return g_list_append(nullptr, item);
  }

 private:
  static gboolean on_timer(gpointer self) {
    guarded("minuterie", [&] { static_cast<FinderSync*>(self)->reload(); });
    return G_SOURCE_CONTINUE;
  }

  // Starts a reload on the worker, unless one is under way. The job holds the reader, the
  // folder's path and the mailbox itself: it touches nothing of the object, which may be gone
  // when a job left to end on its own finishes.
  void reload() {
    if (reloading_) return;
    reloading_ = true;
    worker_.post([reader = std::shared_ptr<const BadgeReader>(reader_), dir = state_dir_, mailbox = mailbox_,
                  self = this](std::stop_token stop) {
      ReloadPlan plan;
      guarded("lecture des pastilles", [&] { plan = reader->prepare(dir, stop); });
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->closed || plan.stopped) return;
      mailbox->prepared = std::move(plan);
      // At the main loop's default priority, not as an idle callback: a file manager whose loop
      // is never idle (a busy session bus, an indexer's signals) would otherwise hold the result
      // for ever, and with it every later reload. Taking it in costs no more than a moment.
      mailbox->idle = g_idle_add_full(G_PRIORITY_DEFAULT, &FinderSync::on_prepared, self, nullptr);
    });
  }

  static gboolean on_prepared(gpointer data) {
    auto* self = static_cast<FinderSync*>(data);
    guarded("application des pastilles", [&] { self->take_prepared(); });
    self->reloading_ = false;
    return G_SOURCE_REMOVE;
  }

  void take_prepared() {
    ReloadPlan plan;
    {
      std::lock_guard lock(mailbox_->mutex);
      mailbox_->idle = 0;
      if (!mailbox_->prepared) return;
      plan = std::move(*mailbox_->prepared);
      mailbox_->prepared.reset();
    }
    auto result = reader_->apply(std::move(plan));
    for (const LogLine& line : result.log) log_text(line.level, line.text);
    // A link may have moved with the badge files: folders are resolved afresh.
    if (result.roots) resolved_dirs_.clear();
    if (!result.changes.empty()) {
      pending_.push_back(std::move(result.changes));
      // Slices of a few milliseconds a millisecond apart, at the default priority for the same
      // reason: the gaps leave the window's redraws their turn.
      if (!drain_idle_) drain_idle_ = g_timeout_add_full(G_PRIORITY_DEFAULT, 1, &FinderSync::on_drain, this, nullptr);
    }
  }

  static gboolean on_drain(gpointer data) {
    auto* self = static_cast<FinderSync*>(data);
    bool more = false;
    guarded("mise à jour des éléments", [&] { more = self->drain(); });
    if (!more) self->drain_idle_ = 0;
    return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Invalidates the items whose badge changed, for at most a few milliseconds: Nautilus then
  // asks for their emblems again. Answers whether some are left.
  bool drain() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSlice = std::chrono::milliseconds(3);
    auto end = Clock::now() + kSlice;
    std::size_t done = 0;
    while (!pending_.empty()) {
      const ChangeList& changes = pending_.front();
      while (drained_ < changes.size()) {
        changes.resolved_path(drained_++, scratch_);
        // Taken first: an invalidation may bring a request that changes the map.
        shown_.clear();
        auto [first, last] = infos_.equal_range(scratch_);
        for (auto it = first; it != last; ++it) shown_.push_back(static_cast<NautilusFileInfo*>(g_object_ref(it->second)));
        for (NautilusFileInfo* info : shown_) {
          nautilus_file_info_invalidate_extension_info(info);
          g_object_unref(info);
        }
        if (++done % 32 == 0 && Clock::now() >= end) return true;
      }
      pending_.pop_front();
      drained_ = 0;
    }
    return false;
  }

  // The item's path with the links of its folder resolved, as the change lists name it. Each
  // folder shown is resolved once, until a reload brings a change.
  std::string resolved_item_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || path.size() == 1) return path;
    std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    auto it = resolved_dirs_.find(dir);
    if (it == resolved_dirs_.end()) {
      if (resolved_dirs_.size() >= 4096) resolved_dirs_.clear();
      it = resolved_dirs_.emplace(dir, tolvane::finder::resolve_links(dir)).first;
    }
    std::string out = it->second;
    if (!out.ends_with('/')) out += '/';
    out.append(path, slash + 1);
    return out;
  }

  // Keeps a weak reference to every item Nautilus asked about, by its resolved path, so that a
  // changed badge can be handed to the items that show it: one file may be shown both through a
  // link and as itself.
  void remember(NautilusFileInfo* info, const std::string& path) {
    auto known = paths_.find(info);
    if (known != paths_.end()) {
      if (known->second == path) return;
      forget(info, known->second);
      known->second = path;
    } else {
      g_object_weak_ref(G_OBJECT(info), &FinderSync::on_info_gone, this);
      paths_.emplace(info, path);
    }
    infos_.emplace(path, info);
  }

  void forget(NautilusFileInfo* info, const std::string& path) {
    auto [first, last] = infos_.equal_range(path);
    for (auto it = first; it != last; ++it) {
      if (it->second == info) {
        infos_.erase(it);
        return;
      }
    }
  }

  static void on_info_gone(gpointer data, GObject* gone) {
    auto* self = static_cast<FinderSync*>(data);
    auto* info = reinterpret_cast<NautilusFileInfo*>(gone);
    auto known = self->paths_.find(info);
    if (known == self->paths_.end()) return;
    self->forget(info, known->second);
    self->paths_.erase(known);
  }

  // The worker's result and the source that takes it in.
  struct Mailbox {
    std::mutex mutex;
    std::optional<ReloadPlan> prepared;
    guint idle = 0;
    bool closed = false;  // the object stops: nothing more is taken in
  };

  const std::string state_dir_;
  std::shared_ptr<BadgeReader> reader_ = std::make_shared<BadgeReader>();
  std::set<std::string, std::less<>> registered_;  // identifiers whose emblem image is installed
  guint timer_ = 0;
  bool reloading_ = false;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::unordered_map<std::string, std::string> resolved_dirs_;
  std::string scratch_;

  std::deque<ChangeList> pending_;  // changes whose items are still to be invalidated
  std::size_t drained_ = 0;         // in pending_.front()
  guint drain_idle_ = 0;

  std::unordered_multimap<std::string, NautilusFileInfo*, PathHash, std::equal_to<>> infos_;
  std::vector<NautilusFileInfo*> shown_;
  std::unordered_map<NautilusFileInfo*, std::string> paths_;

  Worker worker_;  // last: stopped before the rest goes
};

}  // namespace

// The GObject that Nautilus creates, with the info and menu providers.
struct TolvaneFinderSync {
  GObject parent_instance;
  FinderSync* impl;
};
struct TolvaneFinderSyncClass {
  GObjectClass parent_class;
};

static void tolvane_finder_sync_info_init(NautilusInfoProviderInterface* iface);
static void tolvane_finder_sync_menu_init(NautilusMenuProviderInterface* iface);

G_DEFINE_DYNAMIC_TYPE_EXTENDED(TolvaneFinderSync, tolvane_finder_sync, G_TYPE_OBJECT, 0,
                               G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_INFO_PROVIDER, tolvane_finder_sync_info_init)
                                   G_IMPLEMENT_INTERFACE_DYNAMIC(NAUTILUS_TYPE_MENU_PROVIDER, tolvane_finder_sync_menu_init))

static FinderSync* impl_of(gpointer object) {
  return G_TYPE_CHECK_INSTANCE_TYPE(object, tolvane_finder_sync_get_type())
             ? reinterpret_cast<TolvaneFinderSync*>(object)->impl
             : nullptr;
}

static void tolvane_finder_sync_init(TolvaneFinderSync* self) {
  self->impl = nullptr;
  guarded("démarrage", [&] { self->impl = new FinderSync(); });
}

static void tolvane_finder_sync_dispose(GObject* object) {
  if (FinderSync* impl = impl_of(object)) guarded("arrêt", [&] { impl->stop(); });
  G_OBJECT_CLASS(tolvane_finder_sync_parent_class)->dispose(object);
}

static void tolvane_finder_sync_finalize(GObject* object) {
  auto* self = reinterpret_cast<TolvaneFinderSync*>(object);
  guarded("arrêt", [&] { delete self->impl; });
  self->impl = nullptr;
  G_OBJECT_CLASS(tolvane_finder_sync_parent_class)->finalize(object);
}

static void tolvane_finder_sync_class_init(TolvaneFinderSyncClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tolvane_finder_sync_dispose;
  G_OBJECT_CLASS(klass)->finalize = tolvane_finder_sync_finalize;
}

static void tolvane_finder_sync_class_finalize(TolvaneFinderSyncClass*) {}

static NautilusOperationResult update_file_info(NautilusInfoProvider* provider, NautilusFileInfo* file, GClosure*,
                                                NautilusOperationHandle**) {
  if (FinderSync* impl = impl_of(provider)) guarded("pastille", [&] { impl->update_file_info(file); });
  return NAUTILUS_OPERATION_COMPLETE;
}

static void tolvane_finder_sync_info_init(NautilusInfoProviderInterface* iface) {
  iface->update_file_info = update_file_info;
}

static GList* get_file_items(NautilusMenuProvider* provider, GList* files) {
  GList* items = nullptr;
  if (FinderSync* impl = impl_of(provider)) guarded("menu", [&] { items = impl->file_items(files); });
  return items;
}

// Nothing for the background of a folder: the item acts on selected items only. Nautilus has
// no toolbar for extensions, so there is no toolbar item either.
static GList* get_background_items(NautilusMenuProvider*, NautilusFileInfo*) { return nullptr; }

static void tolvane_finder_sync_menu_init(NautilusMenuProviderInterface* iface) {
  iface->get_file_items = get_file_items;
  iface->get_background_items = get_background_items;
}

static GType module_types[1];

extern "C" G_MODULE_EXPORT void nautilus_module_initialize(GTypeModule* module) {
  guarded("chargement", [&] {
    tolvane_finder_sync_register_type(module);
    module_types[0] = tolvane_finder_sync_get_type();
  });
}

extern "C" G_MODULE_EXPORT void nautilus_module_list_types(const GType** types, int* num_types) {
  *types = module_types;
  *num_types = module_types[0] ? 1 : 0;
}

// The module may be unloaded after this: every timer and worker is stopped first.
extern "C" G_MODULE_EXPORT void nautilus_module_shutdown(void) {
  guarded("déchargement", [] {
    for (FinderSync* instance : live_instances()) instance->stop();
  });
}
