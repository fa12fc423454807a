#pragma once
// `zentrill forward test [NAME]`: a test message to one forwarding target (by name) or to all of
// them, straight from the configuration file, with each target's answer printed. Needs no running
// program, so a target can be checked before the program starts.
#include <cstdio>
#include <string>
#include <vector>

namespace zt::app {

// `args` are the words after "forward". Answers 0 when every target answered 2xx, 1 when one did
// not (or none is set up, or NAME matched none), 2 on a usage error (0 for -h).
int run_forward(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);
std::string forward_usage_text();

}  // namespace zt::app
