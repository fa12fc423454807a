// The deployer's shared pieces: names, client configuration, staging, the test command, dispatch.
#include <gtest/gtest.h>

#include "common/run.h"
#include "deploy/deployer.h"
#include "deploy/fixtures.h"

namespace zt::deploy {
namespace {

using testing::HookFolder;
using testing::ScopedEnv;
using testing::TempDir;
using testing::entries;
using testing::file_mode;

// parse_lines keeps each line's text trimmed of surrounding blanks and the carriage return of a
// CRLF ending, in input order. It drops blank lines and lines that begin with "warning:" in any
// letter case once leading blanks are gone. Traced on the fifth case: "Warning:x" and "warning:"
// are dropped, while "warnings" (no colon) and "WARN: y" (not the full word) are kept.
TEST(ParseLines, KeepsNamesInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"web\n\nWARNING: something\n  db  \n", {"web", "db"}},
      {"", {}},
      {"\n \n\t\n", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"Warning:x\nwarning:\nwarnings\nWARN: y", {"warnings", "WARN: y"}},
      {"  warning: indented\nlast", {"last"}},
      {"root\nalice\nbob", {"root", "alice", "bob"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lines(c.text), c.want) << c.text;
}

TEST(TestNotifyCmd, ShapeForOrdinaryInput) {
  struct Case {
    std::string address;
    uint16_t port;
    std::string label;
    std::string want;
  };
  // Every expected command ends by running the installed hook with the single argument
  // "installed", so only the prefix differs between cases.
  const std::string tail = "node ~/.claude/hooks/notify-remote.js installed";
  // ZENTRILL_ADDRESS appears only for a non-empty address, and ZENTRILL_PORT only when the port is
  // neither 0 nor 5775; when both are set, address comes before port. The label goes into the JSON
  // message unchanged.
  std::vector<Case> cases = {
      {"", 5775, "local", "echo '{\"message\":\"Hooks installed on local\"}' | " + tail},
      {"", 0, "local", "echo '{\"message\":\"Hooks installed on local\"}' | " + tail},
      {"", 5776, "local", "echo '{\"message\":\"Hooks installed on local\"}' | ZENTRILL_PORT=5776 " + tail},
      {"172.17.0.1", 5775, "local [web]",
       "echo '{\"message\":\"Hooks installed on local [web]\"}' | ZENTRILL_ADDRESS=172.17.0.1 " + tail},
      {"10.0.0.2", 6000, "WSL [Ubuntu]",
       "echo '{\"message\":\"Hooks installed on WSL [Ubuntu]\"}' | ZENTRILL_ADDRESS=10.0.0.2 ZENTRILL_PORT=6000 " +
           tail},
      {"", 5775, "user@host", "echo '{\"message\":\"Hooks installed on user@host\"}' | " + tail},
  };
  for (const auto& c : cases) EXPECT_EQ(test_notify_cmd(c.address, c.port, c.label), c.want) << c.label;
}

// The command runs in a target's shell: whatever the label and address hold, the hook must get
// them as data, and nothing else may run.
TEST(TestNotifyCmd, LabelAndAddressArriveIntactThroughTheShell) {
  // A scratch HOME holding the recording hook at the path the command names, so running the
  // command writes a record that notify_records reads back.
  TempDir home;
  ASSERT_TRUE(fs::make_dirs(home.file(".claude/hooks"), 0755));
  ASSERT_TRUE(fs::write_file(home.file(".claude/hooks/notify-remote.js"), testing::kRecordingHook, 0755));
  // This file can only come into being if some part of a label or address runs as shell code.
  std::string canary = home.file("canary");
  struct Case {
    std::string address;
    uint16_t port;
    std::string label;
  };
  // The cases cover quotes, variable expansion, backticks, $( ), a quote-breaking sequence,
  // backslashes, control characters, non-ASCII text, a pipe with a redirect, and addresses that
  // carry substitution and mixed quotes.
  std::vector<Case> cases = {
      {"", 5775, "plain"},
      {"", 5776, "it's mine"},
      {"", 0, "say \"hi\""},
      {"", 5775, "$HOME and ${PATH}"},
      {"", 5775, "`touch " + canary + "`"},
      {"", 5775, "$(touch " + canary + ")"},
      {"", 5775, "'; touch " + canary + "; echo '"},
      {"", 5775, "back\\slash \\n \\\\ \\c"},
      {"", 5775, "two\nlines\tand tab"},
      {"", 5775, "<b>&amp;</b> ünïcødé ☃"},
      {"", 5775, "100% done | cat > " + canary},
      {"host$(touch " + canary + ")", 6001, "addr"},
      {"a b'c\"d", 5775, "addr2"},
  };
  // Both shells are run because their echo and quoting rules can differ, for example in how
  // backslash escapes in the label are treated.
  for (const char* shell : {"sh", "bash"}) {
    for (const auto& c : cases) {
      (void)fs::remove_all(home.file("notify-record.jsonl"));
      std::string cmd = test_notify_cmd(c.address, c.port, c.label);
      // HOME is set so that the ~ in the command resolves to the scratch folder and its hook.
      auto r = run_cmd({shell, {"-c", cmd}, {"HOME=" + home.path()}});
      ASSERT_TRUE(r) << shell << ": " << cmd << ": " << r.error().message();
      auto recs = testing::notify_records(home.path());
      ASSERT_EQ(recs.size(), 1u) << shell << ": " << cmd;
      const auto& rec = recs[0];
      EXPECT_EQ(rec["args"], json::Value::array({"installed"})) << cmd;
      // The hook's input must still parse as JSON, which shows the label was escaped for JSON as
      // well as for the shell.
      auto msg = json::parse(rec["input"].get<std::string>());
      ASSERT_TRUE(msg) << shell << ": input is not JSON: " << rec["input"];
      EXPECT_EQ((*msg)["message"], "Hooks installed on " + c.label) << shell << ": " << cmd;
      if (c.address.empty()) EXPECT_TRUE(rec["address"].is_null());
      else EXPECT_EQ(rec["address"], c.address) << shell << ": " << cmd;
      // Ports 0 and 5775 leave ZENTRILL_PORT unset, matching the command shapes in the previous
      // test.
      if (c.port == 0 || c.port == 5775) EXPECT_TRUE(rec["port"].is_null());
      else EXPECT_EQ(rec["port"], std::to_string(c.port));
      EXPECT_FALSE(fs::exists(canary)) << shell << " ran part of the label: " << cmd;
    }
  }
}

// printf '%s' prints its argument exactly, so the shell's output equals the input only if
// shell_quote produced one literal word.
TEST(ShellQuote, RoundTripsThroughTheShell) {
  // The inputs include the empty string, characters that need no quoting, lone and doubled single
  // quotes, expansions, a backslash, a newline, a glob and a tilde.
  for (std::string s : {"", "plain-word_1.2:3@h/x,y%+=", "a b", "it's", "'", "''", "$x", "`x`", "\\", "a\nb", "*", "~"}) {
    auto r = run_cmd({"sh", {"-c", "printf '%s' " + shell_quote(s)}});
    ASSERT_TRUE(r) << s;
    // run_cmd trims; compare trimmed forms.
    EXPECT_EQ(*r, trim(s)) << shell_quote(s);
  }
  // A word made only of safe characters comes back unquoted, while the empty string becomes '' so
  // that it still counts as one argument.
  EXPECT_EQ(shell_quote("172.17.0.1"), "172.17.0.1");
  EXPECT_EQ(shell_quote(""), "''");
}

// create_config_file writes PORT, ADDRESS and TOKEN lines in that order, each only when set. Port
// 0 is left out, but 5775 is written, unlike in the test command. With nothing to write it returns
// an empty path and creates no file.
TEST(CreateConfigFile, WritesTheLinesThatAreSet) {
  TempDir tmp;
  // TMPDIR points at the scratch folder, which is where the file is expected to appear.
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  struct Case {
    uint16_t port;
    std::string address, token;
    std::string want;  // empty: no file
  };
  std::vector<Case> cases = {
      {0, "", "", ""},
      {5776, "", "", "PORT=5776\n"},
      {5775, "", "", "PORT=5775\n"},
      {0, "", "s3cret", "TOKEN=s3cret\n"},
      {0, "172.17.0.1", "", "ADDRESS=172.17.0.1\n"},
      {6000, "10.0.0.2", "tok=en", "PORT=6000\nADDRESS=10.0.0.2\nTOKEN=tok=en\n"},
  };
  for (const auto& c : cases) {
    auto path = create_config_file(c.port, c.address, c.token);
    ASSERT_TRUE(path) << path.error().message();
    // An empty want means not just an empty path but no file at all in the temporary folder.
    if (c.want.empty()) {
      EXPECT_EQ(*path, "");
      EXPECT_TRUE(entries(tmp.path()).empty());
      continue;
    }
    EXPECT_EQ(fs::dir_name(*path), tmp.path());
    // The name is the fixed prefix followed by a random part, so the base name must be longer than
    // the prefix alone.
    EXPECT_TRUE(fs::base_name(*path).starts_with("zentrill-config-")) << *path;
    EXPECT_GT(fs::base_name(*path).size(), std::string("zentrill-config-").size());
    // Mode 0600 keeps the file, which may hold the token, readable only by its owner.
    EXPECT_EQ(file_mode(*path), 0600);
    EXPECT_EQ(*fs::read_file(*path), c.want);
    ASSERT_TRUE(fs::remove_all(*path));
  }
}

// When TMPDIR names a folder that does not exist, the failure is returned with the system's reason
// text instead of falling back to another folder.
TEST(CreateConfigFile, UnwritableTemporaryFolderIsAnError) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.file("missing").c_str());
  auto path = create_config_file(5776, "", "");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message().find("no such file or directory"), std::string::npos) << path.error().message();
}

// The deployer's temporary files (the client configuration, the guide page) come from
// fs::make_temp_file in the folder TMPDIR names.
TEST(TempFiles, ReplacesTheStarOrAppends) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // The lambda reduces the temporary-file result to its path; ZT_TRY returns the error early if
  // creation fails.
  auto create_temp = [](std::string_view pattern) -> Result<std::string> {
    auto file = ZT_TRY(fs::make_temp_file(pattern));
    return file.path;
  };
  // A '*' in the pattern is replaced by a random part, a pattern without one gets the random part
  // appended, and "zentrill-*.txt" keeps its extension.
  auto a = create_temp("zentrill-ssh-*");
  auto b = create_temp("zentrill-ssh-*");
  auto c = create_temp("zentrill-askpass.sh");
  auto d = create_temp("zentrill-*.txt");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(fs::base_name(*a).starts_with("zentrill-ssh-"));
  EXPECT_TRUE(fs::base_name(*c).starts_with("zentrill-askpass.sh"));
  EXPECT_GT(fs::base_name(*c).size(), std::string("zentrill-askpass.sh").size());
  EXPECT_TRUE(fs::base_name(*d).starts_with("zentrill-") && fs::base_name(*d).ends_with(".txt"));
  // Every temporary file is created with mode 0600 whatever the pattern.
  for (const auto& p : {*a, *b, *c, *d}) EXPECT_EQ(file_mode(p), 0600) << p;
  // Exactly four entries show that each call made one file and nothing else.
  EXPECT_EQ(entries(tmp.path()).size(), 4u);
}

// extract_hook_files makes a 0700 folder under TMPDIR and writes install.js at its top and the two
// hooks in a 0755 hooks subfolder, each at 0644. The caller owns the folder and must remove it.
TEST(ExtractHookFiles, StagesTheThreeFilesWithTheirModes) {
  // The three arguments are the contents of the installer, the notify hook and the fetch hook,
  // checked byte for byte below.
  HookFolder hooks("// installer\n", "// notify\n", "// fetch\n");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // disk_files reads the hook files from this folder instead of the built-in copies.
  Deployer d(disk_files(hooks.path()));
  auto dir = d.extract_hook_files();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(fs::dir_name(*dir), tmp.path());
  EXPECT_TRUE(fs::base_name(*dir).starts_with("zentrill-deploy-"));
  EXPECT_EQ(file_mode(*dir), 0700);
  EXPECT_EQ(file_mode(*dir + "/hooks"), 0755);
  // Exactly these names, so nothing extra is staged.
  EXPECT_EQ(entries(*dir), (std::vector<std::string>{"hooks", "install.js"}));
  EXPECT_EQ(entries(*dir + "/hooks"), (std::vector<std::string>{"fetch-files.js", "notify-remote.js"}));
  for (auto [rel, content] : {std::pair{"install.js", "// installer\n"}, {"hooks/notify-remote.js", "// notify\n"},
                              {"hooks/fetch-files.js", "// fetch\n"}}) {
    EXPECT_EQ(*fs::read_file(*dir + "/" + rel), content);
    EXPECT_EQ(file_mode(*dir + "/" + rel), 0644) << rel;
  }
  ASSERT_TRUE(fs::remove_all(*dir));
}

TEST(ExtractHookFiles, MissingFileRemovesTheStagingFolder) {
  // For each of the three files in turn, a missing one must abort staging and leave no folder
  // behind.
  for (std::string missing : {"install.js", "hooks/notify-remote.js", "hooks/fetch-files.js"}) {
    HookFolder hooks("// installer\n");
    // The one-argument HookFolder still provides all three files, since each removal here must
    // succeed.
    ASSERT_TRUE(fs::remove_all(hooks.file(missing)));
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    Deployer d(disk_files(hooks.path()));
    auto dir = d.extract_hook_files();
    ASSERT_FALSE(dir) << missing;
    // The message nests context outward: staging step, then the open, then the cause, with the
    // missing name in both places.
    EXPECT_EQ(dir.error().message(), "read embedded " + missing + ": open " + missing + ": file does not exist");
    // The NotFound kind survives the wrapping, so callers can branch on it without matching text.
    EXPECT_TRUE(dir.error().is(ErrorKind::NotFound));
    // The partly filled staging folder is removed on failure.
    EXPECT_TRUE(entries(tmp.path()).empty()) << missing;
  }
}

// A default Deployer stages the built-in hook files. Each name in kHookFiles must be non-empty and
// identical to the copy embedded_files("remote-hook") returns.
TEST(ExtractHookFiles, BuiltInHooksAreThere) {
  auto files = embedded_files("remote-hook");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto dir = Deployer().extract_hook_files();
  ASSERT_TRUE(dir) << dir.error().message();
  for (std::string_view rel : kHookFiles) {
    auto staged = fs::read_file(*dir + "/" + std::string(rel));
    auto built_in = files->read(rel);
    ASSERT_TRUE(staged && built_in) << rel;
    EXPECT_FALSE(built_in->empty()) << rel;
    EXPECT_EQ(*staged, *built_in);
  }
  ASSERT_TRUE(fs::remove_all(*dir));
}

TEST(Deploy, UnknownTypeFailsBeforeAnyProgress) {
  // This installer would fail if it ever ran, so a failure with any other message would mean the
  // deployer got past the type check.
  HookFolder hooks("process.exit(9)\n");
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  Deployer d(disk_files(hooks.path()));
  // The type match is exact and case-sensitive: case variants, a leading blank and the empty
  // string are all rejected.
  for (std::string type : {"Local", "", "LOCAL", " local", "sftp", "SSH"}) {
    std::vector<std::string> lines;
    auto st = d.Deploy({.type = type, .port = 5775}, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_FALSE(st) << type;
    EXPECT_EQ(st.error().message(), "unknown deploy type: " + type);
    // The type is rejected before any progress line is sent and before any staging folder is made.
    EXPECT_TRUE(lines.empty()) << type;
    EXPECT_TRUE(entries(tmp.path()).empty()) << type;
  }
}

TEST(Deploy, NamesThatWouldBeReadAsOptionsFailBeforeAnyProgress) {
  // The hook folder does not exist, so the expected messages also show that names are checked
  // before any file is read.
  Deployer d(disk_files("/nonexistent"));
  struct Case {
    DeployTarget target;
    std::string want;
  };
  // A host or container name beginning with '-' is rejected, because ssh or docker would read it
  // as an option.
  std::vector<Case> cases = {
      {{.type = "ssh", .host = "-oProxyCommand=touch x"}, "invalid host: \"-oProxyCommand=touch x\""},
      {{.type = "docker-local", .containerName = "--privileged"}, "invalid container name: \"--privileged\""},
      {{.type = "docker-remote", .host = "-x", .containerName = "c"}, "invalid host: \"-x\""},
      {{.type = "docker-remote", .host = "h", .containerName = "-c"}, "invalid container name: \"-c\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    auto st = d.Deploy(c.target, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(lines.empty());
  }
}

// A step carries only its line; a failure prefixes "ERROR: " and sets isError and done; success
// has an empty line with done and success set. The keys always appear in this order.
TEST(DeployProgress, ThreeShapesAsJSON) {
  EXPECT_EQ(json::write(to_json(DeployProgress::step("Running installer..."))),
            R"({"line":"Running installer...","isError":false,"done":false,"success":false})");
  // wrap puts its context before the cause, giving "installer failed: exit status 1".
  EXPECT_EQ(json::write(to_json(DeployProgress::failed(wrap(Error("exit status 1"), "installer failed")))),
            R"({"line":"ERROR: installer failed: exit status 1","isError":true,"done":true,"success":false})");
  EXPECT_EQ(json::write(to_json(DeployProgress::succeeded())),
            R"({"line":"","isError":false,"done":true,"success":true})");
}

TEST(DeployTarget, ReadsThePagesJSON) {
  // "TYPE" and "containeruser" are still read, so key matching ignores case; a null becomes an
  // empty string, and the unknown key "extra" is ignored.
  auto v = json::parse(R"({"TYPE":"docker-remote","host":"me@box","containerName":"web","containeruser":null,
                          "distroName":"","port":5776,"authToken":"t","extra":1})");
  ASSERT_TRUE(v);
  auto t = read_deploy_target(*v);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->type, "docker-remote");
  EXPECT_EQ(t->host, "me@box");
  EXPECT_EQ(t->containerName, "web");
  EXPECT_EQ(t->containerUser, "");
  EXPECT_EQ(t->port, 5776);
  EXPECT_EQ(t->authToken, "t");
  // Writing back uses the canonical camelCase keys in a fixed order and drops the unknown key.
  EXPECT_EQ(json::write(to_json(*t)),
            R"({"type":"docker-remote","host":"me@box","containerName":"web","containerUser":"","distroName":"","port":5776,"authToken":"t"})");

  // A port outside 0..65535, a non-string type, and JSON that is not an object are all rejected.
  for (std::string bad : {R"({"port":70000})", R"({"port":-1})", R"({"type":5})", R"([])", R"("local")"}) {
    auto b = json::parse(bad);
    ASSERT_TRUE(b);
    EXPECT_FALSE(read_deploy_target(*b)) << bad;
  }
}

}  // namespace
}  // namespace zt::deploy
