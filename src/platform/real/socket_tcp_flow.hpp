#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/flow.hpp"

namespace ferrow::platform::real {

// The proxy's side of one application TCP connection: a TcpFlow over an already connected
// socket (the connection the host accepted on the application's behalf). Owned through a
// shared_ptr by whoever handles the flow (the relay); every pending completion holds it too.
//
// Threads: any method may be called from any thread (the provider's queue). Each call hops with
// asio::post onto the flow's own strand of the given io_context and only there touches the
// socket, so the io_context may be run by its own thread(s) or be the one the provider runs on.
// Completions run on that strand, never inside the call that started the operation.
//
// Closing: closeWrite(none) shuts the sending side down once queued writes are out (the
// application reads end of stream); closeRead(none) shuts the receiving side down; once both are
// closed the socket is closed. Closing either side with an error resets the connection (linger
// {1, 0} then close) so that the application sees it fail rather than end.
class SocketTcpFlow final : public TcpFlow, public std::enable_shared_from_this<SocketTcpFlow> {
public:
    // One read returns at most this much, and no more than the socket has ready. Large enough that
    // a bulk upload costs few trips through the relay; an idle flow holds no buffer at all.
    static constexpr std::size_t maximumReadSize = 256 * 1024;

    // A socket of another io_context is moved onto `context` by its descriptor.
    SocketTcpFlow(asio::io_context& context, asio::ip::tcp::socket socket, FlowMetaData metaData,
                  Endpoint remoteEndpoint, std::optional<std::string> remoteHostname = std::nullopt);
    // Takes ownership of a connected TCP socket descriptor.
    SocketTcpFlow(asio::io_context& context, int nativeSocket, FlowMetaData metaData, Endpoint remoteEndpoint,
                  std::optional<std::string> remoteHostname = std::nullopt);

    const FlowMetaData& metaData() const override { return metaData_; }
    Endpoint remoteEndpoint() const override { return remoteEndpoint_; }
    std::optional<std::string> remoteHostname() const override { return remoteHostname_; }

    void open(FlowCompletion completion) override;
    void closeReadWithError(std::optional<PlatformError> error) override;
    void closeWriteWithError(std::optional<PlatformError> error) override;
    void readData(
        std::function<void(std::optional<Bytes>, std::optional<PlatformError>)> completion) override;
    void write(Bytes data, FlowCompletion completion) override;

private:
    using ReadCompletion = std::function<void(std::optional<Bytes>, std::optional<PlatformError>)>;
    struct PendingWrite {
        std::shared_ptr<Bytes> data;
        FlowCompletion completion;
    };

    // All of these run on strand_.
    void waitAndRead(ReadCompletion completion);
    void startNextWrite();
    void finishWrite(std::optional<PlatformError> error);
    // Closes one side: gracefully, or with a reset when `failed`.
    void closeSide(asio::socket_base::shutdown_type side, bool failed);
    void shutDownSendingIfDone();
    void closeGracefullyIfDone();
    void abort();

    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    const FlowMetaData metaData_;
    const Endpoint remoteEndpoint_;
    const std::optional<std::string> remoteHostname_;

    // Touched only on strand_.
    std::deque<PendingWrite> writes_;  // the front one is on the wire
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool sendingShutDown_ = false;
    bool socketClosed_ = false;
};

}  // namespace ferrow::platform::real
