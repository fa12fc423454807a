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
      {{"-debug=1", "-no-tray=T"}, -1, 0, "", true, true},
      {{"-debug", "--"}, -1, 0, "", false, true},
      // A word that is not a flag is an error, wherever it stands (flags after it are not dropped).
      {{"-no-tray", "extra", "-port", "bad"}, 2},
      {{"extra", "-no-tray"}, 2},
      {{"-debug", "--", "-port", "bad"}, 2},
      {{"-debug", "true"}, 2},  // a boolean takes a value only after "="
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
    char *out_buf = nullptr, *err_buf = nullptr;
    size_t out_len = 0, err_len = 0;
    FILE* out = open_memstream(&out_buf, &out_len);
    FILE* err = open_memstream(&err_buf, &err_len);
    auto r = parse_flags(c.args, out, err);
    fclose(out);
    fclose(err);
    std::string to_out(out_buf, out_len), to_err(err_buf, err_len);
    free(out_buf);
    free(err_buf);
    const std::string& printed = c.status == 0 ? to_out : to_err;
    if (c.status < 0) {
      EXPECT_TRUE(to_out.empty()) << joined;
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
      // -h: the usage alone on standard output; an error: its line and the usage on standard error.
      EXPECT_EQ(printed.find(usage_text()), c.status == 0 ? 0 : printed.find('\n') + 1) << joined;
      EXPECT_TRUE((c.status == 0 ? to_err : to_out).empty()) << joined;
    }
  }
}

// The line of a usage error names what was wrong.
TEST(Flags, UsageErrorsNameTheirWord) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"foo"}, "unknown command: foo"},
      {{"foo", "-no-tray"}, "unknown command: foo"},
      {{"-no-tray", "foo"}, "unexpected argument: foo"},
      {{"-debug", "status"}, "unexpected argument: status (a command comes first: zentrill status ...)"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-port=65536"}, "invalid value \"65536\" for flag -port: value out of range"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
  };
  for (const auto& c : cases) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* err = open_memstream(&buf, &len);
    auto r = parse_flags(c.args, stdout, err);
    fclose(err);
    std::string printed(buf, len);
    free(buf);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error(), 2) << c.line;
    EXPECT_EQ(printed.substr(0, printed.find('\n')), c.line);
  }
}

// Each flag with its value's name, a one-line meaning and its default where it has one; -h too.
TEST(Flags, UsageListsEveryFlagAlphabeticallyWithItsMeaning) {
  std::string u = usage_text();
  EXPECT_TRUE(u.starts_with("Usage: zentrill [flags]\n")) << u;
  size_t last = 0;
  for (const char* f : {"  -background  ", "  -config FILE  ", "  -debug  ", "  -h  ", "  -no-tray  ", "  -port N  ",
                        "  -version  "}) {
    size_t at = u.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    EXPECT_GT(at, last) << f;
    last = at;
  }
  for (const char* help : {"listen on port N for this run only (default: configured, 5775)",
                           "configuration file (default ~/.config/zentrill/config.json)",
                           "run headless: the server, sounds and notifications, no window",
                           "log every event and decision to standard error", "print the version and exit",
                           "print this help and exit", "start with the tray icon alone, window hidden (as at login)"})
    EXPECT_NE(u.find(help), std::string::npos) << help;
  EXPECT_EQ(u.find(" uint"), std::string::npos) << u;
  EXPECT_EQ(u.find(" string"), std::string::npos) << u;
  // Every line fits a terminal of 80 columns.
  std::istringstream lines(u);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
}

// Every flag of the usage text is in the manual page's synopsis and options, and the README shows
// the flags' lines of the usage exactly as -h prints them.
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
  const std::string u = usage_text();
  const size_t flags_at = u.find("Flags:\n") + 7;
  std::istringstream usage(u.substr(flags_at, u.find("Commands:") - flags_at));
  int flags = 0;
  for (std::string line; std::getline(usage, line);) {
    ASSERT_TRUE(line.starts_with("  -")) << line;
    ++flags;
    // "  -port N         listen on ...": the flag, and its value's name when it takes one.
    std::string left = line.substr(2, line.find("  ", 2) - 2);
    std::string flag = left.substr(0, left.find(' '));
    bool takes_value = left.find(' ') != std::string::npos;
    std::string roff;  // the manual writes every dash as "\-"
    for (char c : flag) roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(synopsis.find(roff), std::string::npos) << flag << " in the synopsis";
    std::string item = takes_value ? "\n.BI " + roff + " " : "\n.B " + roff + "\n";
    EXPECT_NE(options.find(item), std::string::npos) << flag << " in the options";
    EXPECT_NE(readme.find("\n" + line + "\n"), std::string::npos) << line << " in the README";
  }
  EXPECT_EQ(flags, 7);
  // The man page's environment list is set in bold and roman by turns, with no stray blanks.
  EXPECT_NE(man.find(".BR ZENTRILL_ADDRESS \", \" ZENTRILL_PORT \", \" ZENTRILL_TOKEN \", \" ZENTRILL_DEBUG\n"),
            std::string::npos);
  EXPECT_EQ(man.find(".B ZENTRILL_ADDRESS \", \""), std::string::npos);
  // The hook scripts' debug log is named in both.
  EXPECT_NE(man.find("~/zentrill_hooks.log"), std::string::npos);
  EXPECT_NE(readme.find("`~/zentrill_hooks.log`"), std::string::npos);
}

}  // namespace zt::app
