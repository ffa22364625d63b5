/*
 * Checks the sentence shown for each Failure kind and for every SOCKS5 reply code. It also checks
 * that an Error built from a Failure gives the same sentence and hands that Failure back, while an
 * Error built from a platform error carries no Failure at all.
 */
#include "socks5/failure.hpp"

#include <gtest/gtest.h>

#include "socks5/error.hpp"

namespace ferrow::Socks5 {
namespace {

TEST(FailureSentence, EveryCase) {
    // Code 7 gets its own named sentence, while 0, 9 and 255 fall back to the numbered form. The
    // empty unreachable detail shows that the detail text is appended as-is, even when it is
    // blank.
    const std::pair<Failure, std::string> cases[] = {
        {Failure::refused(7), "The proxy doesn't support this command."},
        {Failure::refused(0), "The proxy refused (code 0)."},
        {Failure::refused(9), "The proxy refused (code 9)."},
        {Failure::refused(255), "The proxy refused (code 255)."},
        {Failure::unreachable("bad port"), "Couldn't reach the proxy: bad port"},
        {Failure::unreachable(""), "Couldn't reach the proxy: "},
        {Failure::closed(), "The proxy closed the connection."},
        {Failure::badReply(), "The proxy sent a reply that isn't SOCKS5. Is it an HTTP proxy port?"},
        {Failure::noAcceptableAuth(),
         "The proxy wants a login method Ferrow doesn't offer (check the username and password)."},
        {Failure::authFailed(), "The proxy refused the username or password."},
        {Failure::timedOut(), "The proxy didn't answer in time."},
    };
    // Each sentence is reached three ways: errorDescription and description on the Failure itself,
    // and description on an Error wrapping it. socks5Failure must then return a Failure equal to
    // the original, so wrapping keeps the value and not just the text.
    for (const auto& [failure, sentence] : cases) {
        EXPECT_EQ(failure.errorDescription(), sentence);
        EXPECT_EQ(failure.description(), sentence);
        EXPECT_EQ(Error(failure).description(), sentence);
        ASSERT_NE(Error(failure).socks5Failure(), nullptr);
        EXPECT_EQ(*Error(failure).socks5Failure(), failure);
    }
}

TEST(FailureSentence, EveryReplyCode) {
    // Index 0 is never read, because the lookup below only indexes codes 1 to 8; every other code
    // expects the numbered fallback.
    const char* named[] = {
        nullptr,
        "The proxy had a general failure.",
        "The proxy's rules don't allow this connection.",
        "The proxy says the network is unreachable.",
        "The proxy says the host is unreachable.",
        "The destination refused the connection.",
        "The connection's time ran out at the proxy.",
        "The proxy doesn't support this command.",
        "The proxy doesn't support this address type.",
    };
    // Walks all 256 byte values so that replyText and refused(...).errorDescription are proven to
    // agree everywhere. For example, code 3 gives the network-unreachable sentence and code 9
    // gives "The proxy refused (code 9).".
    for (int code = 0; code <= 255; ++code) {
        const auto rep = static_cast<std::uint8_t>(code);
        const std::string expected =
            (code >= 1 && code <= 8) ? named[code] : "The proxy refused (code " + std::to_string(code) + ").";
        EXPECT_EQ(Failure::replyText(rep), expected);
        EXPECT_EQ(Failure::refused(rep).errorDescription(), expected);
    }
}

// A platform error keeps its own text as its description and exposes no Failure.
TEST(FailureError, PlatformErrorsStayApart) {
    const Error platformError(platform::PlatformError{"Connection refused"});
    EXPECT_EQ(platformError.socks5Failure(), nullptr);
    EXPECT_EQ(platformError.description(), "Connection refused");
    // It also differs from an unreachable Failure that carries the same detail text.
    EXPECT_NE(platformError, Error(Failure::unreachable("Connection refused")));
}

}  // namespace
}  // namespace ferrow::Socks5
