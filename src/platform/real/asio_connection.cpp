/*
 * Runs a connection's state machine and its queued sends and receives on an asio io_context. Every
 * public call posts its work there with a shared_from_this reference, so the object outlives the
 * handler and the deques are touched only from handlers. Sends and receives wait in deques, and at
 * most one of each is handed over at a time; writing_ and reading_ mark it, and completeSend and
 * completeReceive pop the front and pump the next. Nothing is handed over until the phase is
 * ready. Stopping, by cancel or failure, records the error, calls closeTransport, reports the
 * state and fails the waiting operations through posted completions.
 */
#include "platform/real/asio_connection.hpp"

#include <asio/post.hpp>
#include <cerrno>

namespace ferrow::platform {

namespace {

// Takes the operations of `queue` that wait; the one in flight stays, for its own handler.
template <typename Pending>
std::deque<Pending> takeWaiting(std::deque<Pending>& queue, bool inFlight) {
    // The moved-from deque is cleared so it is known to be empty before the in-flight entry goes
    // back.
    std::deque<Pending> waiting = std::move(queue);
    queue.clear();
    // The front is the operation already handed over, and it stays for its handler to pop. With
    // three sends and writing_ true, one stays and two are returned.
    if (inFlight && !waiting.empty()) {
        queue.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    return waiting;
}

}  // namespace

AsioConnection::AsioConnection(asio::io_context& context) : context_(context), reporter_(context) {}

void AsioConnection::setStateHandler(StateHandler handler) { reporter_.setHandler(std::move(handler)); }

void AsioConnection::start() {
    asio::post(context_, [self = shared_from_this()] { self->doStart(); });
}

void AsioConnection::cancel() {
    asio::post(context_, [self = shared_from_this()] { self->doCancel(); });
}

void AsioConnection::send(Bytes content, SendContext context, bool isComplete, SendCompletion completion) {
    // The flag is true only when the context is finalMessage and isComplete also holds.
    PendingSend pending{std::move(content), context == SendContext::finalMessage && isComplete,
                        std::move(completion)};
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->sends_.push_back(std::move(pending));
        self->pumpSends();
    });
}

void AsioConnection::queueReceive(PendingReceive pending) {
    asio::post(context_, [self = shared_from_this(), pending = std::move(pending)]() mutable {
        self->receives_.push_back(std::move(pending));
        self->pumpReceives();
    });
}

void AsioConnection::doStart() {
    // A second start, or a start after cancel or failure, is ignored.
    if (phase_ != Phase::idle) {
        return;
    }
    phase_ = Phase::preparing;
    report(ConnectionState::preparing());
    begin();
}

void AsioConnection::doCancel() {
    // A cancel after a failure still runs stop, replacing the failed phase and the recorded error.
    if (phase_ == Phase::cancelled) {
        return;
    }
    // Operations on the socket come back with "Operation canceled".
    stop(Phase::cancelled, detail::systemError(ECANCELED), ConnectionState::cancelled());
}

void AsioConnection::becomeReady() {
    phase_ = Phase::ready;
    report(ConnectionState::ready());
    // Sends and receives queued while preparing or waiting start moving now.
    pumpSends();
    pumpReceives();
}

void AsioConnection::becomeWaiting(const PlatformError& error) {
    // Queued operations are not aborted here; they stay until the connection is ready or stops.
    phase_ = Phase::waiting;
    report(ConnectionState::waiting(error));
}

void AsioConnection::fail(const PlatformError& error) {
    stop(Phase::failed, error, ConnectionState::failed(error));
}

void AsioConnection::stop(Phase phase, const PlatformError& error, ConnectionState state) {
    // The phase and failure_ are set before the report, so a state handler already sees the
    // connection stopped; queued operations are failed last.
    phase_ = phase;
    failure_ = error;
    closeTransport();
    report(std::move(state));
    abortQueued(error);
}

bool AsioConnection::mayHandOver(bool busy, bool empty) {
    if (busy || empty) {
        return false;
    }
    // Operations queued after a stop (posted before it ran) are failed here with the recorded
    // error instead of waiting forever.
    if (isStopped()) {
        abortQueued(*failure_);
        return false;
    }
    // While idle, preparing or waiting, the operation stays queued.
    return phase_ == Phase::ready;
}

void AsioConnection::pumpSends() {
    if (mayHandOver(writing_, sends_.empty())) {
        writing_ = true;
        writeFront();
    }
}

void AsioConnection::pumpReceives() {
    if (mayHandOver(reading_, receives_.empty())) {
        reading_ = true;
        readFront();
    }
}

void AsioConnection::completeSend(std::optional<PlatformError> error) {
    // The flag is cleared and the front popped before the completion runs, and then the next
    // waiting send is pumped.
    writing_ = false;
    PendingSend done = std::move(sends_.front());
    sends_.pop_front();
    if (done.completion) {
        done.completion(std::move(error));
    }
    pumpSends();
}

void AsioConnection::completeReceive(std::optional<Bytes> data, bool isComplete,
                                     std::optional<PlatformError> error) {
    reading_ = false;
    PendingReceive done = std::move(receives_.front());
    receives_.pop_front();
    if (done.completion) {
        done.completion(std::move(data), isComplete, std::move(error));
    }
    pumpReceives();
}

void AsioConnection::abortQueued(const PlatformError& error) {
    // Completions run later on the queue, so nothing can re-enter while the lists are emptied.
    auto sends = takeWaiting(sends_, writing_);
    auto receives = takeWaiting(receives_, reading_);
    // Each posted completion gets its own copy of the error; receives also get no data and
    // isComplete false.
    for (auto& pending : sends) {
        if (pending.completion) {
            asio::post(context_, [completion = std::move(pending.completion), error] { completion(error); });
        }
    }
    for (auto& pending : receives) {
        if (pending.completion) {
            asio::post(context_, [completion = std::move(pending.completion), error] {
                completion(std::nullopt, false, error);
            });
        }
    }
}

// Passes a shared reference to the reporter along with the state.
void AsioConnection::report(ConnectionState state) { reporter_.report(shared_from_this(), std::move(state)); }

}  // namespace ferrow::platform
