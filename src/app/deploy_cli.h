#pragma once
// `zentrill deploy ...`: install the hooks on a target from the command line, for people who run
// the program headless or over SSH and have no settings window.
#include <cstdio>
#include <string>
#include <vector>

namespace zt::app {

// `args` are the words after "deploy". Prints each progress line as it comes and ends with
// "Deployment succeeded" or the error line. Answers the exit status: 0 success, 1 failure,
// 2 usage error (0 for -h).
int run_deploy(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);
std::string deploy_usage_text();

}  // namespace zt::app
