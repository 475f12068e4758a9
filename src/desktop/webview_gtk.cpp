// The native window module: GTK 3 windows hosting WebKitGTK 4.1 web views,
// with the script bridge of the main window. Loaded at run time by the
// launcher (webview_abi.h). Every GTK and WebKit call below runs on the GTK
// thread, the thread that called init(); other threads reach it through
// invoke() and quit(), which queue work on the default main context.
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <map>
#include <memory>
#include <string>

#include "desktop/webview_abi.h"

namespace {

struct Win {
  tavrin_window_id id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  std::string origin;         // the origin the window was opened on
  std::string bridge_origin;  // pages allowed to use the bridge
};

// GTK-thread state.
pthread_t g_gui_thread;
bool g_initialised = false;
tavrin_closed_fn g_closed = nullptr;
tavrin_bridge_fn g_bridge = nullptr;
void* g_user = nullptr;
std::map<tavrin_window_id, std::unique_ptr<Win>> g_windows;
tavrin_window_id g_next_id = 1;
bool g_quit_requested = false;

constexpr const char* kBridgeName = "tavrin";

bool on_gui() { return g_initialised && pthread_equal(pthread_self(), g_gui_thread); }

gpointer id_to_ptr(tavrin_window_id id) { return reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)); }
tavrin_window_id ptr_to_id(gpointer p) { return static_cast<tavrin_window_id>(reinterpret_cast<uintptr_t>(p)); }

Win* find(tavrin_window_id id) {
  auto it = g_windows.find(id);
  return it == g_windows.end() ? nullptr : it->second.get();
}

// "scheme://authority" of an http(s) URL, empty for anything else.
std::string origin_of(const char* uri) {
  if (!uri) return {};
  std::string u(uri);
  size_t scheme_end = u.find("://");
  if (scheme_end == std::string::npos) return {};
  std::string scheme = u.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return {};
  size_t host_end = u.find_first_of("/?#", scheme_end + 3);
  return u.substr(0, host_end);
}

bool valid_colour(const char* c) {
  if (!c || c[0] != '#') return false;
  for (int i = 1; i < 7; ++i)
    if (!g_ascii_isxdigit(c[i])) return false;
  return c[7] == '\0';
}

// The bridge script, injected into the top frame at document start. The page
// calls window.tavrin.open_graphiste(); the call is posted to the native side,
// which checks again which page sent it.
std::string bridge_script(const std::string& origin) {
  gchar* quoted = g_strescape(origin.c_str(), nullptr);
  std::string s =
      "(function () {\n"
      "  if (window.top !== window || location.origin !== \"" + std::string(quoted) + "\") return;\n"
      "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrin;\n"
      "  if (!handler) return;\n"
      "  var call = function (name) { handler.postMessage(name); return Promise.resolve(); };\n"
      "  var api = Object.freeze({ open_graphiste: function () { return call('open_graphiste'); } });\n"
      "  Object.defineProperty(window, 'tavrin', { value: api, writable: false, configurable: false });\n"
      "})();\n";
  g_free(quoted);
  return s;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Win* w = find(ptr_to_id(data));
  if (!w || !w->bridge || !g_bridge) return;
  // Only the page the bridge was made for may call it.
  if (origin_of(webkit_web_view_get_uri(w->view)) != w->bridge_origin) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  gchar* method = jsc_value_to_string(value);
  if (method) g_bridge(g_user, w->id, method);
  g_free(method);
}

// Links that leave the window's own origin, and requests for new windows,
// open in the default browser instead of replacing the operator page.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  Win* w = find(ptr_to_id(data));
  if (!w) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string origin = origin_of(uri);
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (!new_window) {
    // Sub-frames and our own pages navigate normally.
    if (!webkit_navigation_action_is_user_gesture(action) || origin.empty() || origin == w->origin) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (!origin.empty()) gtk_show_uri_on_window(GTK_WINDOW(w->window), uri, GDK_CURRENT_TIME, nullptr);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  tavrin_window_id id = ptr_to_id(data);
  auto it = g_windows.find(id);
  if (it == g_windows.end()) return;
  g_windows.erase(it);
  if (g_closed) g_closed(g_user, id);
}

void apply_background(GtkWidget* window, WebKitWebView* view, const char* colour) {
  if (!valid_colour(colour)) return;
  GdkRGBA rgba;
  if (gdk_rgba_parse(&rgba, colour)) webkit_web_view_set_background_color(view, &rgba);
  std::string css = std::string("window { background-color: ") + colour + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

tavrin_window_id create_window_impl(const tavrin_window_params* p) {
  if (!on_gui() || !p || !p->url || !p->title) return 0;
  const tavrin_window_id id = g_next_id++;
  auto w = std::make_unique<Win>();
  w->id = id;
  w->bridge = p->bridge != 0;
  w->origin = origin_of(p->url);
  w->bridge_origin = p->bridge_origin ? p->bridge_origin : "";
  if (w->bridge && w->bridge_origin.empty()) return 0;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (w->bridge) {
    g_signal_connect(ucm, "script-message-received::tavrin", G_CALLBACK(on_script_message), id_to_ptr(id));
    if (!webkit_user_content_manager_register_script_message_handler(ucm, kBridgeName)) {
      g_object_unref(ucm);
      return 0;
    }
    const gchar* allow[] = {"http://127.0.0.1/*", nullptr};
    std::string src = bridge_script(w->bridge_origin);
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);  // the view holds it
  if (!view_widget) return 0;
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(window);
  gtk_window_set_title(gw, p->title);
  gtk_window_set_default_size(gw, p->width > 0 ? p->width : 800, p->height > 0 ? p->height : 600);
  gtk_window_set_resizable(gw, p->resizable ? TRUE : FALSE);
  if (p->min_width > 0 || p->min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = p->min_width;
    hints.min_height = p->min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_keep_above(gw, p->on_top ? TRUE : FALSE);
  if (p->icon_path) gtk_window_set_icon_from_file(gw, p->icon_path, nullptr);
  apply_background(window, view, p->background);
  gtk_container_add(GTK_CONTAINER(window), view_widget);

  w->window = window;
  w->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), id_to_ptr(id));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), id_to_ptr(id));
  g_windows.emplace(id, std::move(w));

  webkit_web_view_load_uri(view, p->url);
  gtk_widget_show_all(window);
  if (p->on_top) gtk_window_present(gw);
  return id;
}

int set_on_top_impl(tavrin_window_id id, int on) {
  if (!on_gui()) return 0;
  Win* w = find(id);
  if (!w) return 0;
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_keep_above(gw, on ? TRUE : FALSE);
  if (on) gtk_window_present(gw);
  return 1;
}

void close_window_impl(tavrin_window_id id) {
  if (!on_gui()) return;
  Win* w = find(id);
  if (w) gtk_widget_destroy(w->window);  // "destroy" forgets it and reports it
}

int is_gui_thread_impl() { return on_gui() ? 1 : 0; }

struct Call {
  void (*fn)(void*);
  void (*destroy)(void*);
  void* data;
};

gboolean run_call(gpointer p) {
  auto* c = static_cast<Call*>(p);
  c->fn(c->data);
  return G_SOURCE_REMOVE;
}

void free_call(gpointer p) {
  std::unique_ptr<Call> c(static_cast<Call*>(p));
  if (c->destroy) c->destroy(c->data);
}

void invoke_impl(void (*fn)(void*), void (*destroy)(void*), void* data) {
  if (!fn) return;
  if (on_gui()) {
    fn(data);
    if (destroy) destroy(data);
    return;
  }
  // Queued on the default context, which only the GTK thread runs.
  auto c = std::make_unique<Call>(Call{fn, destroy, data});
  g_idle_add_full(G_PRIORITY_DEFAULT, run_call, c.release(), free_call);
}

gboolean quit_now(gpointer) {
  g_quit_requested = true;
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void quit_impl() {
  if (on_gui()) {
    quit_now(nullptr);
  } else {
    g_idle_add_full(G_PRIORITY_DEFAULT, quit_now, nullptr, nullptr);
  }
}

gboolean on_quit_signal(gpointer) {
  quit_now(nullptr);
  return G_SOURCE_CONTINUE;
}

void run_impl() {
  if (!on_gui() || g_quit_requested) return;
  gtk_main();
}

sigset_t quit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int init_impl(tavrin_closed_fn closed, tavrin_bridge_fn bridge, void* user) {
  if (g_initialised) return 1;
  g_set_prgname("tavrin");
  g_set_application_name("Tavrin");
  // Ctrl+C in the console and termination requests end the GUI loop like
  // closing the window. GLib turns them into main-loop events; the launcher
  // blocked them for its own use, so they are unblocked here, before GTK and
  // WebKit start threads and helper processes that would inherit the mask.
  const guint sources[2] = {g_unix_signal_add(SIGINT, on_quit_signal, nullptr),
                            g_unix_signal_add(SIGTERM, on_quit_signal, nullptr)};
  const sigset_t set = quit_signal_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  if (!gtk_init_check(nullptr, nullptr)) {
    // Browser mode follows, and waits for these signals itself.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (guint s : sources) g_source_remove(s);
    return 0;
  }
  g_closed = closed;
  g_bridge = bridge;
  g_user = user;
  g_gui_thread = pthread_self();
  g_initialised = true;
  return 1;
}

const tavrin_webview_api kApi = {
    TAVRIN_WEBVIEW_ABI_VERSION, init_impl, is_gui_thread_impl, create_window_impl, set_on_top_impl,
    close_window_impl,          invoke_impl, run_impl,         quit_impl,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tavrin_webview_api* tavrin_webview_get_api(void) { return &kApi; }
