/*
 * Drives AsioTcpConnection end to end against real loopback sockets. A Watched wrapper gathers
 * state reports, send completions and receive completions into queues that the test pops with a
 * wait. Each test makes a connection through AsioNetwork on the fixture's AsioQueue and starts it.
 * The peer side is then accepted or left closed using plain sockets. The checks cover the settled
 * state, the bytes that cross and the error texts, each of which must equal the system category's
 * message for the matching errno. Cancellation, end of stream and the connection time limit are
 * checked both for their report and for the completions that follow.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "integration/platform/connection_test_support.hpp"
#include "platform/real/asio_network.hpp"
#include "platform/real/asio_queue.hpp"

namespace ferrow::platform {
namespace {

using test::Received;
using test::Watched;
using Kind = ConnectionState::Kind;

// Gives the expected error text: the system category's message for an errno. For ECONNREFUSED that
// is "Connection refused", as the refused-port test also asserts.
std::string systemText(int errorNumber) { return std::system_category().message(errorNumber); }

class AsioTcpConnectionTest : public ::testing::Test {
protected:
    // Makes the connection with the given time limit in seconds, starts it at once and returns the
    // wrapper. The wrapper owns the connection and its handlers for the rest of the test.
    std::unique_ptr<Watched> connect(const std::string& host, std::uint16_t port, int timeoutSeconds = 0) {
        auto watched = std::make_unique<Watched>(
            network.makeTcpConnection(host, Port{port}, TcpOptions{true, timeoutSeconds}));
        watched->connection->start();
        return watched;
    }

    // Declared before network, so the queue is built first and destroyed last, and AsioNetwork is
    // built on it.
    AsioQueue queue;
    AsioNetwork network{queue};
};

class AsioTcpConnectionHostTest : public AsioTcpConnectionTest,
                                  public ::testing::WithParamInterface<const char*> {};

// A name is resolved and each of its addresses tried: "localhost" may list ::1 first, where
// nothing listens.
TEST_P(AsioTcpConnectionHostTest, ReadyAndExactReceivesAcrossSplitWrites) {
    test::Socket listening = test::listener();
    // The connection is started before the accept. The listener's backlog holds the handshake
    // until acceptOne takes it.
    auto watched = connect(GetParam(), test::localPort(listening));
    test::Socket peer = test::acceptOne(listening);

    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::ready);

    watched->send("hello proxy");
    EXPECT_EQ(test::readUpTo(peer, 11), "hello proxy");
    // The popped value is an optional error, and empty means the send succeeded.
    auto sent = watched->sent->pop();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent);

    // Two receives are queued before any bytes arrive: the first wants exactly 5 bytes, the second
    // from 1 to 100. Of the 8 bytes written in three pieces, "hello" fills the first receive even
    // though it spans two writes, and "XYZ" goes to the second.
    watched->receive(5, 5);
    watched->receive(1, 100);
    test::writeAll(peer, "he");
    test::writeAll(peer, "llo");
    test::writeAll(peer, "XYZ");
    auto first = watched->received->pop();
    ASSERT_TRUE(first && first->data);
    EXPECT_EQ(test::text(*first->data), "hello");
    // The stream has not ended, so the completion is not marked complete.
    EXPECT_FALSE(first->isComplete);
    EXPECT_FALSE(first->error);
    auto rest = watched->received->pop();
    ASSERT_TRUE(rest && rest->data);
    EXPECT_EQ(test::text(*rest->data), "XYZ");
}

INSTANTIATE_TEST_SUITE_P(Hosts, AsioTcpConnectionHostTest, ::testing::Values("127.0.0.1", "localhost"));

TEST_F(AsioTcpConnectionTest, LargeTransferArrivesWholeInBoundedChunks) {
    test::Socket listening = test::listener();
    auto watched = connect("127.0.0.1", test::localPort(listening));
    test::Socket peer = test::acceptOne(listening);
    ASSERT_EQ(watched->settled()->kind, Kind::ready);

    // A 1 MiB payload whose bytes depend on their position, so a lost, repeated or misplaced chunk
    // shows in the final comparison.
    std::string payload(1 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>(i * 7 + i / 251);
    }
    // The writer has its own thread because writeAll can block, once the socket buffers fill,
    // until the receive loop drains them. Shutting its write side afterwards gives the connection
    // its end of stream.
    std::thread writer([&] {
        test::writeAll(peer, payload);
        ::shutdown(peer.fd(), SHUT_WR);
    });
    std::string arrived;
    bool ended = false;
    // Each round asks for 1 to 131072 bytes. The step cap only bounds the loop if end of stream
    // never comes. A completion that only reports the end carries no data.
    for (int step = 0; step < 100000 && !ended; ++step) {
        watched->receive(1, 131072);
        auto got = watched->received->pop();
        ASSERT_TRUE(got);
        ASSERT_FALSE(got->error);
        if (got->data) {
            EXPECT_LE(got->data->size(), 131072u);
            arrived += test::text(*got->data);
        }
        ended = got->isComplete;
    }
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(arrived, payload);
}

TEST_F(AsioTcpConnectionTest, ClosedPortIsRefusedWithTheSystemText) {
    auto watched = connect("127.0.0.1", test::closedPort(SOCK_STREAM));
    auto state = watched->settled();
    ASSERT_TRUE(state);
    // On refusal the connection may be left either waiting or failed. In both cases the error must
    // carry the refused text.
    EXPECT_TRUE(state->kind == Kind::waiting || state->kind == Kind::failed);
    ASSERT_TRUE(state->error);
    EXPECT_EQ(state->error->description, systemText(ECONNREFUSED));
    EXPECT_EQ(state->error->description, "Connection refused");
}

TEST_F(AsioTcpConnectionTest, UnknownNameFails) {
    // Names under the reserved .invalid domain never resolve, so the name lookup itself fails.
    auto watched = connect("no-such-host.invalid", 1080);
    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::failed);
    ASSERT_TRUE(state->error);
    EXPECT_FALSE(state->error->description.empty());
}

// A listener whose accept queue is full drops further SYNs, so the attempt never completes and
// only the connection time limit ends it.
TEST_F(AsioTcpConnectionTest, ConnectionTimeLimitFailsWithTheTimeoutText) {
    // The listener, made with 0 as its argument, never accepts. The two nonblocking connects below
    // take up its accept queue, so the test's own attempt stays stuck in the handshake.
    test::Socket listening = test::listener(0);
    const std::uint16_t port = test::localPort(listening);
    std::vector<test::Socket> fillers;
    for (int i = 0; i < 2; ++i) {
        test::Socket filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        const sockaddr_in address = test::loopback(port);
        ::connect(filler.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers.push_back(std::move(filler));
    }

    // A one-second limit is passed, and the attempt must fail with the ETIMEDOUT text.
    auto watched = connect("127.0.0.1", port, 1);
    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::failed);
    ASSERT_TRUE(state->error);
    EXPECT_EQ(state->error->description, systemText(ETIMEDOUT));
}

TEST_F(AsioTcpConnectionTest, EndOfStreamBothWays) {
    test::Socket listening = test::listener();
    auto watched = connect("127.0.0.1", test::localPort(listening));
    test::Socket peer = test::acceptOne(listening);
    ASSERT_EQ(watched->settled()->kind, Kind::ready);

    // The peer ends its stream before the minimum was reached: the bytes so far, then nothing.
    test::writeAll(peer, "abc");
    ::shutdown(peer.fd(), SHUT_WR);
    watched->receive(10, 10);
    auto partial = watched->received->pop();
    ASSERT_TRUE(partial && partial->data);
    EXPECT_EQ(test::text(*partial->data), "abc");
    // The end of stream is flagged on the same completion that carries the last bytes, not only on
    // a later empty one.
    EXPECT_TRUE(partial->isComplete);
    EXPECT_FALSE(partial->error);
    // A receive made after the end completes at once, with no data and still marked complete.
    watched->receive(1, 10);
    auto end = watched->received->pop();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->data);
    EXPECT_TRUE(end->isComplete);
    EXPECT_FALSE(end->error);

    // Our final message goes out after the bytes sent before it; no completion was asked for.
    watched->send("xyz");
    // Empty content in the final-message context, marked complete, with no completion handler. It
    // closes our write side only after the queued "xyz".
    watched->connection->send({}, SendContext::finalMessage, true, {});
    EXPECT_EQ(test::readUpTo(peer, 3), "xyz");
    EXPECT_TRUE(test::atEndOfStream(peer));
}

TEST_F(AsioTcpConnectionTest, CancelCompletesPendingReceiveAndReportsCancelledOnce) {
    test::Socket listening = test::listener();
    auto watched = connect("127.0.0.1", test::localPort(listening));
    test::Socket peer = test::acceptOne(listening);
    ASSERT_EQ(watched->settled()->kind, Kind::ready);

    watched->receive(1, 131072);
    // cancel is called twice. The pending receive must still complete just once, with ECANCELED
    // and no data, and only one cancelled state may be reported.
    watched->connection->cancel();
    watched->connection->cancel();
    auto got = watched->received->pop();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->data);
    ASSERT_TRUE(got->error);
    EXPECT_EQ(got->error->description, systemText(ECANCELED));

    // A send made after the cancel still completes, carrying ECANCELED. The peer meanwhile sees
    // the socket closed.
    watched->send("late");
    auto sent = watched->sent->pop();
    ASSERT_TRUE(sent && *sent);
    EXPECT_EQ((*sent)->description, systemText(ECANCELED));
    EXPECT_TRUE(test::atEndOfStream(peer));

    auto state = watched->states->pop();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::cancelled);
    // The late send completed after both cancels ran, so any second report would be here by now.
    EXPECT_FALSE(watched->states->pop(std::chrono::milliseconds(0)));
}

TEST_F(AsioTcpConnectionTest, CancelBeforeStartNeverConnects) {
    test::Socket listening = test::listener();
    auto watched = std::make_unique<Watched>(
        network.makeTcpConnection("127.0.0.1", Port{test::localPort(listening)}, TcpOptions{}));
    // A receive is queued and the connection cancelled before start. The later start must not
    // connect, and the queued receive completes with ECANCELED.
    watched->receive(1, 10);
    watched->connection->cancel();
    watched->connection->start();

    auto got = watched->received->pop();
    ASSERT_TRUE(got && got->error);
    EXPECT_EQ(got->error->description, systemText(ECANCELED));
    auto state = watched->settled();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->kind, Kind::cancelled);
}

TEST_F(AsioTcpConnectionTest, RemovedHandlerHearsNothingMore) {
    test::Socket listening = test::listener();
    auto watched = connect("127.0.0.1", test::localPort(listening));
    ASSERT_EQ(watched->settled()->kind, Kind::ready);
    // The empty handler detaches state reports, so the cancelled report that cancel would send
    // goes nowhere.
    watched->connection->setStateHandler({});
    watched->connection->cancel();
    // A receive posted after the cancel completes after the cancel's report would have run.
    watched->receive(1, 1);
    // Waiting for this receive places the test after the point where the cancel's report would
    // have run. The zero-wait pop then proves no report arrived.
    ASSERT_TRUE(watched->received->pop());
    EXPECT_FALSE(watched->states->pop(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace ferrow::platform
