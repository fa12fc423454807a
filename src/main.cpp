// Zentrill: the commands (deploy, status, history, forward, help), else the flags and the run.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/activity_cli.h"
#include "app/cli.h"
#include "app/graphical.h"
#include "app/deploy_cli.h"
#include "app/forward_cli.h"
#include "app/run.h"

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  if (command == "deploy") return zt::app::run_deploy(rest);
  if (command == "status") return zt::app::run_status(rest);
  if (command == "history") return zt::app::run_history(rest);
  if (command == "forward") return zt::app::run_forward(rest);
  if (command == "help") return zt::app::run_help(rest);
  auto opts = zt::app::parse_flags(argc, argv);
  if (!opts) return opts.error();  // usage already printed; 0 for -h, 2 for errors
  return zt::app::run(*opts, &zt::app::run_graphical);
}
