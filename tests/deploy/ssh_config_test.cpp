// The RemoteForward lines in the user's SSH client configuration: which block is the alias's,
// where the lines go, and how the file is replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "common/run.h"
#include "deploy/deployer.h"
#include "deploy/fixtures.h"
#include "deploy/ssh.h"

namespace zt::deploy {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Tests the text editing that puts RemoteForward lines into an SSH client configuration, and the
// routine that reads, edits and writes that file under HOME. add_tunnel_lines is checked against a
// table of before and after texts, find_host_block against byte offsets, and host_alias against
// user@host forms. configure_ssh_tunnel then runs against a temporary HOME to check the files it
// creates, their modes, its progress texts, writes through a symlink, and what it leaves on
// failure. The last test checks the askpass script and the environment an Operation gives the
// commands it runs.
const std::string kRF = "RemoteForward 5775 127.0.0.1:5775";

// Each case is a configuration before the edit and the text expected after it, or nullopt when
// every wanted line is already in the alias's block; wanted defaults to the single loopback
// forward kRF.
TEST(AddTunnelLines, TrickyConfigurations) {
  struct Case {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // nullopt: nothing to add
    std::vector<std::string> wanted = {kRF};
  };
  // Four spaces is the indentation the expected texts give an appended "Host h" block and an empty
  // block; inside a block with options, the expectations copy that block's own indentation (two
  // spaces, a tab).
  const std::string rf = "    " + kRF + "\n";
  // The table pins down the rules: an appended block is set off by one blank line, and the forward
  // goes after the alias block's last line that is not blank (a comment counts), so trailing blank
  // lines stay in front of the next header; a Host line with several patterns or another letter
  // case is not the alias's block; only the first block counts when the alias appears twice apart.
  std::vector<Case> cases = {
      {"no file", "", "Host h\n" + rf},
      {"no trailing line break, no block", "Host a\n    HostName x", "Host a\n    HostName x\n\nHost h\n" + rf},
      {"one trailing line break", "Host a\n  X y\n", "Host a\n  X y\n\nHost h\n" + rf},
      {"blank line at the end already", "Host a\n  X y\n\n", "Host a\n  X y\n\nHost h\n" + rf},
      {"block then another after a blank line", "Host h\n    HostName x\n\nHost b\n    Port 2\n",
       "Host h\n    HostName x\n" + rf + "\nHost b\n    Port 2\n"},
      {"block at the end without a line break", "Host a\nHost h\n  HostName x",
       "Host a\nHost h\n  HostName x\n  " + kRF + "\n"},
      {"commented-out line counts as present", "Host h\n  # " + kRF + "\n", std::nullopt},
      {"line present", "Host h\n    " + kRF + "\nHost b\n", std::nullopt},
      {"line only in another block", "Host b\n    " + kRF + "\n",
       "Host b\n    " + kRF + "\n\nHost h\n" + rf},
      {"several patterns name no single alias", "Host h other\n  HostName x\n",
       "Host h other\n  HostName x\n\nHost h\n" + rf},
      {"Hostname lines are options", "host h\n  Hostname foo\n  Port 22\nHost b\n",
       "host h\n  Hostname foo\n  Port 22\n  " + kRF + "\nHost b\n"},
      // ssh reads a keyword up to a blank or "=", in any case; every form of Host and Match counts.
      {"Host=alias names the alias", "Host=h\n  HostName x\n", "Host=h\n  HostName x\n  " + kRF + "\n"},
      {"Host = alias names the alias", "Host = h\n  HostName x\n", "Host = h\n  HostName x\n  " + kRF + "\n"},
      {"Host and a tab names the alias", "Host\th\n  HostName x\n", "Host\th\n  HostName x\n  " + kRF + "\n"},
      {"HOST in capitals names the alias", "HOST h\n  HostName x\n", "HOST h\n  HostName x\n  " + kRF + "\n"},
      {"Match ends the block", "Host h\n  User u\nMatch host other\n  User v\n",
       "Host h\n  User u\n  " + kRF + "\nMatch host other\n  User v\n"},
      {"match all in lower case ends the block", "Host h\n  User u\n\nmatch all\n  ForwardAgent no\n",
       "Host h\n  User u\n  " + kRF + "\n\nmatch all\n  ForwardAgent no\n"},
      {"Match=exec ends the block", "Host h\n  User u\nMatch=exec true\n", "Host h\n  User u\n  " + kRF + "\nMatch=exec true\n"},
      {"Host= with another name ends the block", "Host h\n  User u\nHost=b\n  User v\n",
       "Host h\n  User u\n  " + kRF + "\nHost=b\n  User v\n"},
      {"Match never starts the alias's block", "Match host h\n  User u\n", "Match host h\n  User u\n\nHost h\n" + rf},
      {"MatchX and Hostx are no keywords", "Host h\n  MatchX 1\n  Hostx 2\n", "Host h\n  MatchX 1\n  Hostx 2\n  " + kRF + "\n"},
      {"tab indentation is kept", "Host h\n\tHostName x\n", "Host h\n\tHostName x\n\t" + kRF + "\n"},
      {"comments and blank lines in the block", "Host h\n\n  # mine\n  User u\n\n# next\nHost b\n",
       "Host h\n\n  # mine\n  User u\n\n# next\n  " + kRF + "\nHost b\n"},
      {"alias twice in a row: the later line", "Host h\n  A 1\nHost h\n  B 2\n",
       "Host h\n  A 1\nHost h\n  B 2\n  " + kRF + "\n"},
      {"alias twice apart: the first block", "Host h\n  A 1\nHost b\n  B 2\nHost h\n  C 3\n",
       "Host h\n  A 1\n  " + kRF + "\nHost b\n  B 2\nHost h\n  C 3\n"},
      {"alias in another case is another alias", "Host H\n  A 1\n", "Host H\n  A 1\n\nHost h\n" + rf},
      {"CRLF lines", "Host h\r\n    HostName x\r\n\r\nHost b\r\n",
       "Host h\r\n    HostName x\r\n\r\n" + rf + "Host b\r\n"},
      {"empty block", "Host h\n\nHost b\n", "Host h\n\n" + rf + "Host b\n"},
      {"gateway line: only the missing one", "Host h\n  " + kRF + "\n",
       "Host h\n  " + kRF + "\n  RemoteForward 172.17.0.1:5775 127.0.0.1:5775\n",
       {kRF, "RemoteForward 172.17.0.1:5775 127.0.0.1:5775"}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message, since every case runs in this one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_tunnel_lines(c.before, "h", c.wanted), c.after);
  }
}

// find_host_block returns the block body after the header line as text plus byte offsets [start,
// end), with -1 offsets and empty text when the alias has no block.
TEST(FindHostBlock, OffsetsInBytes) {
  std::string text = "Host a\n  X 1\nHost h\n  Y 2\n\nHost c\n";
  auto b = find_host_block("h", text);
  EXPECT_EQ(b.text, "  Y 2\n\n");
  // "Host a\n" is 7 bytes and "  X 1\n" 6, so "Host h\n" ends at 7+6+7 = 20, where the body
  // starts.
  EXPECT_EQ(b.start, 20);
  EXPECT_EQ(b.end, 27);
  EXPECT_EQ(text.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start)), b.text);
  // A header on the last line with nothing after it gives an empty body at the very end of the
  // text.
  auto last = find_host_block("c", text);
  EXPECT_EQ(last.text, "");
  EXPECT_EQ(last.start, static_cast<long>(text.size()));
  EXPECT_EQ(last.end, static_cast<long>(text.size()));
  auto none = find_host_block("zz", text);
  EXPECT_EQ(none.start, -1);
  EXPECT_EQ(none.end, -1);
  EXPECT_EQ(none.text, "");
}

TEST(HostAlias, AfterTheLastAt) {
  // Only the part after the last "@" names the block, so "a@b@box" gives "box".
  EXPECT_EQ(host_alias("me@box"), "box");
  EXPECT_EQ(host_alias("a@b@box"), "box");
  EXPECT_EQ(host_alias("box"), "box");
}

// Collects progress texts; the function returned by fn captures this, so the Lines object must
// outlive every call made through it.
struct Lines {
  std::vector<std::string> v;
  ProgressFn fn() {
    return [this](const std::string& l) { v.push_back(l); };
  }
};

// Points HOME at a temporary folder for each test; home_ is declared first so the folder exists
// when HOME is set, and HOME is restored before the folder goes away.
class ConfigureSSHTunnel : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  std::string config() const { return home_.file(".ssh/config"); }
};

// With a gateway address the tool adds two forwards, the loopback one and one bound to that
// address, each reported with an "  Added: " line.
TEST_F(ConfigureSSHTunnel, CreatesFolderAndFile) {
  Lines p;
  ASSERT_TRUE(configure_ssh_tunnel("me@box", 6000, "10.0.0.1", p.fn()));
  EXPECT_EQ(*fs::read_file(config()),
            "Host box\n    RemoteForward 6000 127.0.0.1:6000\n    RemoteForward 10.0.0.1:6000 127.0.0.1:6000\n");
  EXPECT_EQ(testing::file_mode(home_.file(".ssh")), 0700);
  EXPECT_EQ(testing::file_mode(config()), 0644);
  EXPECT_EQ(p.v, (std::vector<std::string>{"  Added: RemoteForward 6000 127.0.0.1:6000",
                                           "  Added: RemoteForward 10.0.0.1:6000 127.0.0.1:6000"}));
  p.v.clear();
  // "box" is the same alias as "me@box", and with no gateway only the loopback forward is wanted;
  // it is present, so the tool reports that instead of editing.
  ASSERT_TRUE(configure_ssh_tunnel("box", 6000, "", p.fn()));
  EXPECT_EQ(p.v, std::vector<std::string>{"SSH tunnel already configured for box"});
}

// The configuration is a symlink to a 0600 file elsewhere; the edit must go through the link to
// its target, keep the target's mode and owner, and leave nothing else in the target's folder.
TEST_F(ConfigureSSHTunnel, KeepsModeOwnerAndLinks) {
  ASSERT_TRUE(fs::make_dirs(home_.file(".ssh"), 0700));
  // The real file lives elsewhere (a dotfiles folder) and is owned by somebody else.
  TempDir dotfiles;
  std::string real = dotfiles.file("ssh_config");
  ASSERT_TRUE(fs::write_file(real, "Host box\n  User u\n", 0600));
  ASSERT_EQ(::symlink(real.c_str(), config().c_str()), 0);
  // Changing a file's owner needs root, so the owner check only runs then; uid 65534 just stands
  // apart from the user running the test.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
  }

  Lines p;
  ASSERT_TRUE(configure_ssh_tunnel("box", 5775, "", p.fn()));
  EXPECT_EQ(p.v, std::vector<std::string>{"  Added: " + kRF});
  struct stat st{};
  ASSERT_EQ(::lstat(config().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_EQ(*fs::read_file(real), "Host box\n  User u\n  " + kRF + "\n");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(testing::entries(dotfiles.path()), std::vector<std::string>{"ssh_config"}) << "temporary file left";
}

TEST_F(ConfigureSSHTunnel, FailuresLeaveTheFileAlone) {
  ASSERT_TRUE(fs::make_dirs(home_.file(".ssh"), 0700));
  {
    // Only a missing file is an empty one; one that cannot be read is not replaced by one block.
    SCOPED_TRACE("config that cannot be read (a folder)");
    // A folder where the file should be makes the read fail; the tool must return the error,
    // report no progress and create nothing.
    ASSERT_TRUE(fs::make_dirs(config(), 0700));
    Lines p;
    auto st = configure_ssh_tunnel("box", 5775, "", p.fn());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "SSH config: read " + config() + ": is a directory");
    EXPECT_TRUE(p.v.empty());
    EXPECT_TRUE(fs::is_dir(config()));
    EXPECT_EQ(testing::entries(home_.file(".ssh")), std::vector<std::string>{"config"});
    ASSERT_TRUE(fs::remove_all(config()));
  }
  {
    SCOPED_TRACE("an alias that would change the meaning of the Host line");
    ASSERT_TRUE(fs::write_file(config(), "Host a\n", 0600));
    Lines p;
    // An alias holding a line break and an option is not fatal: configure_ssh_tunnel still
    // succeeds, reports one WARNING line and leaves the file as it was.
    ASSERT_TRUE(configure_ssh_tunnel("me@evil\n  ProxyCommand touch /tmp/x", 5775, "", p.fn()));
    ASSERT_EQ(p.v.size(), 1u);
    EXPECT_EQ(p.v[0].rfind("WARNING: could not update SSH config: ", 0), 0u) << p.v[0];
    EXPECT_EQ(*fs::read_file(config()), "Host a\n");
  }
}

}  // namespace
}  // namespace zt::deploy

namespace zt::deploy {
namespace {

// install_askpass creates a private folder (0700) named zentrill-askpass-* under TMPDIR holding
// the dialog script (0755); op.run then gives commands SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force and
// a DISPLAY.
TEST(Askpass, PrivateFolderAndTheUsersDisplay) {
  TempDir tmp, bin;
  ScopedEnv tmp_env("TMPDIR", tmp.path().c_str());
  Operation op;
  ASSERT_TRUE(install_askpass(op));
  ASSERT_TRUE(op.askpass_path.starts_with(tmp.path() + "/zentrill-askpass-")) << op.askpass_path;
  EXPECT_TRUE(op.askpass_path.ends_with("/zentrill-askpass.sh"));
  EXPECT_EQ(testing::file_mode(fs::dir_name(op.askpass_path)), 0700);
  EXPECT_EQ(testing::file_mode(op.askpass_path), 0755);
  EXPECT_EQ(*fs::read_file(op.askpass_path),
            "#!/bin/bash\nif command -v zenity >/dev/null 2>&1; then\n"
            "    zenity --entry --hide-text --title=\"Zentrill\" --text=\"$1\"\n"
            "elif command -v kdialog >/dev/null 2>&1; then\n    kdialog --password \"$1\" --title \"Zentrill\"\n"
            "else\n    exit 1\nfi\n");

  {
    ScopedEnv display("DISPLAY", ":7");
    auto env = op.run("env", {});
    ASSERT_TRUE(env);
    // Wrapping the env output in line breaks lets each variable be matched as a whole line, the
    // first and last included.
    std::string lines = "\n" + *env + "\n";
    EXPECT_NE(lines.find("\nSSH_ASKPASS=" + op.askpass_path + "\n"), std::string::npos);
    EXPECT_NE(lines.find("\nSSH_ASKPASS_REQUIRE=force\n"), std::string::npos);
    EXPECT_NE(lines.find("\nDISPLAY=:7\n"), std::string::npos) << "the user's own display";
  }
  {
    // With DISPLAY unset, the environment given to commands falls back to ":0".
    ScopedEnv display("DISPLAY", nullptr);
    auto env = op.run("env", {});
    ASSERT_TRUE(env);
    EXPECT_NE(("\n" + *env + "\n").find("\nDISPLAY=:0\n"), std::string::npos);
  }
  // The script asks with zenity when there is one, and fails without a dialog program.
  ASSERT_TRUE(fs::write_file(bin.file("zenity"), "#!/bin/sh\necho \"secret for: $*\"\n", 0755));
  {
    // The fake zenity comes first on PATH, so the script uses it and its output shows the
    // arguments it was given.
    ScopedEnv path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
    EXPECT_EQ(run_program(op.askpass_path, {"Password:"}).value_or("?"),
              "secret for: --entry --hide-text --title=Zentrill --text=Password:");
  }
  ASSERT_EQ(::unlink(bin.file("zenity").c_str()), 0);
  {
    ScopedEnv path("PATH", (bin.path() + ":/bin").c_str());
    // The failure is only checked when neither dialog program can be found on this machine.
    if (look_path("kdialog").empty() && look_path("zenity").empty()) {
      EXPECT_FALSE(run_program(op.askpass_path, {"x"}));
    }
  }
  // Removal clears askpass_path and deletes the whole private folder, leaving TMPDIR empty.
  remove_askpass(op);
  EXPECT_TRUE(op.askpass_path.empty());
  EXPECT_TRUE(testing::entries(tmp.path()).empty());

  // On a terminal: no script, and ssh gets no askpass.
  Operation term;
  // With the terminal prompt no script is made and force is not set, so ssh asks on the terminal.
  term.prompt = PasswordPrompt::Terminal;
  ASSERT_TRUE(install_askpass(term));
  EXPECT_TRUE(term.askpass_path.empty());
  EXPECT_TRUE(testing::entries(tmp.path()).empty());
  auto env = term.run("env", {});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->find("SSH_ASKPASS_REQUIRE=force"), std::string::npos);
}

}  // namespace
}  // namespace zt::deploy
