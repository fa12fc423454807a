// A window process without a window, for the window host's tests: it speaks the real protocol
// through WindowLink and writes what it is asked, one line each, to $ZT_FAKE_LOG. File dialogs answer
// $ZT_FAKE_ANSWER (';'-separated paths). With $ZT_FAKE_CALL ("op args_json") it calls that operation
// once ready and writes the answer. With $ZT_FAKE_IGNORE_QUIT it does not end when asked to.
#include <cstdio>
#include <cstdlib>
#include <glib.h>
#include <mutex>
#include <string>
#include <thread>

#include "app/shell_port.h"
#include "ipc/window_link.h"

namespace {

// Implements the shell side that the window host drives, and main wires it up. Each ShellContext
// request becomes one flushed log line, written under a mutex because the optional caller thread
// writes too. File dialogs log their kind, title, default name and each filter as [name|patterns],
// then split the answer variable at every ';' (nothing when it is unset). Single-path dialogs take
// the first entry, or an empty string. main exits with 2 unless called as --bus-name NAME with the
// log variable set, and with 1 if connecting or attaching fails. Otherwise it logs "attached",
// reports the page loaded, and runs the GLib loop until quit or the resident's disappearance stops
// it. The call variable is split at its first space into operation and argument text, and its
// answer is logged as result or error. After the loop, main joins the caller, detaches and logs
// "ended", so that line marks a normal exit.
class Recorder final : public zt::app::ShellContext {
 public:
  Recorder(GMainLoop* loop, const char* path) : loop_(loop), log_(std::fopen(path, "a")) {}
  ~Recorder() override {
    if (log_) std::fclose(log_);
  }
  void line(const std::string& text) {
    std::lock_guard lk(mu_);
    if (!log_) return;
    std::fprintf(log_, "%s\n", text.c_str());
    std::fflush(log_);
  }
  void emit(const std::string& event, std::string args) override { line("event " + event + " " + args); }
  void show_window() override { line("show"); }
  void hide_window() override { line("hide"); }
  void quit() override {
    line("quit");
    if (!std::getenv("ZT_FAKE_IGNORE_QUIT")) g_main_loop_quit(loop_);
  }
  void message_box(zt::app::MessageType, const std::string& title, const std::string& message) override {
    line("message " + title + ": " + message);
  }
  zt::Result<std::string> save_file_dialog(const zt::app::FileDialogOptions& o) override { return first(dialog("save", o)); }
  zt::Result<std::string> open_file_dialog(const zt::app::FileDialogOptions& o) override { return first(dialog("open", o)); }
  zt::Result<std::vector<std::string>> open_multiple_files_dialog(const zt::app::FileDialogOptions& o) override {
    return dialog("open-multiple", o);
  }
  zt::Result<std::string> choose_folder_dialog(const zt::app::FileDialogOptions& o) override {
    return first(dialog("folder", o));
  }

 private:
  std::vector<std::string> dialog(const std::string& kind, const zt::app::FileDialogOptions& o) {
    std::string filters;
    for (auto& f : o.filters) filters += " [" + f.name + "|" + f.patterns + "]";
    line("dialog " + kind + " " + o.title + " (" + o.default_name + ")" + filters);
    std::vector<std::string> out;
    std::string answer = std::getenv("ZT_FAKE_ANSWER") ? std::getenv("ZT_FAKE_ANSWER") : "";
    size_t start = 0;
    while (start < answer.size()) {
      size_t end = answer.find(';', start);
      if (end == std::string::npos) end = answer.size();
      out.push_back(answer.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  static std::string first(const std::vector<std::string>& v) { return v.empty() ? "" : v.front(); }

  GMainLoop* loop_;
  std::mutex mu_;
  FILE* log_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--bus-name" || !std::getenv("ZT_FAKE_LOG")) return 2;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Recorder rec(loop, std::getenv("ZT_FAKE_LOG"));
  auto link = zt::ipc::WindowLink::connect(argv[2]);
  if (!link) {
    rec.line("connect failed: " + link.error().message());
    return 1;
  }
  zt::ipc::WindowLink& l = **link;
  l.on_resident_gone([loop] { g_main_loop_quit(loop); });
  if (auto st = l.attach(rec); !st) {
    rec.line("attach failed: " + st.error().message());
    return 1;
  }
  rec.line("attached");
  l.page_loaded();
  std::thread caller;
  if (const char* call = std::getenv("ZT_FAKE_CALL")) {
    caller = std::thread([&rec, &l, call = std::string(call)] {
      auto space = call.find(' ');
      auto r = l.call(call.substr(0, space), call.substr(space + 1));
      rec.line(r ? "result " + *r : "error " + r.error().message());
    });
  }
  g_main_loop_run(loop);
  if (caller.joinable()) caller.join();
  l.detach();
  rec.line("ended");
  g_main_loop_unref(loop);
  return 0;
}
