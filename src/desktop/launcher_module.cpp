// The Linux window facility: the GTK/WebKitGTK module, loaded with dlopen so
// that the main binary never links GTK and browser mode never maps it.
#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "desktop/webview_abi.h"
#include "desktop/window.h"
#include "util/files.h"
#include "util/mutex.h"

namespace tavrin::desktop {

namespace {

// Adapts the module's C function table to WindowFacility, with C++ callbacks kept on this side of
// the boundary. Creating a window files its closed and bridge functions in a map under the id the
// module returned. The static callbacks get the object back from their user pointer, look the id
// up under the mutex and call the function after releasing it. The loader at the end finds the
// module, checks its version and initialises it before handing the object out.
class ModuleFacility final : public WindowFacility {
 public:
  explicit ModuleFacility(const tavrin_webview_api* api) : api_(api) {}
  // The module stays loaded: GTK and GLib cannot be unloaded safely.
  ~ModuleFacility() override = default;

  // The module hands `this` back as `user` with each event, so the object must stay at this
  // address while events can arrive.
  bool init() { return api_->init(&ModuleFacility::closed_cb, &ModuleFacility::bridge_cb, this) != 0; }

  WindowId create_window(const WindowParams& p, std::function<void(WindowId)> on_closed) override {
    tavrin_window_params c{};
    // These pointers borrow p's strings and are good only while p lives.
    c.title = p.title.c_str();
    c.url = p.url.c_str();
    c.width = p.width;
    c.height = p.height;
    c.min_width = p.min_width;
    c.min_height = p.min_height;
    c.resizable = p.resizable ? 1 : 0;
    c.on_top = p.on_top ? 1 : 0;
    c.background = p.background.empty() ? nullptr : p.background.c_str();
    c.icon_path = p.icon_path.empty() ? nullptr : p.icon_path.c_str();
    // The module learns only that a bridge exists; the function itself stays in windows_.
    c.bridge = p.bridge ? 1 : 0;
    c.bridge_origin = p.bridge_origin.c_str();
    WindowId id = api_->create_window(&c);
    if (id != 0) {
      MutexLock g(mu_);
      windows_[id] = Entry{std::move(on_closed), p.bridge};
    }
    return id;
  }

  bool set_on_top(WindowId id, bool on) override { return api_->set_on_top(id, on ? 1 : 0) != 0; }
  void close_window(WindowId id) override { api_->close_window(id); }
  bool on_gui_thread() const override { return api_->is_gui_thread() != 0; }

  void post(std::function<void()> fn) override {
    // The heap box carries the function through a void pointer; after release() only free_boxed
    // deletes it.
    auto box = std::make_unique<std::function<void()>>(std::move(fn));
    api_->invoke(&ModuleFacility::run_boxed, &ModuleFacility::free_boxed, box.release());
  }
  void run() override { api_->run(); }
  void quit() override { api_->quit(); }

 private:
  struct Entry {
    std::function<void(WindowId)> on_closed;
    std::function<void(const std::string&)> bridge;
  };

  // An exception must not unwind into the module's C frames, so it ends here.
  static void run_boxed(void* data) {
    try {
      (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
    }
  }
  static void free_boxed(void* data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); }

  static void closed_cb(void* user, tavrin_window_id id) {
    auto* self = static_cast<ModuleFacility*>(user);
    std::function<void(WindowId)> cb;
    {
      MutexLock g(self->mu_);
      auto it = self->windows_.find(id);
      if (it == self->windows_.end()) return;
      // Taken out and erased before the call, so a repeated event for this id finds nothing and
      // on_closed runs at most once.
      cb = std::move(it->second.on_closed);
      self->windows_.erase(it);
    }
    try {
      // Called unlocked because it may close another window: the main window's handler closes the
      // display window, whose own closed event needs mu_.
      if (cb) cb(id);
    } catch (...) {
    }
  }

  static void bridge_cb(void* user, tavrin_window_id id, const char* method) {
    auto* self = static_cast<ModuleFacility*>(user);
    std::function<void(const std::string&)> cb;
    {
      MutexLock g(self->mu_);
      auto it = self->windows_.find(id);
      if (it == self->windows_.end()) return;
      // Copied, not moved: the page may call again, and the copy survives the entry's removal
      // during the call.
      cb = it->second.bridge;
    }
    try {
      if (cb && method) cb(method);
    } catch (...) {
    }
  }

  const tavrin_webview_api* api_;
  Mutex mu_;
  std::map<WindowId, Entry> windows_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<WindowFacility> load_webview_module(const std::string& module_path, std::string* why) {
  auto fail = [why](std::string text) -> std::unique_ptr<WindowFacility> {
    if (why) *why = std::move(text);
    return nullptr;
  };
  // RTLD_NOW makes a missing GTK symbol fail here, with a reason, instead of at a later call.
  void* handle = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    return fail(e ? e : "dlopen");
  }
  auto entry = reinterpret_cast<tavrin_webview_entry_fn>(dlsym(handle, TAVRIN_WEBVIEW_ENTRY));
  const tavrin_webview_api* api = entry ? entry() : nullptr;
  // The version is compared before any function in the table is called, since another layout would
  // make those pointers meaningless.
  if (!api || api->abi_version != TAVRIN_WEBVIEW_ABI_VERSION) return fail("module d'une autre version");
  auto fx = std::make_unique<ModuleFacility>(api);
  if (!fx->init()) return fail("pas d'affichage");
  return fx;
}

std::unique_ptr<WindowFacility> load_native_windows(const std::string& exe_path, const std::string&, std::string* why) {
  // Beside the executable in a build tree; the installed program's private
  // library folder, <prefix>/lib/tavrin, beside <prefix>/bin.
  auto dir = std::filesystem::path(exe_path).parent_path();
  if (dir.empty()) dir = ".";
  // For /usr/bin/tavrin the second candidate normalises to /usr/lib/tavrin/libtavrin-webview.so.
  // The first file that exists decides: if it fails to load, the other is not tried.
  for (const auto& module : {dir / "libtavrin-webview.so", dir / ".." / "lib" / "tavrin" / "libtavrin-webview.so"}) {
    if (is_regular_file(module.string())) return load_webview_module(module.lexically_normal().string(), why);
  }
  // No module file leaves `why` untouched, so the launcher enters browser mode without printing a
  // reason.
  return nullptr;
}

}  // namespace tavrin::desktop
