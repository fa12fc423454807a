#include "app/cli.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace zt::app {

TEST(Flags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    uint16_t port = 0;
    std::string config;
    bool no_tray = false, debug = false, version = false;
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
  for (const char* f : {"-config string", "-debug", "-no-tray", "-port uint", "-version"}) {
    size_t at = u.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    EXPECT_GT(at, last) << f;
    last = at;
  }
  for (const char* help : {"override listening port", "config file path", "headless mode (HTTP server only, no GUI)",
                           "enable debug logging", "print version and exit"})
    EXPECT_NE(u.find(help), std::string::npos) << help;
}

}  // namespace zt::app
