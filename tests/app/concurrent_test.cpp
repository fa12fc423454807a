// Page operations from several threads at once, while deployments run and one of them adds
// whitelist entries: every change lands, none is lost to another's re-read and save.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "deploy/fixtures.h"

namespace zt::app {
namespace {

class AppConcurrentTest : public testing::AppFixture {
 protected:
  testing::TempDir home_, tmp_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()}, tmp_env_{"TMPDIR", tmp_.path().c_str()};
};

TEST_F(AppConcurrentTest, NoUpdateIsLost) {
  constexpr int kRounds = 12;
  testing::HookFolder hooks(testing::kRecordingInstaller);
  hookDir_ = hooks.path();
  auto seed = File();
  for (int i = 0; i < kRounds; ++i) seed.projectSettings.push_back({fmt::format("proj-{}", i), "p", {}, true, true});
  Seed(seed);
  shell.ClearEvents();

  std::atomic<int> failures{0};
  auto check = [&](const Result<std::string>& r) {
    if (!r) ++failures;
  };
  std::vector<std::thread> threads;
  // Packs saved from the page's editor.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      config::SoundPack p{fmt::format("saved-{}", i), "S", {}, {}, {}, {}};
      check(app->call("SavePack", "[" + json::write(config::to_json(p)) + "]"));
    }
  });
  // Projects removed.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(app->call("RemoveProject", fmt::format(R"(["proj-{}"])", i)));
  });
  // Settings toggled, and default packs made.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      check(app->call("UpdateConfig", fmt::format(R"([{{"authToken":"t{}"}}])", i)));
      if (i % 4 == 0) check(app->call("CreateDefaultPack", "[]"));
    }
  });
  // The deployment's whitelist callback, as a container target calls it from its own task,
  // while real deployments run and report.
  threads.emplace_back([&] {
    check(app->call("Deploy", R"([{"type":"local"}])"));
    for (int i = 0; i < kRounds; ++i) app->deployer().on_whitelist_i_ps({fmt::format("172.{}.0.0/16", 20 + i)});
    check(app->call("Deploy", R"([{"type":"local"}])"));
  });
  // Readers.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      check(app->call("GetConfig", "[]"));
      check(app->call("RefreshConfig", "[]"));
      check(app->call("GetServerStatus", "[]"));
    }
  });
  for (auto& t : threads) t.join();
  app->wait_for_background();
  EXPECT_EQ(failures, 0);

  auto c = File();
  std::set<std::string> packs;
  int defaults = 0;
  for (const auto& p : c.soundPacks) {
    packs.insert(p.id);
    defaults += p.name == "Default";
  }
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(packs.count(fmt::format("saved-{}", i))) << i;
  EXPECT_EQ(defaults, 1 + (kRounds + 3) / 4) << "the seeded one and every one created";
  EXPECT_TRUE(c.projectSettings.empty());
  EXPECT_EQ(c.authToken, fmt::format("t{}", kRounds - 1));
  std::vector<std::string> want = {"127.0.0.1", "::1"};
  for (int i = 0; i < kRounds; ++i) want.push_back(fmt::format("172.{}.0.0/16", 20 + i));
  EXPECT_EQ(c.whitelistIPs, want);
  // The store agrees with its file; one announcement per change.
  EXPECT_EQ(J(store->config()), J(c));
  size_t changes = static_cast<size_t>(kRounds * 4 + (kRounds + 3) / 4 + kRounds);
  EXPECT_EQ(shell.Events("config:changed").size(), changes);
  size_t done = 0;
  for (const auto& args : shell.Events("deploy:progress")) {
    if (args[0]["done"] == true) {
      ++done;
      EXPECT_EQ(args[0]["success"], true) << args[0].dump();
    }
  }
  EXPECT_EQ(done, 2u);
}

// Announcements race one another on their callers' threads, so each carries its configuration's
// number: of two, the one with the higher number holds the later configuration.
TEST_F(AppConcurrentTest, AnnouncementsAreNumberedInTheOrderOfTheirConfigurations) {
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> threads;
  // Every change adds one address, so a later configuration has a longer list.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) app->add_whitelist_i_ps({fmt::format("10.{}.{}.0/24", t, i)});
    });
  for (auto& t : threads) t.join();

  auto events = shell.Events("config:changed");
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  std::map<uint64_t, std::string> by_number;
  for (const auto& args : events) {
    ASSERT_EQ(args.size(), 2u) << "no number: " << args.dump().substr(0, 80);
    ASSERT_TRUE(args[1].is_number_unsigned()) << args[1].dump();
    auto [it, fresh] = by_number.emplace(args[1].get<uint64_t>(), args[0].dump());
    if (!fresh) {
      EXPECT_EQ(it->second, args[0].dump()) << "one number, two configurations";
    }
  }
  size_t length = 0;
  for (const auto& [number, text] : by_number) {
    size_t now = json::Value::parse(text)["whitelistIPs"].size();
    EXPECT_GE(now, length) << "number " << number << " holds an older configuration than a lower one";
    length = now;
  }
  EXPECT_EQ(by_number.rbegin()->second, FileAsEvent()) << "the highest number holds what is stored";
  EXPECT_EQ(length, 2u + kThreads * kEach);
}

}  // namespace
}  // namespace zt::app
