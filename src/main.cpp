// Zentrill: command line, wiring, headless run.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/graphical.h"
#include "app/deploy_cli.h"
#include "app/run.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "deploy")
    return zt::app::run_deploy(std::vector<std::string>(argv + 2, argv + argc));
  auto opts = zt::app::parse_flags(argc, argv);
  if (!opts) return opts.error();  // usage already printed; 0 for -h, 2 for errors
  return zt::app::run(*opts, &zt::app::run_graphical);
}
