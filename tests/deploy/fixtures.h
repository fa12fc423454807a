#pragma once
// Small hook folders for the deployer tests: node scripts that record what they were given.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/embedded.h"
#include "common/fs.h"
#include "common/json.h"
#include "support/temp_dir.h"

namespace zt::testing {

// A stand-in for notify-remote.js: appends its arguments, input and address/port variables as one
// JSON line to ~/notify-record.jsonl.
inline constexpr const char* kRecordingHook = R"js(#!/usr/bin/env node
const fs = require('fs'), path = require('path'), os = require('os');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', d => { input += d; });
process.stdin.on('end', () => {
  fs.appendFileSync(path.join(os.homedir(), 'notify-record.jsonl'), JSON.stringify({
    args: process.argv.slice(2), input,
    address: process.env.ZENTRILL_ADDRESS ?? null, port: process.env.ZENTRILL_PORT ?? null,
  }) + '\n');
});
)js";

// An installer that records its environment and staging folder to ~/installer-record.json,
// copies the hook beside it into ~/.claude/hooks and says so.
inline constexpr const char* kRecordingInstaller = R"js(
const fs = require('fs'), path = require('path'), os = require('os');
const st = fs.statSync(__dirname);
fs.writeFileSync(path.join(os.homedir(), 'installer-record.json'), JSON.stringify({
  dir: __dirname, dirMode: st.mode & 0o777, args: process.argv.slice(2),
  port: process.env.ZENTRILL_PORT ?? null, noHint: process.env.ZENTRILL_NO_TUNNEL_HINT ?? null,
}));
const hooks = path.join(os.homedir(), '.claude', 'hooks');
fs.mkdirSync(hooks, { recursive: true });
const dest = path.join(hooks, 'notify-remote.js');
fs.copyFileSync(path.join(__dirname, 'hooks', 'notify-remote.js'), dest);
fs.chmodSync(dest, 0o755);
console.log('copied hook\n  to ' + dest);
)js";

// A hook folder on disk with the three deployed files.
class HookFolder {
 public:
  explicit HookFolder(const std::string& install_js, const std::string& notify_js = kRecordingHook,
                      const std::string& fetch_js = "// fetch\n") {
    (void)fs::make_dirs(dir_.file("hooks"), 0755);
    (void)fs::write_file(dir_.file("install.js"), install_js, 0644);
    (void)fs::write_file(dir_.file("hooks/notify-remote.js"), notify_js, 0644);
    (void)fs::write_file(dir_.file("hooks/fetch-files.js"), fetch_js, 0644);
  }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& rel) const { return dir_.file(rel); }

 private:
  TempDir dir_;
};

// PATH with a folder of stand-ins first.
inline std::string path_with(const std::string& dir) {
  const char* p = std::getenv("PATH");
  return dir + ":" + (p ? p : "/usr/bin:/bin");
}

inline int file_mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Entries of a folder (none when it is missing).
inline std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  auto files = disk_files(dir);
  if (auto names = files->list("."); names) out = *names;
  return out;
}

// The JSON lines the recording hook wrote.
inline std::vector<json::Value> notify_records(const std::string& home) {
  std::vector<json::Value> out;
  auto text = fs::read_file(home + "/notify-record.jsonl");
  if (!text) return out;
  size_t i = 0;
  while (i < text->size()) {
    size_t j = text->find('\n', i);
    if (j == std::string::npos) j = text->size();
    if (j > i) {
      if (auto v = json::parse(std::string_view(*text).substr(i, j - i)); v) out.push_back(*v);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace zt::testing
