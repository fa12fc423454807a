#include "app/cli.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace zt::app {

TEST(Flags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    uint16_t port = 0;
    std::string config;
    bool no_tray = false, debug = false, version = false, background = false;
  };
  std::vector<Case> cases = {
      {{}, -1},
      {{"-port", "6000"}, -1, 6000},
      {{"--port=6001"}, -1, 6001},
      {{"-port=0"}, -1, 0},
      {{"-port", "65535"}, -1, 65535},
      {{"-config", "/x/c.json", "-no-tray", "--debug"}, -1, 0, "/x/c.json", true, true},
      {{"-debug=false", "-version=true"}, -1, 0, "", false, false, true},
      {{"-no-tray", "extra", "-port", "bad"}, -1, 0, "", true},  // parsing stops at the first non-flag
      {{"-debug", "--", "-port", "bad"}, -1, 0, "", false, true},
      {{"-debug", "true"}, -1, 0, "", false, true},  // a boolean takes a value only after "="
      {{"-background"}, -1, 0, "", false, false, false, true},
      {{"--background=true", "-port=6002"}, -1, 6002, "", false, false, false, true},
      {{"-background=false"}, -1},
      {{"-background=later"}, 2},
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"-port", "-1"}, 2},
      {{"-port", "abc"}, 2},
      {{"-port", "65536"}, 2},
      {{"-port", "99999999999999999999999"}, 2},
      {{"-port"}, 2},
      {{"-nope"}, 2},
      {{"-debug=maybe"}, 2},
      {{"---debug"}, 2},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    char* buf = nullptr;
    size_t len = 0;
    FILE* err = open_memstream(&buf, &len);
    auto r = parse_flags(c.args, err);
    fclose(err);
    std::string printed(buf, len);
    free(buf);
    if (c.status < 0) {
      ASSERT_TRUE(r) << joined << printed;
      EXPECT_EQ(r->port, c.port) << joined;
      EXPECT_EQ(r->config, c.config) << joined;
      EXPECT_EQ(r->no_tray, c.no_tray) << joined;
      EXPECT_EQ(r->debug, c.debug) << joined;
      EXPECT_EQ(r->version, c.version) << joined;
      EXPECT_EQ(r->background, c.background) << joined;
      EXPECT_TRUE(printed.empty()) << joined;
    } else {
      ASSERT_FALSE(r) << joined;
      EXPECT_EQ(r.error(), c.status) << joined;
      EXPECT_NE(printed.find(usage_text()), std::string::npos) << joined;
    }
  }
}

TEST(Flags, UsageListsEveryFlagAlphabetically) {
  std::string u = usage_text();
  size_t last = 0;
  for (const char* f : {"-background", "-config string", "-debug", "-no-tray", "-port uint", "-version"}) {
    size_t at = u.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    EXPECT_GT(at, last) << f;
    last = at;
  }
  for (const char* help : {"override listening port", "config file path", "headless mode (HTTP server only, no GUI)",
                           "enable debug logging", "print version and exit",
                           "start with the tray alone, the settings window hidden (as at login)"})
    EXPECT_NE(u.find(help), std::string::npos) << help;
}

// Every flag of the usage text is in the manual page's synopsis and options, and in the README's
// list of flags.
TEST(Flags, ManualPageAndReadmeNameEveryFlag) {
  auto read = [](const char* rel) {
    std::ifstream f(std::string(ZT_SOURCE_DIR) + "/" + rel);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string man = read("packaging/zentrill.1.in"), readme = read("README.md");
  ASSERT_FALSE(man.empty());
  const auto options_at = man.find(".SH OPTIONS");
  const std::string synopsis = man.substr(0, man.find(".SH DESCRIPTION"));
  const std::string options = man.substr(options_at, man.find(".SH", options_at + 1) - options_at);
  std::istringstream usage(usage_text().substr(0, usage_text().find("Commands:")));
  int flags = 0;
  for (std::string line; std::getline(usage, line);) {
    if (!line.starts_with("  -")) continue;
    ++flags;
    std::istringstream words(line);
    std::string flag, type;
    words >> flag >> type;
    std::string roff;  // the manual writes every dash as "\-"
    for (char c : flag) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(synopsis.find(roff), std::string::npos) << flag << " in the synopsis";
    std::string item = type.empty() ? "\n.B " + roff + "\n" : "\n.BI " + roff + " ";
    EXPECT_NE(options.find(item), std::string::npos) << flag << " in the options";
    EXPECT_NE(readme.find("`" + flag), std::string::npos) << flag << " in the README";
  }
  EXPECT_EQ(flags, 6);
}

}  // namespace zt::app
