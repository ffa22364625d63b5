/*
 * Implements a UDP flow for one application peer using an app-facing socket and a bounded,
 * most-recently-used list of reply sockets. The app-facing socket receives redirected datagrams
 * along with their original destination; each reply socket is transparently bound to a remote
 * sender address and connected to the application. A pending read arms a wait on every source. On
 * readiness, drain moves up to maximumBatch datagrams from the application into inbox_, and
 * deliverIfReady hands the inbox, or a stored error, to the one pending completion. Writes are
 * sent at once on the strand, through the matching reply socket when there is one or with send_to
 * from the app-facing socket. Closing both sides closes every socket.
 */
#include "platform/real/socket_udp_flow.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/real/connection_support.hpp"

namespace ferrow::platform::real {

namespace {

// An IPv4-mapped IPv6 address (a dual-stack socket's view of an IPv4 peer) as plain IPv4.
asio::ip::udp::endpoint unmapped(const asio::ip::udp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
    }
    return endpoint;
}

Endpoint toEndpoint(const asio::ip::udp::endpoint& raw) {
    const auto endpoint = unmapped(raw);
    const Port port{endpoint.port()};
    if (endpoint.address().is_v4()) {
        return HostPortEndpoint{IPv4Address(endpoint.address().to_v4().to_bytes()), port};
    }
    const auto v6 = endpoint.address().to_v6();
    std::optional<std::string> scope;
    // A scope id of 0 means no scope; an index with no interface name also leaves the scope unset.
    if (v6.scope_id() != 0) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(v6.scope_id(), name) != nullptr) {
            scope = name;
        }
    }
    return HostPortEndpoint{IPv6Address(v6.to_bytes(), std::move(scope)), port};
}

// The numeric address a sender endpoint stands for; none for a name that is no address literal
// and for non host-and-port endpoints.
std::optional<asio::ip::udp::endpoint> numeric(const Endpoint& endpoint) {
    const auto* hostPort = std::get_if<HostPortEndpoint>(&endpoint);
    if (hostPort == nullptr) {
        return std::nullopt;
    }
    const auto port = hostPort->port.rawValue;
    // The literal address alternatives map directly; an IPv6 interface name goes back to its
    // index, and if_nametoindex yields 0 for an unknown name.
    if (const auto* v4 = std::get_if<IPv4Address>(&hostPort->host)) {
        return asio::ip::udp::endpoint(asio::ip::address_v4(v4->rawValue()), port);
    }
    if (const auto* v6 = std::get_if<IPv6Address>(&hostPort->host)) {
        const unsigned scope = v6->interfaceName() ? ::if_nametoindex(v6->interfaceName()->c_str()) : 0;
        return asio::ip::udp::endpoint(asio::ip::address_v6(v6->rawValue(), scope), port);
    }
    const auto& name = std::get<HostName>(hostPort->host).name;
    asio::error_code ec;
    const auto address = asio::ip::make_address(name, ec);
    if (ec) {
        return std::nullopt;
    }
    return unmapped(asio::ip::udp::endpoint(address, port));
}

// The setsockopt result is ignored, so a refused option simply stays off.
void setFlag(asio::ip::udp::socket& socket, int level, int option) {
    const int on = 1;
    ::setsockopt(socket.native_handle(), level, option, &on, sizeof on);
}

// The socket address a control message carries, as an endpoint.
template <typename SocketAddress>
asio::ip::udp::endpoint endpointIn(const cmsghdr& header) {
    SocketAddress address{};
    // Copying with memcpy avoids an unaligned read of CMSG_DATA. The endpoint then reads its
    // family from the copied sockaddr.
    std::memcpy(&address, CMSG_DATA(&header), sizeof address);
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address, sizeof address);
    return endpoint;
}

// Where a datagram read with recvmsg was headed: the original destination the kernel attached.
std::optional<asio::ip::udp::endpoint> originalDestination(msghdr& message) {
    // The first matching message wins; without the receive options set, the kernel attaches none
    // and this yields none.
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR) {
            return endpointIn<sockaddr_in>(*header);
        }
        if (header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR) {
            return endpointIn<sockaddr_in6>(*header);
        }
    }
    return std::nullopt;
}

}  // namespace

using detail::adoptSocket;
using detail::platformError;
using detail::platformErrorIf;
using detail::systemError;

// The app-facing source has no bound address, so its datagrams report their original destination.
// The application peer may be given here or learned from the first datagram.
SocketUdpFlow::SocketUdpFlow(asio::io_context& context, asio::ip::udp::socket appFacing,
                             FlowMetaData metaData, std::optional<asio::ip::udp::endpoint> application,
                             DestinationResolver resolver)
    : context_(context),
      strand_(asio::make_strand(context)),
      appFacing_(std::make_shared<Source>(Source{adoptSocket(context, std::move(appFacing)), std::nullopt})),
      metaData_(std::move(metaData)),
      resolver_(std::move(resolver)),
      application_(std::move(application)) {
    auto& socket = appFacing_->socket;
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    // The IPv4 option matters on a dual-stack IPv6 socket too (IPv4-mapped peers).
    setFlag(socket, SOL_IP, IP_RECVORIGDSTADDR);
    // Only an IPv6 socket gets the IPv6 option.
    if (socket.local_endpoint(ignored).protocol() == asio::ip::udp::v6()) {
        setFlag(socket, SOL_IPV6, IPV6_RECVORIGDSTADDR);
    }
}

SocketUdpFlow::SocketUdpFlow(asio::io_context& context, int nativeSocket, FlowMetaData metaData,
                             std::optional<asio::ip::udp::endpoint> application, DestinationResolver resolver)
    : SocketUdpFlow(context, adoptSocket<asio::ip::udp::socket>(context, nativeSocket), std::move(metaData),
                    std::move(application), std::move(resolver)) {}

void SocketUdpFlow::open(FlowCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)] {
        // Unlike TCP, only a full close fails open.
        if (self->socketsClosed_) {
            completion(systemError(ENOTCONN));
        } else {
            completion(std::nullopt);
        }
    });
}

void SocketUdpFlow::readDatagrams(ReadCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion)]() mutable {
        // A closed read side returns an empty list with no error, meaning end.
        if (self->readClosed_ || self->socketsClosed_) {
            completion(std::vector<FlowDatagram>{}, std::nullopt);
            return;
        }
        // Only one read may be pending; a second one gets EALREADY and the first one stays.
        if (self->pendingRead_) {
            completion(std::nullopt, systemError(EALREADY));
            return;
        }
        self->pendingRead_ = std::move(completion);
        self->deliverIfReady();
    });
}

void SocketUdpFlow::deliverIfReady() {
    if (!pendingRead_) {
        return;
    }
    // With nothing to hand over, the completion stays pending and the sources are armed.
    if (inbox_.empty() && !readError_) {
        armWaits();
        return;
    }
    std::optional<std::vector<FlowDatagram>> datagrams;
    if (!inbox_.empty()) {
        // The whole inbox goes out as one batch, whatever its size.
        datagrams.emplace(std::make_move_iterator(inbox_.begin()), std::make_move_iterator(inbox_.end()));
        inbox_.clear();
    }
    // Queued datagrams go first; an error waits for the read that finds nothing queued.
    std::optional<PlatformError> error;
    // Example: three datagrams queued and an error stored: this read gets the three and no error;
    // the next read finds an empty inbox and gets the error, which is then cleared.
    if (!datagrams) {
        error = std::exchange(readError_, std::nullopt);
    }
    auto completion = std::move(*pendingRead_);
    pendingRead_.reset();
    // Posted so the completion never runs inside readDatagrams or a wait handler.
    asio::post(strand_, [self = shared_from_this(), completion = std::move(completion),
                         datagrams = std::move(datagrams), error = std::move(error)]() mutable {
        completion(std::move(datagrams), std::move(error));
    });
}

template <typename Action>
void SocketUdpFlow::forEachSource(Action action) {
    // Reply entries whose socket setup failed hold a null source and are skipped.
    action(appFacing_);
    for (const auto& reply : replySockets_) {
        if (reply.source) {
            action(reply.source);
        }
    }
}

void SocketUdpFlow::armWaits() {
    // Waits are armed only while a read is pending, so an idle flow leaves datagrams in the kernel
    // buffers.
    if (!pendingRead_ || readClosed_ || socketsClosed_) {
        return;
    }
    forEachSource([this](const std::shared_ptr<Source>& source) { arm(source); });
}

void SocketUdpFlow::arm(const std::shared_ptr<Source>& source) {
    // `waiting` prevents a second wait on the same socket; a failed source is never armed again.
    if (source->waiting || source->failed) {
        return;
    }
    source->waiting = true;
    source->socket.async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), source](const asio::error_code& ec) {
            source->waiting = false;
            // Waits cancelled by closeRead, by eviction or by closeAll end here quietly, without
            // delivering anything.
            if (self->readClosed_ || self->socketsClosed_ || ec == asio::error::operation_aborted) {
                return;
            }
            if (ec) {
                // A failed reply socket just drops out; only an app-facing failure reaches the
                // reader.
                source->failed = true;
                if (source == self->appFacing_) {
                    self->readError_ = platformError(ec);
                }
            } else {
                self->drain(*source);
            }
            // If drain queued nothing, for example because every datagram came from another
            // sender, this re-arms the waits.
            self->deliverIfReady();
        }));
}

void SocketUdpFlow::drain(Source& source) {
    // Sized after the wake-up, released at the end: an idle flow holds no datagram buffer.
    std::vector<std::uint8_t> buffer(64 * 1024);
    // At most maximumBatch datagrams per wake-up, so one busy socket cannot hold the strand;
    // whatever is left fires the next wait. Skipped datagrams and errors also use up the batch.
    for (std::size_t taken = 0; taken < maximumBatch; ++taken) {
        sockaddr_storage from{};
        // Room for two control messages sized for the larger socket address.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(sockaddr_in6)) * 2] = {};
        iovec vector{buffer.data(), buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t count = ::recvmsg(source.socket.native_handle(), &message, MSG_DONTWAIT);
        if (count < 0) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK) {
                return;
            }
            // ICMP errors (port unreachable towards the application) are consumed and skipped.
            if (code == EINTR || code == ECONNREFUSED || code == EHOSTUNREACH || code == ENETUNREACH) {
                continue;
            }
            // Other errors on a reply socket end this drain without reporting anything.
            if (&source == appFacing_.get()) {
                readError_ = systemError(code);
            }
            return;
        }
        asio::ip::udp::endpoint sender;
        // Only as many address bytes as the kernel filled in are copied.
        std::memcpy(sender.data(), &from, std::min<std::size_t>(message.msg_namelen, sizeof from));
        sender = unmapped(sender);
        if (!application_) {
            application_ = sender;
        } else if (unmapped(*application_) != sender) {
            continue;  // not the application this flow stands for
        }
        asio::ip::udp::endpoint destination;
        // A reply socket reports the remote address it is bound to; the app-facing socket reports
        // the original destination, or its own local address when none was attached.
        if (source.boundTo) {
            destination = *source.boundTo;
        } else if (auto original = originalDestination(message)) {
            destination = *original;
        } else {
            asio::error_code ignored;
            destination = source.socket.local_endpoint(ignored);
        }
        const Endpoint reported = toEndpoint(destination);
        // resolver_, when set, rewrites the reported destination before the datagram is queued.
        inbox_.push_back(FlowDatagram{Bytes(buffer.begin(), buffer.begin() + count),
                                      resolver_ ? resolver_(reported) : reported});
    }
}

void SocketUdpFlow::writeDatagrams(std::vector<FlowDatagram> datagrams, FlowCompletion completion) {
    asio::post(strand_, [self = shared_from_this(), datagrams = std::move(datagrams),
                         completion = std::move(completion)] {
        if (self->writeClosed_ || self->socketsClosed_) {
            completion(systemError(EPIPE));
            return;
        }
        // Nothing can be sent until an application address is known, from the constructor or from
        // a received datagram.
        if (!self->application_) {
            completion(systemError(EDESTADDRREQ));
            return;
        }
        std::optional<PlatformError> firstError;
        // Each datagram is attempted even after a failure; only the first error is reported.
        for (const auto& datagram : datagrams) {
            auto error = self->send(datagram);
            if (error && !firstError) {
                firstError = std::move(error);
            }
        }
        completion(firstError);
    });
}

asio::ip::udp::endpoint SocketUdpFlow::applicationAs(const asio::ip::udp& protocol) const {
    const auto application = unmapped(*application_);
    if (protocol == asio::ip::udp::v6() && application.address().is_v4()) {
        return {asio::ip::make_address_v6(asio::ip::v4_mapped, application.address().to_v4()),
                application.port()};
    }
    return application;
}

std::optional<PlatformError> SocketUdpFlow::send(const FlowDatagram& datagram) {
    asio::error_code ec;
    const auto buffer = asio::buffer(datagram.payload);
    const auto sender = numeric(datagram.endpoint);
    // A reply socket is used only for a numeric sender of the application's family; otherwise the
    // datagram leaves from the app-facing socket's own address.
    if (sender && sender->protocol() == unmapped(*application_).protocol()) {
        if (auto source = replySocketFor(*sender)) {
            source->socket.send(buffer, 0, ec);
            return platformErrorIf(ec);
        }
    }
    auto& socket = appFacing_->socket;
    asio::error_code ignored;
    socket.send_to(buffer, applicationAs(socket.local_endpoint(ignored).protocol()), 0, ec);
    return platformErrorIf(ec);
}

std::shared_ptr<SocketUdpFlow::Source> SocketUdpFlow::replySocketFor(const asio::ip::udp::endpoint& sender) {
    for (auto it = replySockets_.begin(); it != replySockets_.end(); ++it) {
        if (it->sender == sender) {
            // A hit moves to the front, so the list stays in most-recently-used order and eviction
            // takes the least recently used entry.
            replySockets_.splice(replySockets_.begin(), replySockets_, it);
            return replySockets_.front().source;
        }
    }
    asio::ip::udp::socket socket(context_);
    asio::error_code ec;
    socket.open(sender.protocol(), ec);
    if (!ec) {
        socket.non_blocking(true, ec);
        // Each call overwrites ec, so only the outcome of bind decides whether this socket is
        // used.
        socket.set_option(asio::socket_base::reuse_address(true), ec);
        // Needs CAP_NET_ADMIN; without it only local addresses bind, which the bind below tells.
        if (sender.protocol() == asio::ip::udp::v4()) {
            setFlag(socket, SOL_IP, IP_TRANSPARENT);
        } else {
            setFlag(socket, SOL_IPV6, IPV6_TRANSPARENT);
        }
        socket.bind(sender, ec);
    }
    if (!ec) {
        // Connecting lets replies go out without an address and limits what this socket receives
        // to the application.
        socket.connect(applicationAs(sender.protocol()), ec);
    }
    std::shared_ptr<Source> source;
    if (!ec) {
        source = std::make_shared<Source>(Source{std::move(socket), sender});
    }
    // A failed setup is cached as a null source, so this sender uses the fallback path until its
    // entry is evicted, with no retry.
    replySockets_.push_front(ReplySocket{sender, source});
    // The evicted source's pending wait completes with operation_aborted and is ignored; the
    // handler's shared pointer keeps the source alive until then.
    if (replySockets_.size() > maximumReplySockets) {
        if (const auto& oldest = replySockets_.back().source) {
            asio::error_code ignored;
            oldest->socket.close(ignored);
        }
        replySockets_.pop_back();
    }
    if (source) {
        // Arming now means traffic arriving on the new socket is read while a read is pending.
        armWaits();
    }
    return source;
}

// The error is ignored: a UDP read side just stops. Queued datagrams are dropped, a pending read
// ends with an empty list, and waits are cancelled.
void SocketUdpFlow::closeReadWithError(std::optional<PlatformError>) {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->readClosed_) {
            return;
        }
        self->readClosed_ = true;
        self->inbox_.clear();
        if (self->pendingRead_) {
            auto completion = std::move(*self->pendingRead_);
            self->pendingRead_.reset();
            asio::post(self->strand_, [self, completion = std::move(completion)] {
                completion(std::vector<FlowDatagram>{}, std::nullopt);
            });
        }
        self->forEachSource([](const std::shared_ptr<Source>& source) {
            asio::error_code ignored;
            source->socket.cancel(ignored);
        });
        if (self->writeClosed_) {
            self->closeAll();
        }
    });
}

void SocketUdpFlow::closeWriteWithError(std::optional<PlatformError>) {
    asio::post(strand_, [self = shared_from_this()] {
        // Sends are synchronous, so there are no writes in flight to wait for before closing.
        self->writeClosed_ = true;
        if (self->readClosed_) {
            self->closeAll();
        }
    });
}

void SocketUdpFlow::closeAll() {
    // Idempotent, so a repeated close on either side does nothing.
    if (socketsClosed_) {
        return;
    }
    socketsClosed_ = true;
    forEachSource([](const std::shared_ptr<Source>& source) {
        asio::error_code ignored;
        source->socket.close(ignored);
    });
    // The reply entries are dropped after their sockets are closed, which keeps later sends from
    // reusing them.
    replySockets_.clear();
}

}  // namespace ferrow::platform::real
