/*
 * Runs the `forward test` command. It reads its words by hand, loads the configuration file, sends
 * a test message to each matching forwarding target with a ten-second limit and prints one line
 * per target. A usage error prints its line and the usage text to `err` and answers 2. A
 * configuration that cannot be read, no targets, a NAME that matches nothing or any target not
 * judged delivered answers 1. Help answers 0.
 */
#include "app/forward_cli.h"

#include <chrono>
#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "config/config.h"
#include "forward/forwarder.h"

namespace zt::app {

namespace {

// This is passed to every `send_test` call, so a target that never answers costs at most this
// long.
constexpr std::chrono::seconds kTestTimeLimit{10};

// Each step's error is wrapped: a read failure gets "reading config", while parse and field errors
// also name the path.
Result<config::AppConfig> read_config_file(const std::string& path) {
  auto bytes = ZT_TRY_WRAP(fs::read_file(path), "reading config");
  auto v = ZT_TRY_WRAP(json::parse(bytes), "reading config " + path);
  return ZT_TRY_WRAP(config::read_app_config(v), "reading config " + path);
}

}  // namespace

std::string forward_usage_text() {
  return "Usage: zentrill forward test [-config FILE] [NAME]\n"
         "  Sends a test message to the forwarding target NAME, or to every target, and prints each answer.\n"
         "  -config FILE    configuration file (default ~/.config/zentrill/config.json)\n";
}

int run_forward(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto usage_error = [&](const std::string& line) {
    fmt::print(err, "{}\n{}", line, forward_usage_text());
    return 2;
  };
  // The command must be the first word; help is recognized here or anywhere after "test".
  if (args.empty()) return usage_error("forward: a command is needed (test)");
  if (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    fmt::print(out, "{}", forward_usage_text());
    return 0;
  }
  if (args[0] != "test") return usage_error(fmt::format("forward: unknown command {}", quote(args[0])));
  std::string config_path;
  std::string name;
  bool have_name = false;
  // Flags and NAME may come in any order, but the first bad word returns before later ones are
  // looked at, help included.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "-help" || a == "--help") {
      fmt::print(out, "{}", forward_usage_text());
      return 0;
    }
    if (a == "-config" || a == "--config") {
      if (i + 1 >= args.size()) return usage_error("flag needs an argument: -config");
      config_path = args[++i];
    } else if (a.starts_with("-config=") || a.starts_with("--config=")) {
      config_path = a.substr(a.find('=') + 1);
    } else if (a.size() > 1 && a[0] == '-') {
      return usage_error(fmt::format("flag provided but not defined: {}", a));
    } else if (have_name) {
      return usage_error(fmt::format("unexpected argument: {}", a));
    } else {
      name = a;
      have_name = true;
    }
  }
  if (config_path.empty()) config_path = fs::join(fs::config_dir(), "config.json");
  auto cfg = read_config_file(config_path);
  if (!cfg) {
    fmt::print(err, "{}\n", cfg.error().message());
    return 1;
  }
  const auto& targets = cfg->forwarding.targets;
  if (targets.empty()) {
    fmt::print(err, "No forwarding targets are set up in {}.\n", config_path);
    return 1;
  }
  int sent = 0;
  bool all_ok = true;
  // Targets are tried in configuration order, switched-off ones too, which the output marks.
  for (const auto& t : targets) {
    if (have_name && t.name != name) continue;
    ++sent;
    auto answer = forward::send_test(t, kTestTimeLimit);
    // A target counts as ok only when an answer came back and was judged delivered; one failure
    // makes the exit status 1, but the other targets are still tried.
    bool ok = answer && forward::judge(answer->status) == forward::Verdict::Delivered;
    all_ok = all_ok && ok;
    // The target's name and host only: its address may hold a key.
    fmt::print(out, "{}{}: {}\n", forward::describe(t), t.enabled ? "" : " (switched off)", forward::outcome_text(answer));
  }
  // This can happen only with a NAME, since without one every target of the non-empty list is
  // sent.
  if (sent == 0) {
    fmt::print(err, "No forwarding target is named {}.\n", quote(name));
    return 1;
  }
  return all_ok ? 0 : 1;
}

}  // namespace zt::app
