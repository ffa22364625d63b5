#pragma once

#include <string>
#include <vector>

namespace ferrow::ctl {

// Each command takes its arguments (after the command words) and returns the exit status.
int configCheck(const std::vector<std::string>& args);
int proxyCheck(const std::vector<std::string>& args);

}  // namespace ferrow::ctl
