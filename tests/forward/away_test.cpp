// The away rule, and the watch of logind's session and the screensaver through a logind and a
// screensaver of the test's own (harness/logind.py) on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "desktop/session.h"
#include "forward/away.h"

namespace zt::forward {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;
using testing::ScopedEnv;
using testing::TempDir;
using testing::wait_until;

constexpr uint64_t kMinute = 60'000'000;

TEST(AwayRule, Table) {
  const uint64_t now = 1000 * kMinute;
  struct Case {
    const char* what;
    AwayState s;
    bool headless;
    double minutes;
    bool away;
  };
  const Case cases[] = {
      {"no session, tray", {}, false, 5, false},
      {"no session, headless", {}, true, 5, true},
      {"active session, headless", {.session = true}, true, 5, false},
      {"active session", {.session = true}, false, 5, false},
      {"locked", {.session = true, .locked = true}, false, 5, true},
      {"screensaver", {.session = true, .screensaver = true}, false, 5, true},
      {"idle 4 minutes", {.session = true, .idle = true, .idle_since_us = now - 4 * kMinute}, false, 5, false},
      {"idle 5 minutes", {.session = true, .idle = true, .idle_since_us = now - 5 * kMinute}, false, 5, true},
      {"idle 6 minutes", {.session = true, .idle = true, .idle_since_us = now - 6 * kMinute}, false, 5, true},
      {"idle, limit 0", {.session = true, .idle = true, .idle_since_us = now}, false, 0, true},
      {"idle since a later time", {.session = true, .idle = true, .idle_since_us = now + kMinute}, false, 5, false},
      {"idle hint off, old since", {.session = true, .idle = false, .idle_since_us = now - 60 * kMinute}, false, 5, false},
      {"screensaver without session, tray", {.screensaver = true}, false, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_away(c.s, c.headless, c.minutes, now), c.away) << c.what;
}

// The private bus serves as both the system and the session bus; logind.py owns logind's and the
// screensaver's names there.
class AwayWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    session_env_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
    fake_ = std::make_unique<Child>("/usr/bin/python3",
                                    std::vector<std::string>{std::string(ZT_SOURCE_DIR) + "/tests/forward/harness/logind.py"},
                                    std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
                                    dir_.file("logind.out"));
    ASSERT_TRUE(fake_->wait_output("ready", 15s)) << fake_->output();
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    ASSERT_TRUE(conn_) << err->message;
  }
  void TearDown() override {
    watch_.reset();
    if (conn_) g_object_unref(conn_);
    fake_->signal(SIGTERM);
    fake_->wait_for(5s);
  }

  void set(const char* name, GVariant* value) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.zentrill.Test", "/test", "org.zentrill.Test", "Set",
                                              g_variant_new("(sv)", name, value), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                              nullptr, &err);
    ASSERT_TRUE(r) << err->message;
    g_variant_unref(r);
  }

  void start(bool headless) {
    watch_ = std::make_unique<AwayWatch>(headless, [this](const AwayState& s) {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    });
  }

  size_t changes() {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

  PrivateBus bus_;
  TempDir dir_;
  std::unique_ptr<ScopedEnv> system_env_, session_env_;
  std::unique_ptr<Child> fake_;
  GDBusConnection* conn_ = nullptr;
  std::unique_ptr<AwayWatch> watch_;
  std::mutex mu_;
  std::vector<AwayState> seen_;
};

TEST_F(AwayWatchTest, LockIdleAndScreensaverAsTheyChange) {
  start(false);
  ASSERT_TRUE(wait_until([&] { return watch_->state().session; })) << "the session was never found";
  ASSERT_TRUE(wait_until([&] { return changes() >= 1; }));
  EXPECT_FALSE(watch_->away(5));

  set("LockedHint", g_variant_new_boolean(TRUE));
  EXPECT_TRUE(wait_until([&] { return watch_->away(5); })) << "lock not seen";
  set("LockedHint", g_variant_new_boolean(FALSE));
  EXPECT_TRUE(wait_until([&] { return !watch_->away(5); })) << "unlock not seen";

  // Idle for ten minutes already, as logind gives it: away past five minutes, not past fifteen.
  set("Idle", g_variant_new_uint64(now_us() - 10 * kMinute));
  ASSERT_TRUE(wait_until([&] { return watch_->state().idle; })) << "idle not seen";
  EXPECT_TRUE(watch_->away(5));
  EXPECT_FALSE(watch_->away(15));
  // Back at the desk.
  set("IdleHint", g_variant_new_boolean(FALSE));
  EXPECT_TRUE(wait_until([&] { return !watch_->state().idle; }));
  EXPECT_FALSE(watch_->away(5));
  EXPECT_EQ(watch_->state().idle_since_us, 0u);

  // Idle just now: not yet away.
  set("Idle", g_variant_new_uint64(now_us()));
  ASSERT_TRUE(wait_until([&] { return watch_->state().idle; }));
  EXPECT_FALSE(watch_->away(5));
  set("IdleHint", g_variant_new_boolean(FALSE));
  ASSERT_TRUE(wait_until([&] { return !watch_->state().idle; }));

  set("Screensaver", g_variant_new_boolean(TRUE));
  EXPECT_TRUE(wait_until([&] { return watch_->away(5); })) << "screensaver not seen";
  set("Screensaver", g_variant_new_boolean(FALSE));
  EXPECT_TRUE(wait_until([&] { return !watch_->away(5); }));
  EXPECT_GE(changes(), 8u);
}

TEST_F(AwayWatchTest, LogindLeavingAndComingBack) {
  start(true);
  ASSERT_TRUE(wait_until([&] { return watch_->state().session; }));
  set("LockedHint", g_variant_new_boolean(TRUE));
  ASSERT_TRUE(wait_until([&] { return watch_->state().locked; }));
  fake_->signal(SIGTERM);
  fake_->wait_for(5s);
  // No logind: a headless run counts as away, for want of a session.
  EXPECT_TRUE(wait_until([&] { return !watch_->state().session; }));
  EXPECT_TRUE(watch_->away(5));
  fake_ = std::make_unique<Child>("/usr/bin/python3",
                                  std::vector<std::string>{std::string(ZT_SOURCE_DIR) + "/tests/forward/harness/logind.py"},
                                  std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + bus_.address()},
                                  dir_.file("logind2.out"));
  ASSERT_TRUE(fake_->wait_output("ready", 15s)) << fake_->output();
  EXPECT_TRUE(wait_until([&] { return watch_->state().session; }));
  EXPECT_FALSE(watch_->away(5));
}

TEST_F(AwayWatchTest, NoGraphicalSession) {
  struct Case {
    const char* what;
    bool has_session;
    const char* type;
  };
  const Case cases[] = {{"no session for the pid", false, "x11"}, {"a text session", true, "tty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set("Session", g_variant_new_boolean(c.has_session));
    set("Type", g_variant_new_string(c.type));
    AwayWatch headless(true);
    AwayWatch tray(false);
    ASSERT_TRUE(wait_until([&] { return headless.state().looked && tray.state().looked; }));
    EXPECT_FALSE(headless.state().session);
    EXPECT_TRUE(headless.away(5)) << "a headless run without a desktop session forwards";
    EXPECT_FALSE(tray.away(5)) << "a tray run without a session cannot tell, so it stays at the desk";
  }
}

}  // namespace
}  // namespace zt::forward
