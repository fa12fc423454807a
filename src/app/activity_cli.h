#pragma once
// `zentrill status` and `zentrill history`: the running program's activity record, asked for over
// its own server on 127.0.0.1 (port and access token from the configuration file it uses).
//
// The endpoints answer only loopback callers that hold a secret: the access token when one is
// set, else a secret of the running program's own, which it writes to a file only its user can
// read (local_secret_path) and these commands read.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "activity/store.h"
#include "common/error.h"
#include "common/json.h"

namespace zt::server {
class Router;
}

namespace zt::app {

inline constexpr std::string_view kStatusPath = "/activity/status";
inline constexpr std::string_view kHistoryPath = "/activity/history";

// The run's secret file for the configuration file `config_path`: in $XDG_RUNTIME_DIR/zentrill/
// (`runtime` true) or the state folder (`runtime` false, for a session without a runtime folder).
std::string local_secret_path(const std::string& config_path, bool runtime);
// A fresh secret, written (0600, its folder 0700) where local_secret_path says, the runtime folder
// first; answers the secret and the file it went to.
struct LocalSecret {
  std::string secret;
  std::string path;
};
Result<LocalSecret> write_local_secret(const std::string& config_path);
// The secret the running program wrote for `config_path`; empty when there is none.
std::string read_local_secret(const std::string& config_path);

// GET kStatusPath: {"waiting":[events]}; GET kHistoryPath?n=&project=&event=&before=:
// {"events":[...],"hasMore":bool}, newest first. 503 while the record is off.
void add_activity_endpoints(server::Router& router, activity::Store& store);

// `args` are the words after the command's name. Answers the exit status: 0 done, 1 the program
// could not be asked or refused, 2 a usage error (0 for -h).
int run_status(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);
int run_history(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);
std::string status_usage_text();
std::string history_usage_text();

// What `status` shows of a waiting project's event: "asks a question".
std::string waiting_phrase(std::string_view event);
// "just now", "3 min ago", "2 h ago", "4 d ago".
std::string ago_text(int64_t now_ms, int64_t then_ms);
// "api-server — asks a question · 3 min ago".
std::string status_line(const activity::Event& e, int64_t now_ms);
// The object a status bar's custom module reads: {"text","tooltip","class","waiting"}.
json::Ordered status_json(const std::vector<activity::Event>& waiting, int64_t now_ms);
// "2026-12-17 08:30:12  api-server  stop  Done (muted)", local time, the message on one line.
std::string history_line(const activity::Event& e);

}  // namespace zt::app
