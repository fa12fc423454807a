// The Notifier: titles and bodies, a real notification daemon on a private bus, and the fallbacks.
#include "alerts/notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "fixtures.h"
#include "harness.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace zt::alerts {
namespace {

using zt::testing::LogCapture;
using zt::testing::ScopedEnv;
using zt::testing::TempDir;

// The table shows the title is the project, or Zentrill when the project is absent, empty or
// exactly lowercase "unknown". The body is the event's display name (pre_compact becomes
// Pre-Compact), with ": message" added only for a non-empty message. For installed, the message
// alone is the body, or the raw event name when there is none.
TEST(ComposeTest, TitleAndBody) {
  using O = std::optional<std::string>;
  struct Case {
    std::string event;
    O project, message;
    std::string title, body;
  };
  const Case cases[] = {
      {"stop", "api", "Done", "api", "Stop: Done"},
      {"stop", "api", "", "api", "Stop"},
      {"stop", "api", std::nullopt, "api", "Stop"},
      {"stop", std::nullopt, "Done", "Zentrill", "Stop: Done"},
      {"stop", "", "Done", "Zentrill", "Stop: Done"},
      {"stop", "unknown", "Done", "Zentrill", "Stop: Done"},
      {"stop", "Unknown", "Done", "Unknown", "Stop: Done"},
      {"permission_prompt", "web", "Allow rm?", "web", "Permission Prompt: Allow rm?"},
      {"pre_compact", "web", std::nullopt, "web", "Pre-Compact"},
      {"idle_prompt", "web", "x", "web", "Idle Prompt: x"},
      {"installed", "api", "Hook installed on host", "api", "Hook installed on host"},
      {"installed", "api", std::nullopt, "api", "installed"},
      {"installed", "api", "", "api", "installed"},
      // Passed as it came: line breaks and markup-like text untouched.
      {"question", "p", "Which one?\n<b>a</b> & b", "p", "Question: Which one?\n<b>a</b> & b"},
  };
  for (const auto& c : cases) {
    auto n = compose(c.event, c.project, c.message);
    EXPECT_EQ(n.title, c.title) << c.event << " " << c.project.value_or("(none)");
    EXPECT_EQ(n.body, c.body) << c.event << " " << c.message.value_or("(none)");
  }
}

// Characters (code points) of UTF-8 text.
size_t characters(std::string_view s) {
  size_t n = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // once: "é" is two bytes, counted once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// On a cut, max-1 characters are kept and an ellipsis added: 401 a's with max 400 give 399 a's
// plus the ellipsis, 400 characters in all.
TEST(BoundedTextTest, CutAtACharacterWithAnEllipsis) {
  const std::string e_acute = "\u00e9", smile = "\U0001F642";
  struct Case {
    std::string name, text;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"short", "Done", 400, "Done"},
      {"empty", "", 5, ""},
      {"exactly the limit", std::string(400, 'a'), 400, std::string(400, 'a')},
      {"one over", std::string(401, 'a'), 400, std::string(399, 'a') + "\u2026"},
      {"two-byte characters", e_acute + e_acute + e_acute, 2, e_acute + "\u2026"},
      {"four-byte characters", "ab" + smile + smile + "c", 4, "ab" + smile + "\u2026"},
      {"counted in characters, not bytes", std::string(3, 'x') + smile, 4, std::string(3, 'x') + smile},
      {"line breaks count as characters", "a\nb\nc", 4, "a\nb\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_text(c.text, c.max), c.want) << c.name;
    // A second cut must change nothing, since the first result is already within max characters.
    EXPECT_EQ(bounded_text(bounded_text(c.text, c.max), c.max), c.want) << c.name << ": cut twice";
  }
  // A 200 KB message of mixed widths: the cut lands between characters and the result is short.
  std::string big;
  while (big.size() < 200 * 1024) big += "ab" + e_acute + smile + "\n";
  // Each unit "ab", é, a 4-byte emoji, "\n" is 5 characters in 9 bytes, so cuts can fall near
  // every byte width; g_utf8_validate would fail on a split character.
  std::string cut = bounded_text(big, kMaxBodyChars);
  EXPECT_EQ(characters(cut), kMaxBodyChars);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr));
}

// A session bus address where nothing listens: the commands are the notifier's only way.
struct NoBus {
  TempDir dir;
  ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.file("none")).c_str()};
};

struct Store {
  TempDir tmp;
  // A fresh folder and config file per Store, so settings changed in one test reach no other.
  std::unique_ptr<config::ConfigManager> store = zt::testing::make_store(tmp.file("config.json"));
};

// Notifications shown by dunst, read back from its history.
TEST(NotifierDesktopTest, DaemonShowsWhatWasSent) {
  // Declared first, so its bus and display settings are in this process's environment before the
  // Notifier is made and are restored only after the Notifier is gone.
  zt::testing::Desktop desktop;
  Store s;
  Notifier n(*s.store);
  struct Case {
    std::string event;
    std::optional<std::string> project, message;
    std::string summary, body;
  };
  // The third case sends a project beginning with a dash and a two-line body, both of which must
  // arrive as plain data.
  const Case cases[] = {
      {"stop", "api", "Done", "api", "Stop: Done"},
      {"installed", "unknown", "Test from deployer", "Zentrill", "Test from deployer"},
      {"question", "-p", "two\nlines", "-p", "Question: two\nlines"},
  };
  // A running total: close-all moves every shown notification into the history, so after n sends
  // the history must reach n.
  int sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    LogCapture log;
    n.notify(c.event, c.project, c.message);
    // One log line per call, title and body joined by an em dash.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[notify] sent: " + c.summary + " \u2014 " + c.body});
    ASSERT_TRUE(desktop.wait_history(++sent)) << "never shown";
    auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
    ASSERT_FALSE(h.is_discarded());
    // dunstctl wraps the history list in data[0]; index 0 is the newest, the one just sent.
    auto& latest = h["data"][0][0];  // newest first
    EXPECT_EQ(latest["appname"]["data"], "Zentrill");
    EXPECT_EQ(latest["summary"]["data"], c.summary);
    EXPECT_EQ(latest["body"]["data"], c.body);
    EXPECT_EQ(latest["icon_path"]["data"], "");
    // dunst reports the 5000 ms timeout in microseconds, 5,000,000.
    EXPECT_EQ(latest["timeout"]["data"], 5000 * 1000);  // microseconds
  }
}

// A hook's message of 200 KB: the service gets the body cut to a few hundred characters.
TEST(NotifierDesktopTest, ALongMessageArrivesCut) {
  zt::testing::Desktop desktop;
  Store s;
  Notifier n(*s.store);
  LogCapture log;
  const std::string message(200 * 1024, 'm');
  // A 300-character project tests the title bound alongside the body bound.
  n.notify("stop", std::string(300, 'p'), message);
  ASSERT_TRUE(desktop.wait_history(1)) << log.joined();
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  auto& shown = h["data"][0][0];
  // The cut comes after "Stop: " is added, so that prefix counts toward kMaxBodyChars.
  EXPECT_EQ(shown["body"]["data"], ("Stop: " + message).substr(0, kMaxBodyChars - 1) + "\u2026");
  EXPECT_EQ(shown["summary"]["data"], std::string(kMaxTitleChars - 1, 'p') + "\u2026");
}

TEST(NotifierDesktopTest, SeveralThreadsAtOnceAllArrive) {
  zt::testing::Desktop desktop;
  Store s;
  Notifier n(*s.store);
  LogCapture log;
  std::vector<std::thread> threads;
  // Six threads send five each, 30 in all, each with its own summary/body pair such as "p5/Stop:
  // 4", so a lost or doubled notification changes the set's size.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) n.notify("stop", "p" + std::to_string(t), std::to_string(i));
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(desktop.wait_history(30));
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  std::set<std::string> seen;
  for (auto& e : h["data"][0]) seen.insert(e["summary"]["data"].get<std::string>() + "/" + e["body"]["data"].get<std::string>());
  EXPECT_EQ(seen.size(), 30u);
  EXPECT_TRUE(seen.count("p5/Stop: 4"));
  // One log line per call, none lost under concurrency.
  EXPECT_EQ(log.lines().size(), 30u);
}

TEST(NotifierDesktopTest, DisabledShowsAndLogsNothing) {
  zt::testing::Desktop desktop;
  Store s;
  // Disabled before the Notifier is made; the re-enable below shows the setting is not fixed at
  // construction.
  ASSERT_TRUE(s.store->UpdateConfig([](config::AppConfig& c) { c.notificationsEnabled = false; }));
  Notifier n(*s.store);
  LogCapture log;
  n.notify("stop", "api", "while off");
  EXPECT_TRUE(log.lines().empty()) << log.joined();
  // Turned back on, a call shows up: the setting is read at each call. The daemon takes the calls
  // in the order sent, so once this one is shown, one sent while off would have been too.
  ASSERT_TRUE(s.store->UpdateConfig([](config::AppConfig& c) { c.notificationsEnabled = true; }));
  n.notify("stop", "api", "Done");
  ASSERT_TRUE(desktop.wait_history(1)) << "never shown";
  auto h = nlohmann::json::parse(desktop.history(), nullptr, false);
  ASSERT_FALSE(h.is_discarded());
  // Exactly one entry: the call made while disabled never reached the daemon.
  ASSERT_EQ(h["data"][0].size(), 1u) << h.dump();
  EXPECT_EQ(h["data"][0][0]["body"]["data"], "Stop: Done");
}

// A private session bus on which the notification service takes every call and never answers.
class SilentService {
 public:
  SilentService() {
    zt::testing::reap_orphans();
    // The forked daemon prints its address on the first line and its pid on the second.
    auto out = run_cmd(Command{"dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return;
    auto nl = out->find('\n');
    address_ = out->substr(0, nl);
    pid_ = std::atoi(out->c_str() + nl + 1);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(conn_, nullptr) << (err ? err->message : "");
    if (!conn_) return;
    // The filter is in place before the name is taken, so no Notify call can arrive unseen.
    g_dbus_connection_add_filter(conn_, &SilentService::swallow, this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << (err ? err->message : "");
    if (r) g_variant_unref(r);
  }
  // The connection is closed before the daemon it talks to is stopped.
  ~SilentService() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
    zt::testing::stop_pid(pid_);
  }
  const std::string& address() const { return address_; }
  int calls() const { return calls_; }

 private:
  // Runs on GDBus's worker thread for every message. An incoming Notify call is counted and
  // dropped, by releasing it and returning null, so the caller never gets a reply; any other
  // message passes through unchanged.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(m), "Notify") == 0) {
      ++static_cast<SilentService*>(self)->calls_;
      g_object_unref(m);
      return nullptr;
    }
    return m;
  }
  std::string address_;
  pid_t pid_ = -1;
  GDBusConnection* conn_ = nullptr;
  // Atomic because the filter writes it on the worker thread while the test reads it on its own.
  std::atomic<int> calls_{0};
};

// The Notifier gets a 300 ms limit; the service receives the call but never answers. One call, no
// fallback command run and a single error line are expected, because a call that was received is
// not shown a second way.
TEST(NotifierFallbackTest, ServiceThatGotTheCallButDidNotAnswerIsNotAskedAgain) {
  SilentService service;
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", service.address().c_str());
  TempDir bin;
  for (const char* prog : {"notify-send", "kdialog"})
    ASSERT_TRUE(fs::write_file(bin.file(prog), "#!/bin/sh\necho called > \"$0.called\"\n", 0755));
  ScopedEnv path("PATH", bin.path().c_str());
  Store s;
  Notifier n(*s.store, 300ms);
  LogCapture log;
  n.notify("stop", "api", "Done");
  // Exactly one Notify call: no retry once the limit passes.
  EXPECT_EQ(service.calls(), 1);
  EXPECT_FALSE(fs::exists(bin.file("notify-send.called")));
  EXPECT_FALSE(fs::exists(bin.file("kdialog.called")));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.joined();
  EXPECT_TRUE(lines[0].starts_with("[notify] error: dbus: no answer from the notification service, not shown again: "))
      << lines[0];
}

TEST(NotifierFallbackTest, KdialogPopupStillShowingCountsAsShown) {
  // The pop-up stays up long after the event is answered; only its end would write ".ended".
  TempDir bin;
  ASSERT_TRUE(fs::write_file(bin.file("kdialog"),
                             "#!/bin/sh\necho $$ > \"$0.pid\"\n/bin/sleep 30\necho ended > \"$0.ended\"\n", 0755));
  ScopedEnv path("PATH", bin.path().c_str());
  NoBus nobus;
  Store s;
  Notifier n(*s.store);
  LogCapture log;
  n.notify("stop", "api", "Done");
  EXPECT_FALSE(fs::exists(bin.file("kdialog.ended")));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[notify] sent: api \u2014 Stop: Done"});
  // The stand-in runs in its own process group; end it and its sleep.
  pid_t pid = zt::testing::read_pid(bin.file("kdialog.pid"));
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the process still exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "kdialog was ended";
  ::kill(-pid, SIGTERM);
}

// Without a bus: stand-in commands record their arguments.
TEST(NotifierFallbackTest, CommandsInOrderWithTheirArguments) {
  // Each argument is appended to <prog>.args followed by a bar, so an empty argument shows as "||"
  // and a newline stays inside its argument; each case appends its own exit code.
  const std::string record = "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> \"$0.args\"; done\nexit ";
  struct Case {
    std::string name;
    std::optional<int> notify_send_exit, kdialog_exit;  // absent: not installed
    std::string notify_send_args, kdialog_args;
    std::string log;  // first line, "..." ends a prefix
  };
  // notify-send gets the app name, an empty icon, a 5000 ms timeout and normal urgency, then "--",
  // so the project "-api" is not read as an option; kdialog gets title, body and 5 seconds.
  const Case cases[] = {
      {"notify-send works", 0, 0, "-a|Zentrill|-i||-t|5000|-u|normal|--|-api|Stop: Done\nx|", "",
       "[notify] sent: -api \u2014 Stop: Done\nx"},
      {"notify-send fails, kdialog works", 1, 0, "-a|Zentrill|-i||-t|5000|-u|normal|--|-api|Stop: Done\nx|",
       "--title|-api|--passivepopup|Stop: Done\nx|5|", "[notify] sent: -api \u2014 Stop: Done\nx"},
      {"only kdialog", std::nullopt, 0, "", "--title|-api|--passivepopup|Stop: Done\nx|5|",
       "[notify] sent: -api \u2014 Stop: Done\nx"},
      {"all fail", 3, 4, "-a|Zentrill|-i||-t|5000|-u|normal|--|-api|Stop: Done\nx|",
       "--title|-api|--passivepopup|Stop: Done\nx|5|",
       "[notify] error: dbus: ...; notify-send: exit status 3; kdialog: exit status 4"},
      {"none installed", std::nullopt, std::nullopt, "", "",
       "[notify] error: dbus: ...; notify-send: exec: \"notify-send\": executable file not found in $PATH; kdialog: "
       "exec: \"kdialog\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    TempDir bin;
    // Only a program with an exit code is written; the other is absent from PATH.
    for (auto [prog, code] : {std::pair{"notify-send", c.notify_send_exit}, std::pair{"kdialog", c.kdialog_exit}})
      if (code) {
        ASSERT_TRUE(fs::write_file(bin.file(prog), record + std::to_string(*code) + "\n", 0755));
      }
    ScopedEnv path("PATH", bin.path().c_str());
    // Set after PATH within each round, so both are undone together at the end of the round.
    NoBus nobus;
    Store s;
    Notifier n(*s.store);
    LogCapture log;
    n.notify("stop", "-api", "Done\nx");
    auto read = [&](const char* prog) { return fs::read_file(bin.file(std::string(prog) + ".args")).value_or(""); };
    EXPECT_EQ(read("notify-send"), c.notify_send_args) << c.name;
    EXPECT_EQ(read("kdialog"), c.kdialog_args) << c.name;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    std::string want = c.log;
    // The bus's own reason varies with GLib; the rest is fixed.
    if (auto dots = want.find("..."); dots != std::string::npos) {
      EXPECT_TRUE(lines[0].starts_with(want.substr(0, dots))) << lines[0];
      std::string tail = want.substr(dots + 3);
      EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
      // More than three characters must stand where the dots are, so the bus gave some reason.
      EXPECT_GT(lines[0].size(), want.size()) << "the bus gave no reason: " << lines[0];
    } else {
      EXPECT_EQ(lines[0], want) << c.name;
    }
  }
}

// The commands get the same cut text as the bus: a 200 KB argument no longer fails notify-send.
TEST(NotifierFallbackTest, LongTextsAreCutForTheCommandsToo) {
  const std::string record = "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> \"$0.args\"; done\nexit ";
  TempDir bin;
  ASSERT_TRUE(fs::write_file(bin.file("notify-send"), record + "1\n", 0755));
  ASSERT_TRUE(fs::write_file(bin.file("kdialog"), record + "0\n", 0755));
  ScopedEnv path("PATH", bin.path().c_str());
  NoBus nobus;
  Store s;
  Notifier n(*s.store);
  LogCapture log;
  const std::string message(200 * 1024, 'm');
  n.notify("stop", "api", message);
  // The same cut as on the bus, prefix included: kMaxBodyChars-1 characters plus the ellipsis.
  const std::string body = ("Stop: " + message).substr(0, kMaxBodyChars - 1) + "\u2026";
  // notify-send exits 1 here, so kdialog runs as well and both argument files are written.
  EXPECT_EQ(fs::read_file(bin.file("notify-send.args")).value_or(""),
            "-a|Zentrill|-i||-t|5000|-u|normal|--|api|" + body + "|");
  EXPECT_EQ(fs::read_file(bin.file("kdialog.args")).value_or(""), "--title|api|--passivepopup|" + body + "|5|");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[notify] sent: api \u2014 " + body});
  // A notification made elsewhere (the refusal notice, the test notification) is cut as well.
  ASSERT_TRUE(::unlink(bin.file("kdialog.args").c_str()) == 0);
  // send takes a title and body directly, and its body is cut the same way.
  ASSERT_TRUE(n.send({"t", message}));
  EXPECT_EQ(fs::read_file(bin.file("kdialog.args")).value_or(""),
            "--title|t|--passivepopup|" + message.substr(0, kMaxBodyChars - 1) + "\u2026|5|");
}

}  // namespace
}  // namespace zt::alerts
