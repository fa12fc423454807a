// `zentrill status` and `zentrill history`: their texts, their flags, and what they say when the
// program cannot be asked. The black-box run against the real program is in activity_e2e_test.cpp.
#include <cstdio>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/activity_cli.h"
#include "common/fs.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zt::app {
namespace {

// Durations in milliseconds, the unit of event times and of ago_text: kMin is 60 000, so kHour is
// 3 600 000 and kDay is 86 400 000.
constexpr int64_t kMin = 60'000, kHour = 60 * kMin, kDay = 24 * kHour;

// Builds an event whose id, message and client are fixed, so that each test sets only the project,
// event name and time it checks.
activity::Event waiting_event(std::string project, std::string event, int64_t time) {
  activity::Event e;
  e.id = 7;
  e.time = time;
  e.project = std::move(project);
  e.event = std::move(event);
  e.message = "m";
  e.client = "127.0.0.1";
  return e;
}

// A command's exit status and what it printed on each stream.
struct Ran {
  int status;
  std::string out, err;
};
// Runs a command against two temporary files that stand for standard output and error, then reads
// both back whole once it returns; the command must leave them open, since they are rewound and
// closed here.
template <class F>
Ran capture(F run) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int status = run(out, err);
  // Rewinds first because the command left the position at the end of what it wrote, then reads in
  // 4 KiB pieces until fread returns 0.
  auto text = [](std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  return {status, text(out), text(err)};
}

TEST(ActivityCliText, WaitingPhrases) {
  const std::pair<const char*, const char*> cases[] = {
      {"stop", "finished"},
      {"question", "asks a question"},
      {"permission_prompt", "needs permission"},
      {"idle_prompt", "is waiting for input"},
      {"pre_compact", "pre_compact"},
  };
  // Each known event name has a phrase; pre_compact has none of its own and comes back as the name
  // itself.
  for (const auto& [event, phrase] : cases) EXPECT_EQ(waiting_phrase(event), phrase) << event;
}

TEST(ActivityCliText, Ago) {
  const int64_t now = 1'800'000'000'000;
  const std::pair<int64_t, const char*> cases[] = {
      {0, "just now"},
      {59'999, "just now"},
      {kMin, "1 min ago"},
      {3 * kMin + 59'000, "3 min ago"},
      {kHour - 1, "59 min ago"},
      {kHour, "1 h ago"},
      {23 * kHour + 59 * kMin, "23 h ago"},
      {kDay, "1 d ago"},
      {40 * kDay, "40 d ago"},
      {-5 * kMin, "just now"},  // a clock that went back
  };
  // The age is now minus the event time and rounds down to whole units: 3 min 59 s gives "3 min
  // ago", and one millisecond under an hour gives "59 min ago". Anything under a minute is "just
  // now", and so is a negative age.
  for (const auto& [age, text] : cases) EXPECT_EQ(ago_text(now, now - age), text) << age;
}

TEST(ActivityCliText, StatusLinesAndTheBarsObject) {
  const int64_t now = 1'800'000'000'000;
  std::vector<activity::Event> waiting = {waiting_event("api-server", "question", now - 3 * kMin),
                                          waiting_event("", "stop", now - 2 * kHour)};
  // A status line is the project, an em dash, the phrase, a middle dot and the age; an empty
  // project shows as "(no project)".
  EXPECT_EQ(status_line(waiting[0], now), "api-server \u2014 asks a question \u00b7 3 min ago");
  EXPECT_EQ(status_line(waiting[1], now), "(no project) \u2014 finished \u00b7 2 h ago");

  // With events waiting, text is their count, class is "waiting", the tooltip joins their status
  // lines with newlines in the given order, and "waiting" carries the events with their fields.
  json::Ordered busy = status_json(waiting, now);
  EXPECT_EQ(busy["text"], "2");
  EXPECT_EQ(busy["class"], "waiting");
  EXPECT_EQ(busy["tooltip"], status_line(waiting[0], now) + "\n" + status_line(waiting[1], now));
  ASSERT_EQ(busy["waiting"].size(), 2u);
  EXPECT_EQ(busy["waiting"][0]["project"], "api-server");
  EXPECT_EQ(busy["waiting"][1]["time"], now - 2 * kHour);
  // The keys must come out in the order text, tooltip, class, waiting, which json::Ordered keeps
  // when it is iterated.
  std::vector<std::string> keys;
  for (auto it = busy.begin(); it != busy.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "tooltip", "class", "waiting"}));

  json::Ordered idle = status_json({}, now);
  // With nothing waiting the count is "0", the class is idle, the tooltip is a fixed sentence and
  // the list is empty, all written with no spaces.
  EXPECT_EQ(json::write(idle), R"({"text":"0","tooltip":"No agent is waiting for you","class":"idle","waiting":[]})");
}

TEST(ActivityCliText, HistoryLines) {
  // Fixes the zone at UTC so the local-time stamps in history lines are the same on any machine;
  // tzset makes the C library read TZ again, here and after the unset at the end.
  zt::testing::ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2027-01-15 08:00:00 UTC
  const int64_t t = 1'800'000'000'000 - (1'800'000'000'000 % kDay) + 8 * kHour;
  struct Case {
    std::string name;
    activity::Event e;
    std::string line;
  };
  auto with = [&](std::string project, std::string event, std::string message, bool muted) {
    activity::Event e = waiting_event(std::move(project), std::move(event), t);
    e.message = std::move(message);
    e.muted = muted;
    return e;
  };
  // Fields are separated by two spaces. Muted adds " (muted)", and an empty message drops the last
  // field. Each \n, \t or \r becomes one space, so "\r\n" gives two. A message over 100 characters
  // is cut to 100 and followed by an ellipsis.
  std::vector<Case> cases = {
      {"plain", with("api", "stop", "Done", false), "2027-01-15 08:00:00  api  stop  Done"},
      {"muted", with("api", "question", "Which?", true), "2027-01-15 08:00:00  api  question  Which? (muted)"},
      {"no message", with("api", "start", "", false), "2027-01-15 08:00:00  api  start"},
      {"no project", with("", "stop", "x", false), "2027-01-15 08:00:00  (no project)  stop  x"},
      {"one line", with("a", "stop", "two\nlines\tand\r\nmore", false), "2027-01-15 08:00:00  a  stop  two lines and  more"},
      {"long message cut", with("a", "stop", std::string(150, 'x'), false),
       "2027-01-15 08:00:00  a  stop  " + std::string(100, 'x') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_line(c.e), c.line) << c.name;
  unsetenv("TZ");
  tzset();
}

TEST(ActivityCliFlags, UsageErrorsAndHelp) {
  struct Case {
    std::string name;
    bool history;
    std::vector<std::string> args;
    int status;
    std::string starts;  // of standard output for -h, of standard error for a usage error
  };
  // Help exits 0 and usage errors exit 2. "-json=1" shows that a switch accepts 1, so the error
  // comes from -port. An unknown flag prints its error line followed by the usage.
  std::vector<Case> cases = {
      {"help", false, {"-h"}, 0, "Usage: zentrill status [flags]\n"},
      {"help, two dashes", true, {"--help"}, 0, "Usage: zentrill history [flags]\n"},
      {"a switch as 1", false, {"-json=1", "-port", "x"}, 2, "invalid value \"x\" for flag -port: want 1 to 65535\n"},
      {"unknown flag", false, {"-n", "3"}, 2, "flag provided but not defined: -n\nUsage: zentrill status"},
      {"stray word", true, {"api"}, 2, "unexpected argument: api\n"},
      {"n of zero", true, {"-n", "0"}, 2, "invalid value \"0\" for flag -n: want 1 to 1000\n"},
      {"n too large", true, {"-n=1001"}, 2, "invalid value \"1001\" for flag -n: want 1 to 1000\n"},
      {"n not a number", true, {"-n", "two"}, 2, "invalid value \"two\" for flag -n: want 1 to 1000\n"},
      {"n without a value", true, {"-n"}, 2, "flag needs an argument: -n\n"},
      {"bad port", false, {"-port", "70000"}, 2, "invalid value \"70000\" for flag -port: want 1 to 65535\n"},
      {"bad boolean", false, {"-json=maybe"}, 2, "invalid boolean value \"maybe\" for -json: parse error\n"},
  };
  for (const auto& c : cases) {
    Ran r = capture([&](std::FILE* out, std::FILE* err) {
      // The same case table drives both commands; the history field picks which one gets the
      // arguments.
      return c.history ? run_history(c.args, out, err) : run_status(c.args, out, err);
    });
    EXPECT_EQ(r.status, c.status) << c.name;
    // The usage on standard output for -h, on standard error with the error's line otherwise.
    const std::string& printed = c.status == 0 ? r.out : r.err;
    EXPECT_TRUE(printed.starts_with(c.starts)) << c.name << ": " << printed;
    // Every usage text, on either stream, lists the -h flag as "  -h  ".
    EXPECT_NE(printed.find("  -h  "), std::string::npos) << c.name << ": " << printed;
    // The other stream stays empty: help writes nothing to error, and a usage error writes nothing
    // to output.
    EXPECT_EQ(c.status == 0 ? r.err : r.out, "") << c.name;
  }
}

// Nothing listens: one clear line and status 1, for both commands. The port comes from the
// configuration file, or -port over it.
TEST(ActivityCliFlags, NotRunning) {
  zt::testing::TempDir dir;
  uint16_t port = zt::testing::free_port();
  // The configuration names a port from free_port with nothing listening on it, so neither command
  // can reach the program.
  ASSERT_TRUE(fs::write_file(dir.file("config.json"), R"({"port": )" + std::to_string(port) + "}", 0600));
  // A second port, used only by the last case, shows that -port overrides the file's port.
  uint16_t other = zt::testing::free_port();
  struct Case {
    std::vector<std::string> args;
    bool history;
    uint16_t port;
  };
  std::vector<Case> cases = {
      {{"-config", dir.file("config.json")}, false, port},
      {{"-config", dir.file("config.json"), "-json"}, false, port},
      {{"-config", dir.file("config.json"), "-n", "2", "-project", "p", "-json"}, true, port},
      {{"-config", dir.file("config.json"), "-port", std::to_string(other)}, true, other},
  };
  for (const auto& c : cases) {
    Ran r = capture([&](std::FILE* out, std::FILE* err) {
      return c.history ? run_history(c.args, out, err) : run_status(c.args, out, err);
    });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Zentrill is not running (nothing answers on 127.0.0.1:" + std::to_string(c.port) + ")\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(ActivityCliFlags, UnreadableConfiguration) {
  zt::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // empty: a folder in its place
    std::string err_has;
  };
  std::vector<Case> cases = {
      {"not JSON", "{port", "not a JSON object"},
      {"a port of the wrong type", R"({"port": "x"})", "port"},
      {"a folder", "", "reading config"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    // Each case gets its own path named after the case; empty content makes a folder there, so
    // reading it as a file fails.
    if (c.content.empty()) ASSERT_TRUE(fs::make_dirs(path, 0700));
    else ASSERT_TRUE(fs::write_file(path, c.content, 0600));
    Ran r = capture([&](std::FILE* out, std::FILE* err) { return run_status({"-config", path}, out, err); });
    EXPECT_EQ(r.status, 1) << c.name;
    // Every configuration failure gives status 1 and an error that starts with "zentrill: " and
    // holds a hint of its cause.
    EXPECT_TRUE(r.err.starts_with("zentrill: ")) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << ": " << r.err;
  }
}

TEST(ActivityCliSecret, WrittenForTheUserAloneAndReadBack) {
  zt::testing::TempDir dir;
  std::string config = dir.file("c.json");
  struct Case {
    std::string name;
    const char* runtime;  // $XDG_RUNTIME_DIR, or null for none
    std::string folder;   // where the file must go
  };
  std::vector<Case> cases = {
      {"runtime folder", "run", dir.file("run/zentrill")},
      {"no runtime folder: the state folder", nullptr, dir.file("state/zentrill")},
      {"runtime folder unusable: the state folder", "blocked", dir.file("state/zentrill")},
  };
  // A plain file named "blocked" stands where the third case's runtime folder would be, so that
  // folder cannot be used.
  ASSERT_TRUE(fs::write_file(dir.file("blocked"), "a file", 0600));
  // The state home is set once for all cases; it is the fallback whenever the runtime folder is
  // absent or unusable.
  zt::testing::ScopedEnv state("XDG_STATE_HOME", dir.file("state").c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runtime = c.runtime ? dir.file(c.runtime) : "";
    // A null runtime passes null for XDG_RUNTIME_DIR, the case with no runtime folder.
    zt::testing::ScopedEnv env("XDG_RUNTIME_DIR", c.runtime ? runtime.c_str() : nullptr);
    // The result holds the file's path and a 32-character secret; the file goes in a zentrill
    // subfolder of the runtime folder, or of the state home when the runtime folder cannot be had.
    auto s = write_local_secret(config);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(fs::dir_name(s->path), c.folder);
    EXPECT_EQ(s->secret.size(), 32u);
    struct stat st{};
    ASSERT_EQ(::stat(s->path.c_str(), &st), 0);
    // Only the permission bits are compared: the file must be 0600 and its folder 0700.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The same configuration path reads back the same secret. The file is removed at the end of
    // each case so the next one starts without it.
    EXPECT_EQ(read_local_secret(config), s->secret);
    // Another configuration has a secret of its own.
    EXPECT_EQ(read_local_secret(dir.file("other.json")), "");
    (void)fs::remove_all(s->path);
  }
}

}  // namespace
}  // namespace zt::app
