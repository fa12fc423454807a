#pragma once
// The real executable, headless, on a free loopback port with a scratch configuration, for the
// alert suites that talk to it as a hook does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/run.h"
#include "config/config.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace zt::testing {

inline const std::string kExe = std::string(ZT_BINARY_DIR) + "/zentrill";

struct Program {
  TempDir home;
  int port = free_port();
  std::unique_ptr<Child> child;

  // `change` edits the first-start configuration before the program reads it.
  void start(std::vector<std::string> env, const std::function<void(config::AppConfig&)>& change = nullptr) {
    std::string cfg = home.file("config.json");
    auto c = config::default_config();
    if (change) change(c);
    ASSERT_TRUE(config::write_config_file(cfg, c));
    env.push_back("XDG_CONFIG_HOME=" + home.file("xdg"));
    child = std::make_unique<Child>(
        kExe, std::vector<std::string>{"-no-tray", "-debug", "-port", std::to_string(port), "-config", cfg}, env,
        home.file("out.txt"));
    ASSERT_TRUE(child->wait_output("Running in headless mode", std::chrono::seconds(10))) << child->output();
  }
  std::string post(const std::string& body) {
    auto r = run_cmd(Command{"curl", {"-s", "-m", "10", "-X", "POST", "-H", "Content-Type: application/json", "-d", body,
                                      "http://127.0.0.1:" + std::to_string(port) + "/notify"}});
    return r ? *r : "curl: " + r.error().message();
  }
  config::AppConfig saved() {
    auto bytes = fs::read_file(home.file("config.json"));
    auto v = nlohmann::json::parse(bytes.value_or(""), nullptr, false);
    auto c = config::read_app_config(v);
    return c ? *c : config::AppConfig{};
  }
  int stop() {
    child->signal(SIGTERM);
    return child->wait_for(std::chrono::seconds(10));
  }
};

}  // namespace zt::testing
