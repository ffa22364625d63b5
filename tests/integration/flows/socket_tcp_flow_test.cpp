/*
 * Tests the TCP flow that wraps an accepted loopback socket, driving the application side through
 * raw POSIX calls and the flow through its callback API. A fixture connects a client to a one-shot
 * listener, hands the accepted descriptor to a SocketTcpFlow on a background io thread, and turns
 * each callback into a promise the test thread waits on. The tests cover reads up to end of stream
 * and reset, writes larger than the socket buffers, half-close in each direction, error closes
 * that reset the peer, and completions that run only on the flow's own context.
 */
#include "platform/real/socket_tcp_flow.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "integration/flows/flow_test_support.hpp"

namespace ferrow::platform::real {
namespace {

using test::await;
using test::Fd;

using ReadResult = std::pair<std::optional<Bytes>, std::optional<PlatformError>>;

// Each byte depends on its position, so a dropped, repeated or reordered chunk fails the
// comparison; i*7 alone repeats every 256 bytes, and the i/251 term shifts it, so index 0 gives 0
// while index 256 gives (1792 + 1) mod 256 = 1.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    }
    return bytes;
}

// The application's connection (client) and the accepted socket the host hands over.
struct Connection {
    Fd client;
    Fd accepted;
};

// The listener takes a backlog of 1 because exactly one client connects; connect completes against
// that backlog, so the accept call that follows returns at once without a second thread.
Connection connectOverLoopback() {
    Fd listener = test::boundSocket(SOCK_STREAM, "127.0.0.1");
    ::listen(listener.get(), 1);
    socklen_t length = 0;
    const auto address = test::socketAddress("127.0.0.1", test::localPort(listener.get()), length);
    Fd client(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("connect failed");
    }
    // Only the accepted socket is kept next to the client; the listener is a local and goes out of
    // scope when the function returns.
    Fd accepted(::accept(listener.get(), nullptr, nullptr));
    return Connection{std::move(client), std::move(accepted)};
}

// Each test gets a fresh connected pair: client_ plays the application, and flow_ owns the
// accepted end.
class SocketTcpFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto connection = connectOverLoopback();
        client_ = std::move(connection.client);
        // release() gives the descriptor to the flow, so the Connection's Fd no longer closes it;
        // the endpoint and hostname are the values ReportsWhatItWasCreatedWith expects back.
        flow_ = std::make_shared<SocketTcpFlow>(
            io_.context(), connection.accepted.release(), FlowMetaData{"com.example.app", std::nullopt},
            HostPortEndpoint{IPv4Address({93, 184, 216, 34}), Port{443}}, "example.com");
    }
    // The closes are sent in order and open() blocks until its completion runs, so by the time
    // flow_ is reset both closes have taken effect.
    void TearDown() override {
        // Leave no socket behind whatever the test did.
        flow_->closeReadWithError(std::nullopt);
        flow_->closeWriteWithError(std::nullopt);
        open();  // runs after the closes on the flow's strand
        flow_.reset();
    }

    // The promise lives in this frame and is captured by reference; that relies on await blocking
    // until the handler has set the promise.
    ReadResult read() {
        std::promise<ReadResult> promise;
        auto future = promise.get_future();
        flow_->readData([&promise](std::optional<Bytes> data, std::optional<PlatformError> error) {
            promise.set_value({std::move(data), std::move(error)});
        });
        return await(future);
    }

    // Unlike read(), the future is returned before the completion runs, so the promise is held by
    // a shared_ptr that the handler keeps alive after this call returns.
    std::future<std::optional<PlatformError>> write(Bytes data) {
        auto promise = std::make_shared<std::promise<std::optional<PlatformError>>>();
        auto future = promise->get_future();
        flow_->write(std::move(data), [promise](std::optional<PlatformError> error) { promise->set_value(error); });
        return future;
    }

    std::optional<PlatformError> open() {
        std::promise<std::optional<PlatformError>> promise;
        auto future = promise.get_future();
        flow_->open([&promise](std::optional<PlatformError> error) { promise.set_value(error); });
        return await(future);
    }

    void clientSend(const Bytes& data) {
        ASSERT_EQ(::send(client_.get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    }

    // Reads `size` bytes, or up to end of stream or an error; errno is kept in `lastErrno`.
    Bytes clientReceive(std::size_t size) {
        Bytes received;
        Bytes buffer(64 * 1024);
        while (received.size() < size) {
            if (!test::readable(client_.get())) {
                ADD_FAILURE() << "application got nothing in time";
                break;
            }
            const ssize_t count = ::recv(client_.get(), buffer.data(), buffer.size(), 0);
            // Zero means an orderly end and leaves lastErrno at 0; a negative count records errno,
            // which is how the abort tests see ECONNRESET.
            if (count <= 0) {
                lastErrno = count < 0 ? errno : 0;
                clientAtEnd = true;
                break;
            }
            received.insert(received.end(), buffer.begin(), buffer.begin() + count);
        }
        return received;
    }

    // Runs the flow's io context on its own thread, so flow callbacks can complete while the test
    // thread blocks in await.
    test::IoThread io_;
    Fd client_;
    std::shared_ptr<SocketTcpFlow> flow_;
    int lastErrno = 0;
    bool clientAtEnd = false;
};

TEST_F(SocketTcpFlowTest, ReportsWhatItWasCreatedWith) {
    EXPECT_EQ(flow_->metaData().sourceAppSigningIdentifier, "com.example.app");
    EXPECT_EQ(endpointText(flow_->remoteEndpoint()), "93.184.216.34:443");
    EXPECT_EQ(flow_->remoteHostname(), "example.com");
    EXPECT_EQ(open(), std::nullopt);
}

// The flow must deliver 200 KiB in pieces no larger than maximumReadSize, in order, and then
// report end of stream once the client shuts down its writing side.
TEST_F(SocketTcpFlowTest, ReadsWhatTheApplicationSentThenItsEndOfStream) {
    ASSERT_EQ(open(), std::nullopt);
    const Bytes sent = pattern(200 * 1024);
    // Sent from a second thread because 200 KiB can exceed what the socket buffers hold, so a
    // blocking send on the test thread would stall with nobody reading.
    std::thread sender([&] { clientSend(sent); });
    Bytes received;
    while (received.size() < sent.size()) {
        auto [data, error] = read();
        if (error || !data || data->empty()) {
            ADD_FAILURE() << "read ended early: " << (error ? error->description : "end of stream");
            break;
        }
        EXPECT_LE(data->size(), SocketTcpFlow::maximumReadSize);
        received.insert(received.end(), data->begin(), data->end());
    }
    sender.join();
    EXPECT_EQ(received, sent);

    ::shutdown(client_.get(), SHUT_WR);
    // End of stream is reported as neither data nor error, unlike a failed read, which carries an
    // error.
    auto [data, error] = read();
    EXPECT_FALSE(data);
    EXPECT_FALSE(error);
}

TEST_F(SocketTcpFlowTest, ReadOfASmallMessageIsSizedToIt) {
    clientSend(Bytes{'h', 'i'});
    auto [data, error] = read();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Bytes{'h', 'i'}));
    // A two-byte capacity shows the returned buffer is sized to what arrived, not to the read
    // maximum; this test reads without calling open() first.
    EXPECT_EQ(data->capacity(), 2u);
}

TEST_F(SocketTcpFlowTest, ReadFailureCarriesTheSystemText) {
    // Linger on with a zero timeout makes close() send a reset instead of a FIN, so the flow's
    // pending socket read fails with ECONNRESET.
    const linger abortive{1, 0};
    ::setsockopt(client_.get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    client_ = Fd();
    auto [data, error] = read();
    EXPECT_FALSE(data);
    ASSERT_TRUE(error);
    // The description is the system's text for ECONNRESET as the C library reports it.
    EXPECT_EQ(error->description, "Connection reset by peer");
}

TEST_F(SocketTcpFlowTest, WritesReachTheApplicationAndCloseWriteEndsItsStream) {
    ASSERT_EQ(open(), std::nullopt);
    // More than the socket buffers hold: the completion comes only once all of it is out.
    const Bytes first = pattern(3 * 1024 * 1024);
    const Bytes second{'e', 'n', 'd'};
    // Both writes are queued before either completes and before close-write is requested, so the
    // test expects all of the data to reach the client ahead of the end of stream.
    auto firstDone = write(first);
    auto secondDone = write(second);
    flow_->closeWriteWithError(std::nullopt);

    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    // Asking for one byte more than was written forces clientReceive past the data until it sees
    // the end, which sets clientAtEnd.
    EXPECT_EQ(clientReceive(expected.size() + 1), expected);
    EXPECT_TRUE(clientAtEnd);
    // An errno of 0 means the client saw a FIN, an orderly close, rather than a reset.
    EXPECT_EQ(lastErrno, 0);
    EXPECT_EQ(await(firstDone), std::nullopt);
    EXPECT_EQ(await(secondDone), std::nullopt);

    // The application's sending side stays open: the flow still reads it.
    clientSend(Bytes{'o', 'k'});
    auto [data, error] = read();
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (Bytes{'o', 'k'}));

    // A write after close-write is refused.
    auto refused = write(Bytes{'x'});
    // An engaged optional is an error, so after close-write the completion reports a failure
    // instead of sending.
    EXPECT_TRUE(await(refused));
}

TEST_F(SocketTcpFlowTest, ClosingBothDirectionsClosesTheConnection) {
    // With both directions closed the client sees an orderly end, and open and read now return
    // errors instead of succeeding.
    flow_->closeReadWithError(std::nullopt);
    flow_->closeWriteWithError(std::nullopt);
    clientReceive(1);
    EXPECT_TRUE(clientAtEnd);
    EXPECT_EQ(lastErrno, 0);
    EXPECT_TRUE(open());
    auto [data, error] = read();
    EXPECT_FALSE(data);
    EXPECT_TRUE(error);
}

// Either close with an error makes the application's connection fail, not end.
class SocketTcpFlowAbortTest : public SocketTcpFlowTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks the side: true closes the read side and false the write side with the same
// error.
TEST_P(SocketTcpFlowAbortTest, CloseWithAnErrorResetsTheApplication) {
    const PlatformError failure{"proxy refused"};
    if (GetParam()) {
        flow_->closeReadWithError(failure);
    } else {
        flow_->closeWriteWithError(failure);
    }
    clientReceive(1);
    EXPECT_TRUE(clientAtEnd);
    EXPECT_EQ(lastErrno, ECONNRESET);
}

// Names the two instances Read and Write after the side each one closes.
INSTANTIATE_TEST_SUITE_P(Sides, SocketTcpFlowAbortTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Read" : "Write"; });

// No IoThread runs here, so handlers can run only inside run_one_for on the test thread; the false
// checks right after open and write show neither completion ran inside the call.
TEST(SocketTcpFlowCompletionTest, CompletesOnlyOnItsContextNeverInsideTheCall) {
    asio::io_context context;
    asio::io_context other;
    auto connection = connectOverLoopback();
    // A socket of another context is moved onto the flow's.
    asio::ip::tcp::socket socket(other, asio::ip::tcp::v4(), connection.accepted.release());
    // The socket was built on the other context, which is never run, so the written byte reaching
    // the client shows the flow does its work on its own context.
    auto flow = std::make_shared<SocketTcpFlow>(context, std::move(socket), FlowMetaData{},
                                                HostPortEndpoint{HostName{"example.com", std::nullopt}, Port{80}});
    // "ok" or the error's text, once the completion ran.
    std::optional<std::string> opened;
    std::optional<std::string> written;
    // Returns a handler that records "ok" or the error's text into the optional it is bound to,
    // which must outlive the handler.
    const auto outcome = [](std::optional<std::string>& into) {
        return [&into](std::optional<PlatformError> error) { into = error ? error->description : "ok"; };
    };
    flow->open(outcome(opened));
    flow->write(Bytes{'a'}, outcome(written));
    EXPECT_FALSE(opened);
    EXPECT_FALSE(written);
    // Runs one handler at a time, each wait bounded by patience, and stops after both completions
    // or 1000 steps, so a lost completion fails the test instead of hanging it.
    for (int step = 0; step < 1000 && !(opened && written); ++step) {
        context.run_one_for(test::patience);
    }
    EXPECT_EQ(opened, "ok");
    EXPECT_EQ(written, "ok");
    char byte = 0;
    // The client reads the byte from the flow's write directly, bounded by readable's timeout.
    ASSERT_TRUE(test::readable(connection.client.get()));
    EXPECT_EQ(::recv(connection.client.get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'a');
}

}  // namespace
}  // namespace ferrow::platform::real
