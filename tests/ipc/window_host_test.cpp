// The window host against a window process that speaks the real protocol without a window
// (fake_window), on a private session bus.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <thread>

#include "common/fs.h"
#include "common/glib.h"
#include "desktop/session.h"
#include "ipc/protocol.h"
#include "ipc/window_host.h"

namespace zt::ipc {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;

// Tests WindowHost on one private session bus shared by the whole suite, which SetUpTestSuite
// makes the process's session bus. Each test opens its own connection and claims a new well-known
// name, numbered by a static counter. make builds a host whose window program is the fake window,
// shortens the default linger, and installs a dispatcher that answers "echo" and fails any other
// operation with NotFound. The fake writes to a per-test log file named through ScopedEnv. The
// host works on the default main context, so the test thread must pump it with pump_until,
// pump_for or pump_get while blocking host calls run on std::async threads. log, logged and
// position read the fake's log back to check what the window was asked and in what order.
class WindowHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_bus = new PrivateBus();
    setenv("DBUS_SESSION_BUS_ADDRESS", shared_bus->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete shared_bus;
    shared_bus = nullptr;
  }

  void SetUp() override {
    conn_ = connect();
    ASSERT_TRUE(conn_);
    static int serial = 0;
    // The counter keeps any two tests in one run from claiming the same name.
    name_ = "org.zentrill.Test.Host" + std::to_string(++serial);
    glib::OwnedError err;
    auto reply = glib::adopt(g_dbus_connection_call_sync(
        conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        err.out()));
    ASSERT_TRUE(reply) << glib::message(err);
  }

  static glib::Ref<GDBusConnection> connect() {
    glib::OwnedError err;
    return glib::adopt(g_dbus_connection_new_for_address_sync(
        shared_bus->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out()));
  }

  // A host whose window program is the fake one, with a short linger and an echoing dispatcher.
  std::unique_ptr<WindowHost> make(WindowHostOptions o = {}) {
    if (o.window_program.empty()) o.window_program = ZT_FAKE_WINDOW;
    // Only a linger still at 60000 ms is replaced with 300 ms; any other value, such as 100 ms set
    // by a test, is kept.
    if (o.linger == std::chrono::milliseconds(60000)) o.linger = 300ms;
    if (!o.dispatch) {
      o.dispatch = [](std::string_view op, std::string_view args) -> Result<std::string> {
        if (op == "echo") return std::string(args);
        return failf(ErrorKind::NotFound, "no operation {}", std::string(op));
      };
    }
    auto h = WindowHost::create(conn_.get(), name_, std::move(o));
    EXPECT_TRUE(h) << (h ? "" : h.error().message());
    // When creation fails the failure is recorded by the EXPECT, and callers get nullptr.
    return h ? std::move(*h) : nullptr;
  }

  // Runs the default main context (the host's) until `cond` holds.
  static bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Each pass dispatches at most one ready source without blocking, and sleeps 5 ms when none
      // was ready, so the condition is rechecked often without spinning.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  static void pump_for(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    // The limit is d plus a second, so the inner wait cannot give up before d has passed.
    pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
  }
  template <typename T>
  static T pump_get(std::future<T>& f) {
    // The task on the other thread can only finish once the host's main context runs, so readiness
    // is awaited while pumping.
    EXPECT_TRUE(pump_until([&] { return f.wait_for(0ms) == std::future_status::ready; }));
    return f.get();
  }

  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    auto text = fs::read_file(log_path_);
    // A log file not yet written reads as no lines.
    if (!text) return lines;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  bool logged(const std::string& line) const {
    auto l = log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  // Index of `line` in the log, -1 when absent.
  int position(const std::string& line) const {
    auto l = log();
    auto it = std::find(l.begin(), l.end(), line);
    return it == l.end() ? -1 : static_cast<int>(it - l.begin());
  }

  static PrivateBus* shared_bus;
  glib::Ref<GDBusConnection> conn_;
  std::string name_;
  TempDir dir_;
  std::string log_path_ = dir_.file("window.log");
  // Members are initialized in declaration order, so the temporary directory and the path exist
  // before ZT_FAKE_LOG is set for the fake to inherit.
  ScopedEnv log_env_{"ZT_FAKE_LOG", log_path_.c_str()};
};

PrivateBus* WindowHostTest::shared_bus = nullptr;

TEST_F(WindowHostTest, ShowStartsTheWindowShownOnceItsPageLoadedAndAHiddenOneEndsAfterItsLinger) {
  auto host = make();
  // No window process exists until the first show.
  EXPECT_EQ(host->window_pid(), 0);
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return logged("show"); })) << ::testing::PrintToString(log());
  // "show" is logged only after "attached", so the window is shown only once its page has loaded.
  EXPECT_LT(position("attached"), position("show"));
  pid_t pid = host->window_pid();
  EXPECT_GT(pid, 0);
  // Shown again while running: the same process.
  host->show_window();
  pump_for(100ms);
  EXPECT_EQ(host->window_pid(), pid);

  host->hide_window();
  // After hide the process is told to quit once the 300 ms linger has passed, and the pid falls
  // back to 0.
  ASSERT_TRUE(pump_until([&] { return host->window_pid() == 0; }));
  auto l = log();
  EXPECT_TRUE(logged("hide")) << ::testing::PrintToString(l);
  EXPECT_TRUE(logged("quit"));
  EXPECT_TRUE(logged("ended"));

  // And a later show starts a new one.
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return host->window_pid() != 0 && host->window_pid() != pid; }));
}

TEST_F(WindowHostTest, EventsWaitForTheWindowInOrderAndAreDroppedWithoutOne) {
  auto host = make();
  host->emit("early", "[0]");  // no window process: nobody to tell
  host->show_window();
  for (int i = 1; i <= 3; ++i) host->emit("config:changed", "[" + std::to_string(i) + "]");
  host->emit("show:deploy", "");
  ASSERT_TRUE(pump_until([&] { return logged("event show:deploy []"); })) << ::testing::PrintToString(log());
  // The early event was never delivered: it was dropped, not held for the later window.
  EXPECT_EQ(position("event early [0]"), -1);
  // The ordering check starts from "attached", so each queued event must arrive after the window
  // attached and after the one posted before it.
  int attached = position("attached");
  int previous = attached;
  for (int i = 1; i <= 3; ++i) {
    int at = position("event config:changed [" + std::to_string(i) + "]");
    EXPECT_GT(at, previous) << i;
    previous = at;
  }
}

TEST_F(WindowHostTest, PageCallsRunInTheResidentWithTheirErrors) {
  struct Case {
    const char* call;
    const char* logged;
  } cases[] = {
      {"echo [1,\"a b\"]", "result [1,\"a b\"]"},
      {"missing []", "error no operation missing"},
  };
  for (const auto& c : cases) {
    // The variable is set before make, so the fake started by this host inherits it; each case
    // needs its own host and process.
    ScopedEnv call("ZT_FAKE_CALL", c.call);
    auto host = make();
    host->show_window();
    EXPECT_TRUE(pump_until([&] { return logged(c.logged); })) << c.call << ": " << ::testing::PrintToString(log());
    // The window is closed before the next case so its process does not outlive its host.
    host->close();
  }
}

TEST_F(WindowHostTest, DialogsWithoutAWindowStartOneThatLeavesAfterward) {
  ScopedEnv answer("ZT_FAKE_ANSWER", "/a.wav;/b b.mp3");
  auto host = make();
  // A dialog call blocks until the window answers, so it runs on another thread while this one
  // pumps.
  auto multiple = std::async(std::launch::async, [&] {
    return host->open_multiple_files_dialog({"Select Sound Files", "", {{"Audio", "*.wav;*.mp3"}}});
  });
  auto files = pump_get(multiple);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{"/a.wav", "/b b.mp3"}));
  EXPECT_TRUE(logged("dialog open-multiple Select Sound Files () [Audio|*.wav;*.mp3]")) << ::testing::PrintToString(log());

  auto save = std::async(std::launch::async, [&] { return host->save_file_dialog({"Export Sound Pack", "Nature.zip", {}}); });
  auto path = pump_get(save);
  ASSERT_TRUE(path) << path.error().message() << ::testing::PrintToString(log());
  // The save dialog takes only the first of the answer's paths.
  EXPECT_EQ(*path, "/a.wav");
  EXPECT_TRUE(logged("dialog save Export Sound Pack (Nature.zip)"));

  auto box = std::async(std::launch::async, [&] { host->message_box(app::MessageType::Warning, "Title", "text"); });
  pump_get(box);
  EXPECT_TRUE(logged("message Title: text"));

  // Never shown: the process leaves once no dialog waits.
  EXPECT_FALSE(logged("show"));
  EXPECT_TRUE(pump_until([&] { return host->window_pid() == 0; }));
}

TEST_F(WindowHostTest, RequestsWhileALingeringWindowEndsGetTheNextOne) {
  ScopedEnv answer("ZT_FAKE_ANSWER", "/x.zip");
  auto host = make();
  auto count = [&](const std::string& line) {
    auto l = log();
    return std::count(l.begin(), l.end(), line);
  };
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return logged("show"); }));
  pid_t first = host->window_pid();
  host->hide_window();
  // Told to end: from here its name is of no use.
  ASSERT_TRUE(pump_until([&] { return logged("quit"); }));
  auto dialog = std::async(std::launch::async, [&] { return host->open_file_dialog({"Import Sound Pack", "", {}}); });
  auto path = pump_get(dialog);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "/x.zip");
  // The dialog was answered by a new process, not the one that was ending.
  EXPECT_NE(host->window_pid(), first);

  // The same for a show, with what was sent for it (the tray's Deploy Hooks...).
  ASSERT_TRUE(pump_until([&] { return count("quit") == 2; }));
  host->show_window();
  host->emit("show:deploy", "[]");
  ASSERT_TRUE(pump_until([&] { return count("show") == 2 && logged("event show:deploy []"); }))
      << ::testing::PrintToString(log());
}

TEST_F(WindowHostTest, ADialogFailsCleanlyWhenNoWindowCanStart) {
  struct Case {
    const char* program;
  } cases[] = {{"/bin/false"}, {"/nonexistent/zentrill-window"}};
  for (const auto& c : cases) {
    std::atomic<int> failed{-1};
    WindowHostOptions o;
    o.window_program = c.program;
    o.window_failed = [&](int status) { failed = status; };
    auto host = make(std::move(o));
    auto dialog = std::async(std::launch::async, [&] { return host->open_file_dialog({"Import Sound Pack", "", {}}); });
    auto r = pump_get(dialog);
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().message(), "file dialog: the settings window did not start");
    if (std::string(c.program) == "/bin/false") {
      // window_failed receives the exit status of a process that started and failed.
      EXPECT_EQ(failed.load(), 1);
    }
    EXPECT_EQ(host->window_pid(), 0);
  }
}

TEST_F(WindowHostTest, OnlyTheStartedProcessReportsButAnyPeerMayCall) {
  auto host = make();
  auto other = connect();
  // Calls come from a second connection, so they are not from the process the host started.
  auto call = [&](const char* method, GVariant* args) {
    glib::OwnedError err;
    auto reply = glib::adopt(g_dbus_connection_call_sync(other.get(), name_.c_str(), kResidentPath, kResidentInterface,
                                                         method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                         err.out()));
    return reply ? std::string("ok") : glib::message(err);
  };
  // A foreign reply is run on the pool: pump while waiting.
  auto ask = [&](const char* method, GVariant* args) {
    auto f = std::async(std::launch::async, [&] { return call(method, args); });
    return pump_get(f);
  };
  for (const char* method : {"Attach", "PageLoaded", "CloseRequested"}) {
    // Only the started process may make these reports; any other peer gets AccessDenied.
    EXPECT_NE(ask(method, nullptr).find("AccessDenied"), std::string::npos) << method;
  }
  // Call is open to any peer and returns the dispatcher's answer or its error text.
  EXPECT_EQ(ask("Call", g_variant_new("(ss)", "echo", "[]")), "ok");
  EXPECT_NE(ask("Call", g_variant_new("(ss)", "nope", "[]")).find("no operation nope"), std::string::npos);
  // Activate shows the window, as a second start asks.
  EXPECT_EQ(ask("Activate", nullptr), "ok");
  EXPECT_TRUE(pump_until([&] { return logged("show"); }));
}

TEST_F(WindowHostTest, AHiddenWindowStaysWhileBusyAndCloseEndsOneThatIgnoresQuit) {
  std::atomic<bool> busy{true};
  WindowHostOptions o;
  o.linger = 100ms;
  o.busy = [&] { return busy.load(); };
  auto host = make(std::move(o));
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return logged("show"); }));
  host->hide_window();
  // 600 ms is six times the 100 ms linger, yet the busy callback keeps the hidden window.
  pump_for(600ms);
  EXPECT_NE(host->window_pid(), 0) << "left while busy";
  busy = false;
  EXPECT_TRUE(pump_until([&] { return host->window_pid() == 0; }));

  ScopedEnv stubborn("ZT_FAKE_IGNORE_QUIT", "1");
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return host->window_pid() != 0 && position("show") != position("attached"); }));
  // The last log line being "show" means the new window has been shown and nothing has followed
  // it.
  ASSERT_TRUE(pump_until([&] { return log().size() > 0 && log().back() == "show"; }));
  pid_t pid = host->window_pid();
  host->close();
  // close ends the process itself even though it ignored quit, and the pid is cleared at once.
  EXPECT_EQ(host->window_pid(), 0);
  // Signal 0 only checks whether the process exists, so a nonzero result means it is gone.
  EXPECT_NE(kill(pid, 0), 0) << "still running";
  // Closed: nothing starts any more.
  host->show_window();
  pump_for(200ms);
  // After close, show starts nothing.
  EXPECT_EQ(host->window_pid(), 0);
}

// Events from several threads while the window runs: none lost, each thread's in its order. Not a
// ThreadSanitizer suite: the hand-overs between threads here go through GLib's own locks, which are
// futexes the sanitizer cannot see, so it reports GLib's internals and every hand-over as races.
TEST_F(WindowHostTest, EventsFromSeveralThreadsKeepEachSendersOrder) {
  auto host = make();
  host->show_window();
  ASSERT_TRUE(pump_until([&] { return logged("show"); }));
  // Four threads each send 50 events tagged [thread,index].
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) host->emit("e", "[" + std::to_string(t) + "," + std::to_string(n) + "]");
    });
  }
  for (auto& s : senders) s.join();
  // The wait ends once each thread's last event (index 49) is logged.
  ASSERT_TRUE(pump_until([&] { return logged("event e [3,49]") && logged("event e [0,49]") && logged("event e [1,49]") && logged("event e [2,49]"); }));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : log()) {
    int t = 0, n = 0;
    // Lines that are not these events are skipped; each thread's indices must appear 0, 1, 2 and
    // on in log order.
    if (std::sscanf(line.c_str(), "event e [%d,%d]", &t, &n) != 2) continue;
    EXPECT_EQ(n, next[t]) << line;
    next[t] = n + 1;
  }
  // Every thread ends with exactly 50 events: none lost and none repeated.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace zt::ipc
