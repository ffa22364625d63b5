/*
 * Checks the log message texts, the shared system logger's stderr output line by line, and that
 * the system clock follows the wall clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/log_messages.hpp"
#include "platform/real/system_clock.hpp"
#include "platform/real/system_logger.hpp"

namespace ferrow::platform {
namespace {

TEST(LogMessagesTest, TextsAsLogged) {
    EXPECT_EQ(relayFailureMessage("com.example.app", "Proxy refused the request"),
              "com.example.app: Proxy refused the request");
    EXPECT_EQ(udpSupportMessage(true), "Proxy carries UDP: true");
    EXPECT_EQ(udpSupportMessage(false), "Proxy carries UDP: false");
}

TEST(SystemLoggerTest, WritesOneLabelledLinePerMessage) {
    // Both calls return the same object, so the logger is a single shared instance.
    EXPECT_EQ(&sharedLogger(), &sharedLogger());
    ::testing::internal::CaptureStderr();
    // Format directives in a message are plain text.
    sharedLogger().log(LogLevel::error, "key: 100% %s %n");
    sharedLogger().log(LogLevel::info, udpSupportMessage(true));
    // Each message becomes one line with the same prefix and its level name, and the percent
    // directives come through unchanged.
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(written,
              "io.ferrow.extension[relay] error: key: 100% %s %n\n"
              "io.ferrow.extension[relay] info: Proxy carries UDP: true\n");
}

TEST(SystemClockTest, FollowsTheWallClock) {
    const auto before = std::chrono::system_clock::now();
    const auto now = SystemClock().now();
    // The reading must fall between two wall-clock readings taken around it.
    EXPECT_GE(now, before);
    EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace ferrow::platform
