// The table of the page's operations: every name is there, and whatever arguments the page sends
// the answer is a result or an error text, never a crash.
#include <gtest/gtest.h>

#include "app_fixture.h"

namespace zt::app {
namespace {

class OperationsTest : public testing::AppFixture {
 protected:
  OperationsTest() {
    auto c = File();
    c.repositoryURLs = {"http://127.0.0.1:1/index.json"};  // nothing leaves the machine
    Seed(c);
  }
};

TEST_F(OperationsTest, EveryOperationOfThePageIsInTheTable) {
  std::vector<std::string> want = {
      // configuration, projects and service
      "GetConfig", "RefreshConfig", "UpdateConfig", "SetPort", "RemoveProject", "UpdateProjectSettings",
      "IsAutoStartEnabled", "SetAutoStart", "GetServerStatus", "RestartServer", "SendTestNotification",
      "GetAboutInfo", "HideSettings",
      // sound packs and dialogs
      "SetActivePack", "AddPack", "DuplicatePack", "SavePack", "DeletePack", "CreateDefaultPack", "ExportPack",
      "ImportPack", "PickSoundFiles", "PickDefaultSound", "PickFolder", "PreviewSound",
      // repository and deployment
      "RefreshRepository", "GetRepositoryEntries", "IsRepoLoading", "InstallRepoPack", "Deploy",
      // deployment targets and the networking guide
      "ListContainers", "ListUsers", "ListWSLDistros", "ListWSLUsers", "OpenWSLGuide",
      // the activity record
      "GetActivity", "MarkSeen", "MarkAllSeen", "ClearHistory",
      // forwarding
      "SaveForwarding", "SendForwardTest"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(app->operation_names(), want);
}

TEST_F(OperationsTest, WrongArgumentsAnswerAClearError) {
  struct Case {
    std::string op, args, error;  // error ending in "…": only its start is fixed
  };
  const Case cases[] = {
      {"Nope", "[]", "unknown operation: Nope"},
      {"getConfig", "[]", "unknown operation: getConfig"},
      {"GetConfig", "[1]", "GetConfig: takes 0 arguments, got 1"},
      {"SetPort", "[]", "SetPort: takes 1 argument, got 0"},
      {"PreviewSound", R"(["bundle:stop.wav"])", "PreviewSound: takes 2 arguments, got 1"},
      {"SetPort", R"(["5775"])", "SetPort: argument 1: want number, got string"},
      {"SetPort", "[70000]", "SetPort: argument 1: number 70000 out of range 0 to 65535"},
      {"SetPort", "[-1]", "SetPort: argument 1: number -1 out of range 0 to 65535"},
      {"SetPort", "[80.5]", "SetPort: argument 1: number 80.5 out of range 0 to 65535"},
      {"SetAutoStart", R"(["true"])", "SetAutoStart: argument 1: want bool, got string"},
      {"RemoveProject", "[7]", "RemoveProject: argument 1: want string, got number"},
      {"UpdateConfig", "[[1]]", "UpdateConfig: argument 1: want object, got array"},
      {"UpdateConfig", R"(["soundsEnabled"])", "UpdateConfig: argument 1: want object, got string"},
      {"UpdateProjectSettings", R"(["id"])", "UpdateProjectSettings: argument 1: want object, got string"},
      {"UpdateProjectSettings", R"([{"id":1}])", "UpdateProjectSettings: argument 1: …"},
      {"SavePack", R"([{"id":"x","mappings":{}}])", "SavePack: argument 1: …"},
      {"Deploy", R"([{"type":"local","port":"x"}])", "Deploy: argument 1: …"},
      {"ListUsers", R"(["host"])", "ListUsers: takes 2 arguments, got 1"},
      {"ListContainers", "[5]", "ListContainers: argument 1: want string, got number"},
      {"Deploy", R"([{"type":"local","port":65536}])", "Deploy: argument 1: …"},
      {"PreviewSound", R"(["bundle:stop.wav","loud"])", "PreviewSound: argument 2: want number, got string"},
      {"DuplicatePack", R"([{"id":"x"}])", "DuplicatePack: argument 1: want string, got object"},
      {"GetActivity", "[5]", "GetActivity: argument 1: want object, got number"},
      {"GetActivity", R"([{"limit":"x"}])", "GetActivity: argument 1: …"},
      {"GetActivity", "[]", "GetActivity: takes 1 argument, got 0"},
      {"MarkSeen", "[1]", "MarkSeen: argument 1: want string, got number"},
      {"GetConfig", "{}", "GetConfig: arguments: want array, got object"},
      {"GetConfig", "[1,", "GetConfig: arguments: …"},
  };
  auto before = FileBytes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args);
    auto r = app->call(c.op, c.args);
    ASSERT_FALSE(r) << *r;
    std::string got = r.error().message();
    if (c.error.ends_with("…")) {
      std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(prefix) && got.size() > prefix.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
  EXPECT_EQ(FileBytes(), before) << "a refused call changes nothing";
  EXPECT_EQ(shell.EventCount(), 0u);
  app->wait_for_background();
  EXPECT_EQ(shell.EventCount(), 0u) << "no deployment started";
}

TEST_F(OperationsTest, NullArgumentsAndNoArgumentListAreTheEmptyValues) {
  EXPECT_TRUE(app->call("GetConfig", ""));
  EXPECT_TRUE(app->call("GetConfig", "null"));
  EXPECT_EQ(*app->call("RemoveProject", "[null]"), "null");
  auto d = app->call("DuplicatePack", "[null]");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "pack not found: ");
}

// Every operation with every kind of argument list: each answers, and the App stays usable.
TEST_F(OperationsTest, AnyArgumentsNeverCrash) {
  // The listings and the guide run external programs: stand-ins that succeed quietly keep the
  // machine's own docker, wsl and desktop opener out of it.
  testing::TempDir stubs;
  for (const char* prog : {"docker", "wsl", "xdg-open", "gio"})
    ASSERT_TRUE(fs::write_file(stubs.file(prog), "#!/bin/sh\nexit 0\n", 0755));
  testing::ScopedEnv path{"PATH", (stubs.path() + ":" + std::getenv("PATH")).c_str()};
  // No valid port among them: SetPort must not move the server to a port of the machine's.
  const std::vector<std::string> lists = {
      "", "[]", "[null]", "[true]", "[-1]", "[1.5]", "[1e400]", R"(["x"])", "[{}]", "[[]]", R"([{"id":[]}])",
      R"(["x", 2])", R"([null, null])", R"(["a", "b", "c"])", "{", "42", R"("str")", "[\"\\ud800\"]",
  };
  for (const auto& name : app->operation_names()) {
    for (const auto& args : lists) {
      SCOPED_TRACE(name + " " + args);
      auto r = app->call(name, args);
      if (r) EXPECT_TRUE(json::parse(*r)) << "not JSON: " << *r;
      else EXPECT_FALSE(r.error().message().empty());
    }
  }
  app->wait_for_background();
  // Still whole afterwards.
  EXPECT_TRUE(app->call("GetConfig", "[]"));
  EXPECT_TRUE(json::parse(FileBytes()));
}

}  // namespace
}  // namespace zt::app
