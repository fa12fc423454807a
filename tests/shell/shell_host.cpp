// A small program around the web-view shell for its tests: a test page from a folder and a few
// operations that show how calls, errors, events and dialogs travel.
//   shell_host PAGE_DIR
#include <chrono>
#include <csignal>
#include <cstdio>
#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

#include "common/fs.h"
#include "shell/shell.h"

using namespace zt;

namespace {

// Set in main before run(), so dispatch and the SIGTERM handler, neither of which gets a context
// argument, can reach the shell. It points at a local in main that lives until main returns.
shell::Shell* g_shell = nullptr;

// Flushes after every line, so a test that reads stdout through a pipe sees each stage as it
// happens.
void say(const char* what) {
  std::printf("%s\n", what);
  std::fflush(stdout);
}

// Gets an operation name and its arguments as JSON array text, and returns the result as JSON text
// or an error. nlohmann::json::parse throws on text that is not JSON.
Result<std::string> dispatch(std::string_view op, std::string_view args_json) {
  auto args = nlohmann::json::parse(args_json);
  if (op == "Echo") return args.dump();
  if (op == "Sum") {
    double sum = 0;
    // Adds the elements of the first argument: arguments [[1, 2.5]] give 3.5, returned as the text
    // "3.5".
    for (auto& v : args.at(0)) sum += v.get<double>();
    return nlohmann::json(sum).dump();
  }
  if (op == "Describe") {  // a record in, a record out
    auto& r = args.at(0);
    // Missing fields take defaults, and count is raised by one: [{"name":"a"}] gives
    // {"count":1,"name":"a"}, with keys in nlohmann's default sorted order.
    return nlohmann::json{{"name", r.value("name", "")}, {"count", r.value("count", 0) + 1}}.dump();
  }
  // Wraps an Invalid error under "outer step", so the page sees how a chained error arrives.
  if (op == "Fail") return fail(wrap(Error(args.at(0).get<std::string>(), ErrorKind::Invalid), "outer step"));
  if (op == "Nothing") return std::string("null");
  if (op == "Emit") {  // from this bridge thread
    nlohmann::json rest = nlohmann::json::array();
    // Arguments after the first become the event's payload array: ["tick", 1, 2] emits "tick" with
    // [1,2].
    for (size_t i = 1; i < args.size(); ++i) rest.push_back(args[i]);
    g_shell->emit(args.at(0).get<std::string>(), rest.dump());
    return std::string("null");
  }
  if (op == "EmitLater") {  // from a thread of its own, after the call has answered
    // The detached thread sleeps 100 ms, so the event arrives after this call has answered and
    // from a thread other than the bridge's.
    std::thread([name = args.at(0).get<std::string>()] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      g_shell->emit(name, R"(["later"])");
    }).detach();
    return std::string("null");
  }
  if (op == "Slow") {
    // Blocks the calling bridge thread for the given number of milliseconds before answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
    return std::string("\"slow done\"");
  }
  if (op == "Message") {
    g_shell->message_box(app::MessageType::Warning, args.at(0).get<std::string>(), args.at(1).get<std::string>());
    return std::string("\"closed\"");
  }
  if (op == "OpenFile") {
    // Offers only .txt files. The chosen result is returned as JSON text, and a dialog error
    // passes through as the call's error.
    auto r = g_shell->open_file_dialog({"Pick A File", "", {{"Text Files", "*.txt"}}});
    if (!r) return fail(r.error());
    return nlohmann::json(*r).dump();
  }
  if (op == "Hide") {
    g_shell->hide_window();
    return std::string("null");
  }
  if (op == "Quit") {
    g_shell->quit();
    return std::string("null");
  }
  // Any other name fails with NotFound, and the message carries the name.
  return fail(Error("unknown operation " + std::string(op), ErrorKind::NotFound));
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 means the argument is missing, 1 means the shell failed to run, and 0 means it
  // ended normally.
  if (argc < 2) {
    std::fprintf(stderr, "usage: shell_host PAGE_DIR\n");
    return 2;
  }
  shell::Options o;
  o.pages = disk_files(argv[1]);
  // The icon is optional: if the read fails, icon_png stays unset.
  auto icon = embedded_files("icons")->read("appicon.png");
  if (icon) o.icon_png = *icon;
  // Automation is on only when the variable is exactly "1"; g_strcmp0 also copes with an unset
  // variable.
  o.automation = g_strcmp0(g_getenv("ZENTRILL_WEBDRIVER"), "1") == 0;
  o.dispatch = dispatch;
  o.hooks.startup = [](app::ShellContext*) { say("startup"); };
  o.hooks.dom_ready = [](app::ShellContext* c) {
    c->show_window();
    say("ready");
  };
  o.hooks.before_close = [](app::ShellContext* c) {
    c->hide_window();
    // Printed so a test can see that a close request went through this hook.
    say("hidden");
    return true;
  };
  o.hooks.shutdown = [](app::ShellContext*) { say("shutdown"); };
  shell::Shell s(std::move(o));
  // Assigned before the signal source is added and before run(), so both find the shell.
  g_shell = &s;
  // A GLib signal source calls this from the main loop rather than in signal context, so calling
  // quit() is allowed. Returning G_SOURCE_REMOVE drops the source after the first SIGTERM.
  g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
    g_shell->quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  if (auto st = s.run(); !st) {
    std::fprintf(stderr, "shell: %s\n", st.error().message().c_str());
    return 1;
  }
  // Printed only when run() succeeds; a failure goes to stderr with exit code 1.
  say("ended");
  return 0;
}
