// Zentrill: command line, wiring, headless run.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/cli.h"
#include "app/graphical.h"
#include "app/run.h"

int main(int argc, char** argv) {
  auto opts = zt::app::ParseFlags(argc, argv);
  if (!opts) return opts.error();  // usage already printed; 0 for -h, 2 for errors
  return zt::app::Run(*opts, &zt::app::RunGraphical);
}
