#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/strand.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/flow.hpp"

namespace ferrow::platform::real {

// The proxy's side of one application UDP socket, modelled on what a TPROXY host gets: datagrams
// from one application address, each with the destination the application addressed, and
// replies that must reach the application from the address it sent to. Owned through a
// shared_ptr by whoever handles the flow (the relay); pending completions hold it too.
//
// Input. The flow reads an app-facing socket with IP_RECVORIGDSTADDR / IPV6_RECVORIGDSTADDR on
// (a TPROXY host also sets IP_TRANSPARENT before binding it); each datagram's destination is the
// original destination the kernel reports, passed through the DestinationResolver (identity by
// default; a loopback test maps its own port to a real peer or to a name). Only datagrams from
// the application address count; if none was given, the first sender becomes it.
//
// Output. A reply with sender S goes out of a reply socket bound to S (IP_TRANSPARENT /
// IPV6_TRANSPARENT + SO_REUSEADDR) and connected to the application, so the kernel gives it
// source address and port S. Reply sockets are made on demand and kept (at most
// maximumReplySockets, least recently used dropped). They are read too: once a connected socket
// matches the application's 4-tuple, the kernel hands it the application's next datagrams to S
// instead of the app-facing socket, so those are read there with destination S.
// Fallback, when S can't be bound: S is a name that isn't an address literal, an address of the
// other family, or the bind fails (no CAP_NET_ADMIN for a non-local address, or the address and
// port are held by a socket without SO_REUSEADDR) -> the reply is sent from the app-facing
// socket, so the application sees that socket's address as the source.
//
// What Linux allows (checked on loopback, as root): binding any 127.0.0.0/8 address needs no
// privilege (the whole block is local); a non-local address such as 198.18.0.7 or 2001:db8::1
// binds with IP_TRANSPARENT only, and datagrams from it reach a loopback application with that
// source; binding a local address and port already in use works only when both sockets set
// SO_REUSEADDR, otherwise EADDRINUSE even with IP_TRANSPARENT.
//
// Closing: closing the read side stops reading (a pending or later readDatagrams gets an empty
// list); closing the write side refuses further writes; closing both closes every socket. UDP
// has no way to make the application see a failure, so a close error changes nothing else.
//
// Threads: methods may be called from any thread; each hops with asio::post onto the flow's own
// strand of the given io_context before touching a socket. Completions run on that strand,
// never inside the call that started the operation.
class SocketUdpFlow final : public UdpFlow, public std::enable_shared_from_this<SocketUdpFlow> {
public:
    // Maps the original destination the kernel reported to the endpoint readDatagrams reports.
    using DestinationResolver = std::function<Endpoint(const Endpoint& originalDestination)>;

    static constexpr std::size_t maximumReplySockets = 64;
    // Datagrams taken from one socket per wake-up, so one busy socket can't starve the rest.
    static constexpr std::size_t maximumBatch = 64;

    // `appFacing` is bound (and, on a TPROXY host, transparent); a socket of another io_context is
    // moved onto `context` by its descriptor.
    SocketUdpFlow(asio::io_context& context, asio::ip::udp::socket appFacing, FlowMetaData metaData,
                  std::optional<asio::ip::udp::endpoint> application = std::nullopt,
                  DestinationResolver resolver = {});
    // Takes ownership of a bound UDP socket descriptor.
    SocketUdpFlow(asio::io_context& context, int nativeSocket, FlowMetaData metaData,
                  std::optional<asio::ip::udp::endpoint> application = std::nullopt,
                  DestinationResolver resolver = {});

    const FlowMetaData& metaData() const override { return metaData_; }
    void open(FlowCompletion completion) override;
    void closeReadWithError(std::optional<PlatformError> error) override;
    void closeWriteWithError(std::optional<PlatformError> error) override;
    void readDatagrams(
        std::function<void(std::optional<std::vector<FlowDatagram>>, std::optional<PlatformError>)>
            completion) override;
    void writeDatagrams(std::vector<FlowDatagram> datagrams, FlowCompletion completion) override;

private:
    using ReadCompletion =
        std::function<void(std::optional<std::vector<FlowDatagram>>, std::optional<PlatformError>)>;

    // A socket the application's datagrams may arrive on. The app-facing one reports each
    // datagram's original destination; a reply socket's destination is the address it is bound to.
    struct Source {
        asio::ip::udp::socket socket;
        std::optional<asio::ip::udp::endpoint> boundTo;  // set for reply sockets
        bool waiting = false;
        bool failed = false;  // its wait failed: no longer read
    };
    struct ReplySocket {
        asio::ip::udp::endpoint sender;
        std::shared_ptr<Source> source;  // empty: binding failed, replies use the fallback
    };

    // All of these run on strand_.
    // The app-facing socket, then every bound reply socket.
    template <typename Action>
    void forEachSource(Action action);
    void armWaits();
    void arm(const std::shared_ptr<Source>& source);
    void drain(Source& source);
    void deliverIfReady();
    std::shared_ptr<Source> replySocketFor(const asio::ip::udp::endpoint& sender);
    std::optional<PlatformError> send(const FlowDatagram& datagram);
    asio::ip::udp::endpoint applicationAs(const asio::ip::udp& protocol) const;
    void closeAll();

    asio::io_context& context_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::shared_ptr<Source> appFacing_;
    const FlowMetaData metaData_;
    const DestinationResolver resolver_;

    // Touched only on strand_.
    std::optional<asio::ip::udp::endpoint> application_;
    std::list<ReplySocket> replySockets_;  // most recently used first
    std::deque<FlowDatagram> inbox_;
    std::optional<ReadCompletion> pendingRead_;
    std::optional<PlatformError> readError_;  // reported by the next read when nothing was queued
    bool readClosed_ = false;
    bool writeClosed_ = false;
    bool socketsClosed_ = false;
};

}  // namespace ferrow::platform::real
