/*
 * Sends each message to syslog and, as one prefixed line, to stderr. The constructor opens the
 * syslog connection, the destructor closes it, and sharedLogger keeps a single function-local
 * instance.
 */
#include "platform/real/system_logger.hpp"

#include <syslog.h>

#include <cstdio>

namespace ferrow::platform {

namespace {

// Every level other than error is labelled info.
const char* levelText(LogLevel level) { return level == LogLevel::error ? "error" : "info"; }

}  // namespace

SystemLogger::SystemLogger() { openlog(subsystem, LOG_PID, LOG_USER); }

SystemLogger::~SystemLogger() { closelog(); }

std::string SystemLogger::lineFor(LogLevel level, const std::string& message) {
    return std::string(subsystem) + "[" + category + "] " + levelText(level) + ": " + message;
}

void SystemLogger::log(LogLevel level, const std::string& message) {
    const std::string line = lineFor(level, message) + "\n";
    // Held so that concurrent calls don't interleave their syslog and stderr output.
    std::lock_guard lock(mutex_);
    // The message is always an argument, never the format: it may contain '%'.
    syslog(level == LogLevel::error ? LOG_ERR : LOG_INFO, "%s", message.c_str());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

Logger& sharedLogger() {
    static SystemLogger logger;
    return logger;
}

}  // namespace ferrow::platform
