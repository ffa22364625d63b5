// `ferrowctl config check FILE`: decodes a configuration file exactly as the provider decodes the
// bytes it is started with, and shows the result with the password masked.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "commands.hpp"
#include "model/config.hpp"

namespace ferrow::ctl {

namespace {

// Why a configuration is not complete, in the words the tool prints.
std::string incompleteReason(const FerrowConfig& config) {
    std::vector<std::string> reasons;
    FerrowConfig withPort = config;
    withPort.port = 1;
    if (!withPort.isComplete()) {
        reasons.emplace_back("empty host");
    }
    if (config.port < 1 || config.port > 65535) {
        reasons.emplace_back("port out of 1-65535");
    }
    std::string text;
    for (const std::string& reason : reasons) {
        text += (text.empty() ? "" : ", ") + reason;
    }
    return text;
}

}  // namespace

int configCheck(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::cerr << "usage: ferrowctl config check FILE\n";
        return 2;
    }
    const std::string& path = args[0];
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        std::cerr << "cannot read " << path << ": " << std::strerror(EISDIR) << "\n";
        return 1;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    if (file.bad()) {
        std::cerr << "cannot read " << path << "\n";
        return 1;
    }

    auto decoded = decodeConfig(contents.str());
    if (!decoded.ok()) {
        std::cerr << "invalid configuration: " << decoded.error().text() << "\n";
        return 1;
    }
    FerrowConfig config = std::move(decoded).value();
    const bool complete = config.isComplete();
    const std::string reason = complete ? std::string() : incompleteReason(config);
    // The password is a secret: show only whether one is set.
    if (!config.password.empty()) {
        config.password = "********";
    }
    std::cout << encodePrettyJSON(config) << "\n";
    std::cout << "complete: " << (complete ? "yes" : "no (" + reason + ")") << "\n";
    return 0;
}

}  // namespace ferrow::ctl
