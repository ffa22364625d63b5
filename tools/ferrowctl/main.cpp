/*
 * Dispatches the command line: the first two words choose config check or proxy check, which gets
 * the remaining words, and anything else prints usage.
 */
#include <iostream>
#include <string>
#include <vector>

#include "commands.hpp"

namespace {

int usage() {
    std::cerr << "usage: ferrowctl config check FILE\n"
                 "       ferrowctl proxy check CONFIG.json [--udp] [--target HOST:PORT]\n";
    // Status 2 marks a usage error, as in each command's own usage reply.
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Skips the program name, so args[0] is the first command word.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "config" && args[1] == "check") {
        return ferrow::ctl::configCheck({args.begin() + 2, args.end()});
    }
    if (args.size() >= 2 && args[0] == "proxy" && args[1] == "check") {
        return ferrow::ctl::proxyCheck({args.begin() + 2, args.end()});
    }
    return usage();
}
