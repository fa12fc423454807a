#pragma once
#include "app/cli.h"

namespace zt::app {

// Runs the program after the command line: version, log, store, services, then the headless
// wait (or, later, the graphical run). Answers the exit status.
int Run(const Options& opts);

}  // namespace zt::app
