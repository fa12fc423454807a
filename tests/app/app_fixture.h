/*
 * Test doubles and a fixture for App tests. RecordingShell keeps every emitted event, message box
 * and dialog under one mutex and answers dialogs from queued scripts, while RecordingTray only
 * counts its calls. SaveCounter counts saves of the configuration file by watching for renames
 * onto its name. AppFixture writes a configuration file and builds store, router, server and App
 * over it in that order, starts App with the shell and tray, then zeroes the counters so each test
 * sees only what it does itself. Seed may be called again to rebuild everything over a new
 * configuration, tearing the old objects down first.
 */
#pragma once
// App over a real store on a scratch file and a real server on a free port, with a shell that
// records events and window calls and answers dialogs from a script, and a tray that counts calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/app.h"
#include "common/fs.h"
#include "common/json.h"
#include "config/manager.h"
#include "server/server.h"
#include "server/server_fixture.h"
#include "support/temp_dir.h"

namespace zt::testing {

struct Dialog {
  // Set by the shell's dialog methods; "multiple" comes only from open_multiple_files_dialog.
  std::string kind;  // "save", "open", "multiple", "folder"
  app::FileDialogOptions options;
};

struct Box {
  app::MessageType type;
  std::string title, message;
};

class RecordingShell : public app::ShellContext {
 public:
  void emit(const std::string& event, std::string args_json) override {
    std::lock_guard l(mu_);
    events_.emplace_back(event, std::move(args_json));
    // Wakes any WaitEvent so it can rescan the events.
    cv_.notify_all();
  }
  void show_window() override { ++shown; }
  void hide_window() override { ++hidden; }
  void quit() override { ++quits; }
  void message_box(app::MessageType type, const std::string& title, const std::string& message) override {
    std::lock_guard l(mu_);
    boxes_.push_back({type, title, message});
  }
  Result<std::string> save_file_dialog(const app::FileDialogOptions& o) override { return one("save", o); }
  Result<std::string> open_file_dialog(const app::FileDialogOptions& o) override { return one("open", o); }
  Result<std::string> choose_folder_dialog(const app::FileDialogOptions& o) override { return one("folder", o); }
  Result<std::vector<std::string>> open_multiple_files_dialog(const app::FileDialogOptions& o) override {
    std::lock_guard l(mu_);
    dialogs_.push_back({"multiple", o});
    // With no queued answer the dialog returns an empty list.
    if (multiAnswers_.empty()) return std::vector<std::string>{};
    auto a = std::move(multiAnswers_.front());
    multiAnswers_.pop_front();
    return a;
  }

  // The next dialog's answer (an empty text cancels).
  void Answer(Result<std::string> a) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(a));
  }
  void AnswerMany(Result<std::vector<std::string>> a) {
    std::lock_guard l(mu_);
    multiAnswers_.push_back(std::move(a));
  }

  // Events of that name, each as its parsed argument array.
  std::vector<json::Value> Events(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<json::Value> out;
    for (const auto& [n, args] : events_)
      if (n == name) out.push_back(*json::parse(args));
    return out;
  }
  // The argument arrays as sent, text for text.
  std::vector<std::string> RawEvents(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [n, args] : events_)
      if (n == name) out.push_back(args);
    return out;
  }
  size_t EventCount() const {
    std::lock_guard l(mu_);
    return events_.size();
  }
  std::vector<std::string> EventNames() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  void ClearEvents() {
    std::lock_guard l(mu_);
    events_.clear();
  }
  // Waits until an event of that name satisfies `pred`.
  template <class P>
  bool WaitEvent(const std::string& name, P pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock l(mu_);
    // The predicate rescans every recorded event on each wake, so an event emitted before the call
    // also counts; false means the limit passed with no match.
    return cv_.wait_for(l, limit, [&] {
      for (const auto& [n, args] : events_)
        if (n == name && pred(*json::parse(args))) return true;
      return false;
    });
  }
  std::vector<Dialog> Dialogs() const {
    std::lock_guard l(mu_);
    return dialogs_;
  }
  std::vector<Box> Boxes() const {
    std::lock_guard l(mu_);
    return boxes_;
  }

  std::atomic<int> shown{0}, hidden{0}, quits{0};

 private:
  // Records the dialog, then hands out the oldest queued answer in the order Answer queued them,
  // or an empty text when none is left.
  Result<std::string> one(const char* kind, const app::FileDialogOptions& o) {
    std::lock_guard l(mu_);
    dialogs_.push_back({kind, o});
    if (answers_.empty()) return std::string();
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<Box> boxes_;
  std::vector<Dialog> dialogs_;
  std::deque<Result<std::string>> answers_;
  std::deque<Result<std::vector<std::string>>> multiAnswers_;
};

class RecordingTray : public app::TrayPort {
 public:
  void update_status() override { ++statusUpdates; }
  void config_changed() override { ++configChanges; }
  void activity_changed() override { ++activityChanges; }
  std::atomic<int> statusUpdates{0}, configChanges{0}, activityChanges{0};
};

// Counts the renames onto one file: each save of the store is exactly one. Take it after each
// operation: the kernel may fold back-to-back identical events into one.
class SaveCounter {
 public:
  // The watch is on the directory, not the file: a save renames a new file onto the name, and
  // IN_MOVED_TO on the directory reports that name.
  explicit SaveCounter(const std::string& file) : name_(fs::base_name(file)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, fs::dir_name(file).c_str(), IN_MOVED_TO);
  }
  ~SaveCounter() { ::close(fd_); }
  // Saves since the last call.
  int Take() {
    int n = 0;
    // Aligned so the cast below lands on a properly aligned header.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) break;
      for (char* p = buf; p < buf + len;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // A record with len 0 carries no name, so it never counts; renames onto other files in the
        // directory are skipped by name.
        if (e->len && name_ == e->name) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// A notify callback that drops every payload.
inline server::Router::NotifyFn ignore_notify() {
  return [](const server::NotifyPayload&) {};
}

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    auto c = config::default_config();
    c.port = free_port();
    c.authToken = "secret-token";
    Seed(c);
  }
  // App is destroyed first, while the store, server, shell and tray it was built over still exist.
  ~AppFixture() override { app.reset(); }

  // Writes the configuration file and builds everything over it.
  void Seed(const config::AppConfig& c) {
    // Teardown runs opposite to construction: App refers to the server and store, and the server
    // to the router and store.
    app.reset();
    server.reset();
    router.reset();
    store.reset();
    EXPECT_TRUE(config::write_config_file(path(), c));
    store = std::move(*config::ConfigManager::new_config_manager(path()));
    // notify_ is copied into the router here, so a new callback takes effect only at the next
    // Seed.
    router = std::make_unique<server::Router>(*store, notify_, [](const std::string&, const std::string&) {});
    server = std::make_unique<server::Server>(*store, *router);
    app::AppOptions o;
    o.config_dir = dir.file("zentrill");
    o.autostart_path = dir.file("autostart/zentrill.desktop");
    o.indicator_check_limit = std::chrono::milliseconds(1500);
    // Hook files come from hookDir_ only when a test set it before seeding.
    if (hookDir_) o.hook_fs = disk_files(*hookDir_);
    app = std::make_unique<app::App>(*store, *server, embedded_files("sounds"), "v9.9", "2026-01-02T03:04:05Z",
                                     std::move(o));
    app->startup(&shell);
    app->set_tray(&tray);
    // Saves, events and tray counts made during startup are discarded; activityChanges is not
    // reset.
    saves.Take();
    shell.ClearEvents();
    tray.statusUpdates = 0;
    tray.configChanges = 0;
  }

  std::string path() const { return dir.file("config.json"); }
  // What the file holds now, as written (no migration of the loader).
  config::AppConfig File() const {
    auto bytes = fs::read_file(path());
    EXPECT_TRUE(bytes);
    auto v = json::parse(bytes ? *bytes : "");
    EXPECT_TRUE(v);
    auto c = v ? config::read_app_config(*v) : fail("unreadable");
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : config::AppConfig{};
  }
  std::string FileBytes() const { return fs::read_file(path()).value_or(""); }
  static std::string J(const config::AppConfig& c) { return json::write(config::to_json(c)); }
  // The configuration carried by every "config:changed" so far (beside it, its number).
  std::vector<std::string> Announced() const {
    std::vector<std::string> out;
    for (const auto& args : shell.Events("config:changed")) {
      EXPECT_EQ(args.size(), 2u);
      out.push_back(args[0].dump());
    }
    return out;
  }
  // The file's configuration as "config:changed" carries it.
  std::string FileAsEvent() const { return json::Value::parse(J(File())).dump(); }

  TempDir dir;
  ScopedEnv noProxy_[5] = {{"http_proxy", nullptr}, {"https_proxy", nullptr}, {"all_proxy", nullptr},
                           {"HTTPS_PROXY", nullptr}, {"ALL_PROXY", nullptr}};
  std::optional<std::string> hookDir_;
  server::Router::NotifyFn notify_ = ignore_notify();
  RecordingShell shell;
  RecordingTray tray;
  // Members are built in declaration order, so dir exists when the watch is added.
  SaveCounter saves{dir.file("config.json")};
  // Declared after shell and tray, so these are destroyed before the shell and tray they use.
  std::unique_ptr<config::ConfigManager> store;
  std::unique_ptr<server::Router> router;
  std::unique_ptr<server::Server> server;
  std::unique_ptr<app::App> app;
};

}  // namespace zt::testing
