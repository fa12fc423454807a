/*
 * Runs a GTK window with a WebKit view that shows a page served under the program's own scheme,
 * and connects that page to the rest of the program. The page's files come from serve, which reads
 * opts.pages. Calls from the page arrive as script messages on the GTK thread, run on a GLib
 * thread pool through opts.dispatch, and their replies are posted back to the GTK thread. Events
 * from other threads are posted to deliver, which holds them until the first load has finished.
 * Dialogs are opened through ask, which blocks its caller until an answer arrives or the shell
 * closes. run builds everything and runs the loop, then teardown ends the parts in a fixed order.
 */
#include "shell/shell.h"

#include <atomic>
#include <deque>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>
#include <webkit2/webkit2.h>

#include "common/glib.h"
#include "common/log.h"
#include "desktop/pixbuf.h"
#include "shell/waiters.h"

extern "C" const char zentrill_bridge_js[];  // NOLINT(readability-identifier-naming): made by the build

namespace zt::glib {
ZT_GLIB_REF_TRAITS(WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref);
ZT_GLIB_REF_TRAITS(WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref);
}  // namespace zt::glib

namespace zt::shell {

// Sent with every file serve returns. Scripts may come only from the page's own origin, inline
// styles are allowed, and images and fonts may also use data: URLs; plugins, frames, base changes
// and form submissions are all refused.
const char* const kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; media-src 'self'; connect-src 'self'; object-src 'none'; frame-src 'none'; "
    "base-uri 'none'; form-action 'none'";

// Looks up the extension after the last dot, compared without case. For example, "img/Logo.PNG"
// gives ".png" and then "image/png". A path with no dot, or an extension missing from the table,
// gives "application/octet-stream".
std::string mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {".html", "text/html"},         {".htm", "text/html"},
      {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/x-icon"},
      {".woff", "font/woff"},         {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},           {".otf", "font/otf"},
      {".wav", "audio/wav"},          {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},          {".flac", "audio/flac"},
      {".txt", "text/plain"},         {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  // A '/' after the last dot means the dot belongs to a directory name, as in "a.b/file", so the
  // file itself has no extension.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  for (auto& [e, m] : kTable)
    if (e == ext) return std::string(m);
  return "application/octet-stream";
}

namespace {

// Used for the scheme handler, the security manager, the start URI and the navigation check, so
// all four must agree.
constexpr const char* kScheme = "zentrill";
// Served only in place of the entry page, and only when pages cannot supply it.
constexpr const char* kNoPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Zentrill</title></head>"
    "<body style=\"font-family:sans-serif;padding:2em\"><h2>Zentrill</h2>"
    "<p>The settings page is not part of this build.</p></body></html>";

enum class FileDialogKind { Save, Open, OpenMultiple, Folder };

}  // namespace

struct Shell::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {}

  Options opts;
  Shell* self = nullptr;

  // Posting to the GTK thread: accepted only while the loop runs (and its leftovers are flushed).
  glib::Poster poster;
  // Set by quit before the quit is posted, so that a quit asked for before the loop runs is still
  // seen by run.
  std::atomic<bool> quit_requested{false};
  // Once set, ask returns at once with no answer, on_delete lets GTK close the window, and posted
  // dialog openers finish their waiters instead of opening.
  std::atomic<bool> closing{false};

  // Blocking dialogs waiting for an answer; released when the shell ends.
  Waiters waiters;

  // GTK-thread state.
  glib::Ref<GMainLoop> loop;
  glib::Ref<GtkWidget> window;
  glib::Ref<WebKitWebView> view;
  glib::Ref<WebKitWebContext> context;
  glib::Ref<WebKitUserContentManager> content;
  // Created in build and freed in teardown, which waits for the calls still running.
  GThreadPool* pool = nullptr;
  // Becomes true at the first finished load and never goes back to false.
  bool loaded = false;
  // Events emitted before the first load, kept in their order and replayed by on_loaded.
  std::vector<std::pair<std::string, std::string>> early_events;
  // Each entry holds the owner's reference taken in open_*; close_dialog gives it up.
  std::vector<GObject*> open_dialogs;

  // --- posting -------------------------------------------------------------------------------

  bool post(std::function<void()> f) { return poster.post(std::move(f)); }

  // True on the thread that acquired the default context, which run does before the loop starts.
  static bool on_gtk_thread() { return g_main_context_is_owner(g_main_context_default()); }

  // --- page files ----------------------------------------------------------------------------

  void serve(WebKitURISchemeRequest* req) {
    // A URI that fails to parse leaves host empty, so the request is refused as not found.
    std::string host, path;
    if (auto uri = glib::adopt(g_uri_parse(webkit_uri_scheme_request_get_uri(req), G_URI_FLAGS_NONE, nullptr))) {
      if (const char* h = g_uri_get_host(uri.get())) host = h;
      path = g_uri_get_path(uri.get());
    }
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = opts.entry;
    Result<std::string> body = fail("not found", ErrorKind::NotFound);
    // Only host "app" is served, and only for paths that valid_path accepts; anything else stays
    // not found.
    if (host == "app" && valid_path(path)) {
      if (opts.pages) body = opts.pages->read(path);
      if (!body && path == opts.entry) body = std::string(kNoPage);
    }
    if (!body) {
      glib::OwnedError err(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: not found", path.c_str()));
      webkit_uri_scheme_request_finish_error(req, err.get());
      return;
    }
    // The body is copied into GBytes, so the stream does not depend on the local string, which
    // goes away when serve returns.
    auto bytes = glib::adopt(g_bytes_new(body->data(), body->size()));
    auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto resp = glib::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_content_type(resp.get(), mime_type(path).c_str());
    webkit_uri_scheme_response_set_status(resp.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", mime_type(path).c_str());
    // Content-Type is set on the response and also written as a header field, next to the policy
    // and nosniff fields.
    webkit_uri_scheme_response_set_http_headers(resp.get(), headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(req, resp.get());
  }

  // --- bridge --------------------------------------------------------------------------------

  struct Call {
    // Built in on_message on the GTK thread and owned by run_call. Both references are retained so
    // the reply and the JS context outlive the signal that delivered them.
    Impl* impl;
    std::string op, args;
    glib::Ref<WebKitScriptMessageReply> reply;
    glib::Ref<JSCContext> js;
  };

  void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }

  // GTK thread: a call from the page; its operation runs on a bridge thread.
  void on_message(JSCValue* msg, WebKitScriptMessageReply* reply) {
    // The page's message is turned into JSON text and parsed again. It must be an object with a
    // string "op". For example, {"op":"x"} is accepted, and its missing args become "[]".
    std::string text = glib::text(glib::OwnedString(jsc_value_to_json(msg, 0)));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("op") || !parsed["op"].is_string()) {
      reply_error(reply, "invalid call: want {op, args}");
      return;
    }
    // A missing "args" defaults to an empty list, so dispatch always gets a JSON list as text.
    nlohmann::json args = parsed.value("args", nlohmann::json::array());
    if (!args.is_array()) {
      reply_error(reply, "invalid call: args is not a list");
      return;
    }
    // A raw allocation, handed to the pool as plain data; run_call takes ownership of it.
    auto* call = new Call{this, parsed["op"].get<std::string>(), args.dump(), glib::retain(reply),
                          glib::retain(jsc_value_get_context(msg))};
    g_thread_pool_push(pool, call, nullptr);
  }

  // Bridge thread.
  static void run_call(gpointer data, gpointer) {
    // Held in a shared_ptr because the reply closure is stored in a std::function, which needs a
    // callable that can be copied.
    std::shared_ptr<Call> call(static_cast<Call*>(data));
    Impl* impl = call->impl;
    // Without a dispatch function, every call fails as not found.
    Result<std::string> r = impl->opts.dispatch ? impl->opts.dispatch(call->op, call->args)
                                                : fail("no operations", ErrorKind::NotFound);
    // On success the text goes back as a JS string, not as parsed JSON; on failure the error's
    // message goes back instead.
    std::string text = r ? *r : std::string();
    std::string error = r ? std::string() : r.error().message();
    bool ok = r.has_value();
    // The pool is drained before posting stops, so the reply always reaches the GTK thread, and the
    // call's references are given back there with it.
    impl->post([call = std::move(call), ok, text = std::move(text), error = std::move(error)] {
      if (ok) {
        auto v = glib::adopt(jsc_value_new_string(call->js.get(), text.c_str()));
        webkit_script_message_reply_return_value(call->reply.get(), v.get());
      } else {
        webkit_script_message_reply_return_error_message(call->reply.get(), error.c_str());
      }
    });
  }

  // --- events --------------------------------------------------------------------------------

  void deliver(const std::string& event, const std::string& args) {
    // Before the first load, the view may have no handler yet, so the event is stored rather than
    // evaluated.
    if (!loaded) {
      early_events.emplace_back(event, args);
      return;
    }
    // The event name is JSON-quoted and args is inserted as written, so args must be JSON. For
    // example, "saved" with "[1]" gives window.__zentrillDispatch &&
    // window.__zentrillDispatch("saved", [1]); and the guard makes the call do nothing if the page
    // has not defined the function.
    std::string js = "window.__zentrillDispatch && window.__zentrillDispatch(" + nlohmann::json(event).dump() + ", " +
                     args + ");";
    webkit_web_view_evaluate_javascript(view.get(), js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Runs after every finished load, including the reload after a web process ends, but dom_ready
  // is called only after the first one.
  void on_loaded() {
    bool first = !loaded;
    loaded = true;
    // The vector is moved out and then cleared, because a moved-from vector is not guaranteed to
    // be empty; with loaded now true, deliver sends each event at once.
    auto events = std::move(early_events);
    early_events.clear();
    for (auto& [e, a] : events) deliver(e, a);
    if (first && opts.hooks.dom_ready) opts.hooks.dom_ready(self);
  }

  // --- window --------------------------------------------------------------------------------

  void show() {
    gtk_widget_show(window.get());
    gtk_window_present(GTK_WINDOW(window.get()));
  }

  // Returning TRUE keeps GTK from destroying the window. While closing, GTK goes ahead. With no
  // hook, the window only hides. A hook that returns true keeps the window as it is. A hook that
  // returns false hides the window and ends the loop.
  bool on_delete() {
    if (closing) return false;
    if (opts.hooks.before_close) {
      if (opts.hooks.before_close(self)) return true;
    } else {
      gtk_widget_hide(window.get());
      return true;
    }
    // Closing allowed: the program ends.
    gtk_widget_hide(window.get());
    if (loop) g_main_loop_quit(loop.get());
    return true;
  }

  // --- dialogs -------------------------------------------------------------------------------

  GtkWindow* parent() { return window && gtk_widget_get_visible(window.get()) ? GTK_WINDOW(window.get()) : nullptr; }

  // A dialog open on screen and the request waiting for its answer.
  struct DialogCtx {
    Impl* impl;
    std::shared_ptr<Waiter> w;
  };
  // The key under which a DialogCtx is attached to its dialog; the destroy function given in
  // track_dialog frees the context when it is replaced.
  static constexpr const char* kDialogKey = "zentrill-dialog";

  // Ends a dialog: the waiting request gets `files` (empty: cancelled) and the dialog goes away,
  // outside of any signal emission of its own.
  void finish_dialog(GObject* d, std::vector<std::string> files) {
    // A missing context means the dialog has already been finished, so a second finish (a response
    // after teardown cancelled it) changes nothing.
    auto* c = static_cast<DialogCtx*>(g_object_get_data(d, kDialogKey));
    if (!c) return;
    c->w->finish(std::move(files));
    // Replacing the data runs the destroy function set in track_dialog, which deletes the
    // DialogCtx.
    g_object_set_data(d, kDialogKey, nullptr);  // frees the context
    std::erase(open_dialogs, d);
    // Destruction waits for an idle callback so that the dialog is not destroyed inside its own
    // response signal; d stays valid until then because the owner's reference is still held.
    g_idle_add(+[](gpointer p) -> gboolean {
      close_dialog(G_OBJECT(p));
      return G_SOURCE_REMOVE;
    }, d);
  }

  // Takes the owner's reference of `d` (made in open_*).
  static void close_dialog(GObject* d) {
    // The adopted reference is dropped when owned goes out of scope, after the destroy call.
    auto owned = glib::adopt(d);
    if (GTK_IS_NATIVE_DIALOG(d)) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
    else gtk_widget_destroy(GTK_WIDGET(d));
  }

  // The waiter rides on the dialog itself, so the response handler finds it through the dialog
  // alone.
  void track_dialog(GObject* d, std::shared_ptr<Waiter> w) {
    g_object_set_data_full(d, kDialogKey, new DialogCtx{this, std::move(w)},
                           [](gpointer p) { delete static_cast<DialogCtx*>(p); });
    open_dialogs.push_back(d);
  }

  // GTK thread: opens a file dialog; the waiter gets the chosen paths (empty when cancelled).
  void open_file_dialog(FileDialogKind kind, const app::FileDialogOptions& o, std::shared_ptr<Waiter> w) {
    // Open and OpenMultiple both use the open action; OpenMultiple only adds multiple selection
    // further down.
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (kind == FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE, accept = "_Save";
    if (kind == FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, accept = "_Select";
    // The new native chooser's reference is the owner's reference that close_dialog takes.
    GtkFileChooserNative* d = gtk_file_chooser_native_new(o.title.c_str(), parent(), action, accept, "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    if (kind == FileDialogKind::OpenMultiple) gtk_file_chooser_set_select_multiple(fc, TRUE);
    if (kind == FileDialogKind::Save) {
      gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
      if (!o.default_name.empty()) gtk_file_chooser_set_current_name(fc, o.default_name.c_str());
    }
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Patterns are separated by ';', trimmed, and empty ones are skipped; "*.png; *.jpg;" adds
      // "*.png" and "*.jpg".
      glib::OwnedStrv pats(g_strsplit(f.patterns.c_str(), ";", -1));
      for (gchar** p = pats.get(); *p; ++p) {
        g_strstrip(*p);
        if (**p) gtk_file_filter_add_pattern(filter, *p);
      }
      gtk_file_chooser_add_filter(fc, filter);
    }
    track_dialog(G_OBJECT(d), std::move(w));
    // Only an accept response yields paths; every other response, including closing the dialog,
    // finishes with an empty list, meaning cancelled.
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dlg, gint response, gpointer p) {
                       std::vector<std::string> files;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
                         for (GSList* l = list; l; l = l->next) files.emplace_back(static_cast<char*>(l->data));
                         g_slist_free_full(list, g_free);
                       }
                       static_cast<Impl*>(p)->finish_dialog(G_OBJECT(dlg), std::move(files));
                     }),
                     this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  }

  void open_message_box(app::MessageType type, const std::string& title, const std::string& message,
                        std::shared_ptr<Waiter> w) {
    GtkMessageType t = GTK_MESSAGE_INFO;
    if (type == app::MessageType::Warning) t = GTK_MESSAGE_WARNING;
    if (type == app::MessageType::Error) t = GTK_MESSAGE_ERROR;
    if (type == app::MessageType::Question) t = GTK_MESSAGE_QUESTION;
    // Has a single OK button, and its response always finishes with an empty list.
    GtkWidget* d = gtk_message_dialog_new(parent(), GTK_DIALOG_DESTROY_WITH_PARENT, t, GTK_BUTTONS_OK, "%s",
                                          message.c_str());
    // Sinks the floating reference, so this code owns the reference that close_dialog later gives
    // up.
    g_object_ref_sink(d);
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    track_dialog(G_OBJECT(d), std::move(w));
    g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dlg, gint, gpointer p) {
                       static_cast<Impl*>(p)->finish_dialog(G_OBJECT(dlg), {});
                     }),
                     this);
    gtk_widget_show(d);
  }

  // Runs `open` on the GTK thread and waits for its answer. On the GTK thread itself the dialog's
  // answer is awaited in a nested loop.
  std::vector<std::string> ask(std::function<void(std::shared_ptr<Waiter>)> open) {
    auto w = std::make_shared<Waiter>();
    // On the GTK thread, blocking would stop the loop that runs the dialog. Nested iterations run
    // it instead, until the dialog answers or closing is set.
    if (on_gtk_thread()) {
      if (closing) return {};
      open(w);
      while (!w->done && !closing) g_main_context_iteration(nullptr, TRUE);
      return w->files;
    }
    // The end's check and the registration in one step (see Waiters).
    if (!waiters.add(w)) return {};
    // When the poster refuses the task, the waiter is finished here so that wait returns at once.
    if (!post([this, open, w] {
          if (closing) w->finish();
          else open(w);
        }))
      w->finish();
    auto files = w->wait();
    waiters.remove(w);
    return files;
  }

  void release_waiters() { waiters.release(); }

  // --- start and end -------------------------------------------------------------------------

  Status build() {
    g_set_prgname(opts.program_name.c_str());
    // Without a display the shell cannot start; the error says whether DISPLAY is set.
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* d = g_getenv("DISPLAY");
      return failf(ErrorKind::Other, "cannot open display: use -no-tray to run without a window ({})",
                   d && *d ? fmt::format("DISPLAY={}", d) : std::string("DISPLAY is not set"));
    }
    // After GTK's start, which sets the class from the program name in title case.
    gdk_set_program_class(opts.program_name.c_str());
    make_context();
    make_view();
    make_window();
    // -1 puts no limit on the number of bridge threads; the pool's own user data is not used,
    // since each Call carries its Impl.
    pool = g_thread_pool_new(&Impl::run_call, this, -1, FALSE, nullptr);
    return {};
  }

  // The web context: ephemeral, serving the page under its own scheme; automation for tests only.
  void make_context() {
    // Ephemeral: nothing the page stores is kept on disk.
    context = glib::adopt(webkit_web_context_new_ephemeral());
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context.get(), kScheme,
        +[](WebKitURISchemeRequest* req, gpointer p) { static_cast<Impl*>(p)->serve(req); }, this, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context.get());
    // Marking the scheme secure and CORS-enabled gives the page the same rights as a secure
    // origin.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (opts.automation) {
      webkit_web_context_set_automation_allowed(context.get(), TRUE);
      g_signal_connect(context.get(), "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer p) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "Zentrill");
                         webkit_application_info_set_version(info, 26, 1, 0);
                         webkit_automation_session_set_application_info(s, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) {
                                            // Automation is given this shell's own view rather
                                            // than a new one.
                                            return GTK_WIDGET(static_cast<Impl*>(p)->view.get());
                                          }),
                                          p);
                       }),
                       this);
    }
  }

  // The view in that context: the bridge script and its message handler, settings, and what the
  // view refuses (navigation away, context menus outside editing fields).
  void make_view() {
    content = glib::adopt(webkit_user_content_manager_new());
    // Injected into the top frame at document start, so the bridge exists before the page's own
    // scripts run.
    auto script = glib::adopt(webkit_user_script_new(zentrill_bridge_js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
    // The detail after "::" must match the handler name registered below, which is "zentrill".
    g_signal_connect(content.get(), "script-message-with-reply-received::zentrill",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer p) {
                       static_cast<Impl*>(p)->on_message(msg, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "zentrill", nullptr);

    // Developer tools, automatic window opening and back-forward gestures are off, and hardware
    // acceleration is never used.
    auto settings = glib::adopt(webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-write-console-messages-to-stdout", opts.console_to_stdout ? TRUE : FALSE,
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, "enable-back-forward-navigation-gestures",
        FALSE, nullptr));
    // The view is created floating: sunk, then owned here.
    view = glib::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager", content.get(),
                     "settings", settings.get(), "is-controlled-by-automation", opts.automation ? TRUE : FALSE,
                     nullptr))));
    g_signal_connect(view.get(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(p)->on_loaded();
                     }),
                     this);
    // Returning FALSE lets WebKit decide as usual. Responses and navigations under kScheme go
    // through. Everything else is ignored, including new-window requests for kScheme, while http,
    // https and mailto links are opened outside the window.
    g_signal_connect(view.get(), "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer) -> gboolean {
                       if (t == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(d));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
                       // The scheme is the text before the first ':'; with no ':', it is the whole
                       // URI, and a null URI gives "", which is ignored.
                       std::string scheme = uri ? std::string(uri).substr(0, std::string(uri).find(':')) : "";
                       if (t == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && scheme == kScheme) return FALSE;
                       // Links out of the program open in the user's browser, never in the window.
                       if (scheme == "http" || scheme == "https" || scheme == "mailto")
                         g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                       webkit_policy_decision_ignore(d);
                       return TRUE;
                     }),
                     nullptr);
    // Returning TRUE suppresses the menu.
    g_signal_connect(view.get(), "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
                       // Only editing fields keep their menu (cut, copy, paste).
                       return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                     }),
                     nullptr);
    // The reload ends in a finished load, so on_loaded runs again, but dom_ready does not.
    g_signal_connect(view.get(), "web-process-terminated", G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason r, gpointer) {
                       log::logf("Settings page: web process ended ({}); reloading", static_cast<int>(r));
                       webkit_web_view_reload(v);
                     }),
                     nullptr);
  }

  // The window around the view: title, size, icon, and what closing it does.
  void make_window() {
    // GTK keeps a top-level window itself; the sunk reference is this shell's own.
    window = glib::adopt(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* win = GTK_WINDOW(window.get());
    gtk_window_set_title(win, opts.title.c_str());
    gtk_window_set_default_size(win, opts.width, opts.height);
    GdkGeometry geom{};
    // The minimum size equals the default size, so the window can grow but never shrink below its
    // first size.
    geom.min_width = opts.width;
    geom.min_height = opts.height;
    gtk_window_set_geometry_hints(win, nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(win, TRUE);
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // The icon is set only when the PNG decodes.
    if (auto icon = desktop::pixbuf_from_png(opts.icon_png)) {
      gtk_window_set_icon(win, icon.get());
      gtk_window_set_default_icon(icon.get());
    }
    g_signal_connect(window.get(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                       return static_cast<Impl*>(p)->on_delete() ? TRUE : FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window.get()), GTK_WIDGET(view.get()));
    gtk_widget_show(GTK_WIDGET(view.get()));
  }

  // Reached only after closing has been set and the waiters released in run. The steps below are
  // ordered so that replies and dialogs end before the view they talk to is gone.
  void teardown() {
    closing = true;
    release_waiters();
    // Bridge calls still running finish and post their replies; then nothing more is accepted and
    // what was posted runs before the page goes away.
    if (pool) g_thread_pool_free(pool, FALSE, TRUE);
    pool = nullptr;
    poster.close(glib::Poster::Leftovers::Run);
    // Runs whatever is pending, including the posted replies; each iteration returns TRUE while it
    // still dispatched something.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Dialogs still open are cancelled.
    for (GObject* d : std::vector<GObject*>(open_dialogs)) finish_dialog(d, {});
    // Runs the idle callbacks that finish_dialog queued, so every dialog is destroyed before the
    // window.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // The window is destroyed first and the references are dropped afterwards; the last iterations
    // run what the destruction queued.
    if (window) gtk_widget_destroy(window.get());
    window.reset();
    view.reset();
    content.reset();
    context.reset();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

// self is what every hook receives.
Shell::Shell(Options o) : impl_(std::make_unique<Impl>(std::move(o))) { impl_->self = this; }

Shell::~Shell() = default;

Status Shell::run() {
  Impl& s = *impl_;
  ZT_TRY(s.build());
  s.loop = glib::adopt(g_main_loop_new(nullptr, FALSE));
  // Makes this thread the owner of the default context, which on_gtk_thread checks.
  g_main_context_acquire(nullptr);
  // Posts are accepted only from here on.
  s.poster.open(nullptr);
  if (s.opts.hooks.startup) s.opts.hooks.startup(this);
  webkit_web_view_load_uri(s.view.get(), (std::string(kScheme) + "://app/" + s.opts.entry).c_str());
  // A quit asked for before now (a signal during start-up) ends the run at once.
  if (!s.quit_requested) g_main_loop_run(s.loop.get());
  // Set before the shutdown hook, so any ask made from the hook returns at once.
  s.closing = true;
  s.release_waiters();
  if (s.window) gtk_widget_hide(s.window.get());
  if (s.opts.hooks.shutdown) s.opts.hooks.shutdown(this);
  s.teardown();
  g_main_context_release(nullptr);
  s.loop.reset();
  return {};
}

void Shell::emit(const std::string& event, std::string args_json) {
  // An empty argument list becomes "[]" so the generated call stays valid JS.
  if (args_json.empty()) args_json = "[]";
  // post's result is ignored, so an event emitted while the poster refuses posts is dropped.
  impl_->post([s = impl_.get(), event, args = std::move(args_json)] { s->deliver(event, args); });
}

void Shell::show_window() {
  impl_->post([s = impl_.get()] { s->show(); });
}

void Shell::hide_window() {
  impl_->post([s = impl_.get()] { gtk_widget_hide(s->window.get()); });
}

void Shell::quit() {
  // The flag covers the time before the poster is open, when the posted quit itself is refused.
  impl_->quit_requested = true;
  impl_->post([s = impl_.get()] {
    if (s->loop) g_main_loop_quit(s->loop.get());
  });
}

void Shell::message_box(app::MessageType type, const std::string& title, const std::string& message) {
  impl_->ask([s = impl_.get(), type, title, message](std::shared_ptr<Waiter> w) {
    s->open_message_box(type, title, message, std::move(w));
  });
}

namespace {
// The options are copied into the closure; s is held by reference.
Result<std::vector<std::string>> file_dialog(Shell::Impl& s, FileDialogKind kind, const app::FileDialogOptions& o) {
  return s.ask([&s, kind, o](std::shared_ptr<Waiter> w) { s.open_file_dialog(kind, o, std::move(w)); });
}
// A cancelled dialog gives an empty string rather than an error.
std::string first(const std::vector<std::string>& v) { return v.empty() ? std::string() : v.front(); }
}  // namespace

Result<std::string> Shell::save_file_dialog(const app::FileDialogOptions& o) {
  return first(ZT_TRY(file_dialog(*impl_, FileDialogKind::Save, o)));
}
Result<std::string> Shell::open_file_dialog(const app::FileDialogOptions& o) {
  return first(ZT_TRY(file_dialog(*impl_, FileDialogKind::Open, o)));
}
Result<std::vector<std::string>> Shell::open_multiple_files_dialog(const app::FileDialogOptions& o) {
  // Returns every chosen path; cancelling gives an empty list.
  return file_dialog(*impl_, FileDialogKind::OpenMultiple, o);
}
Result<std::string> Shell::choose_folder_dialog(const app::FileDialogOptions& o) {
  return first(ZT_TRY(file_dialog(*impl_, FileDialogKind::Folder, o)));
}

}  // namespace zt::shell
