/*
 * Wraps a platform Connection so tests can wait for what its callbacks report from other threads.
 * Watched installs a state handler on construction and has receive and send helpers, each pushing
 * into a Mailbox that the test thread pops with a bounded wait. The mailboxes are held by shared
 * pointers that the handlers copy, so a callback that runs late still has a live mailbox.
 * Destruction clears the state handler and then cancels the connection.
 */
#pragma once

#include <memory>
#include <optional>

#include "integration/platform/loopback.hpp"
#include "platform/connection.hpp"

namespace ferrow::test {

// One receive completion: the data if any, whether the sender marked the content complete, and the
// error.
struct Received {
    std::optional<Bytes> data;
    bool isComplete = false;
    std::optional<platform::PlatformError> error;
};

// A connection with its state reports and completions collected for the test thread.
struct Watched {
    std::shared_ptr<platform::Connection> connection;
    // Each mailbox is created once per Watched, and handlers capture their own copy of its
    // pointer.
    std::shared_ptr<Mailbox<platform::ConnectionState>> states =
        std::make_shared<Mailbox<platform::ConnectionState>>();
    std::shared_ptr<Mailbox<Received>> received = std::make_shared<Mailbox<Received>>();
    std::shared_ptr<Mailbox<std::optional<platform::PlatformError>>> sent =
        std::make_shared<Mailbox<std::optional<platform::PlatformError>>>();

    // The state handler is set here, so any state reported after construction is collected.
    explicit Watched(std::shared_ptr<platform::Connection> made) : connection(std::move(made)) {
        connection->setStateHandler(
            [states = states](const platform::ConnectionState& state) { states->push(state); });
    }
    // The handler is cleared before cancel, so states reported during or after cancellation are
    // not pushed.
    ~Watched() {
        connection->setStateHandler({});
        connection->cancel();
    }
    // Copying is deleted because each copy's destructor would clear the handler and cancel the
    // same connection again.
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // The first report past setting up: ready, waiting, failed or cancelled.
    std::optional<platform::ConnectionState> settled() {
        using Kind = platform::ConnectionState::Kind;
        // Each pop waits up to patience; setup and preparing reports are skipped, and an empty
        // mailbox after the wait returns nullopt.
        while (auto state = states->pop()) {
            if (state->kind != Kind::setup && state->kind != Kind::preparing) {
                return state;
            }
        }
        return std::nullopt;
    }

    // Each call starts one receive; its completion lands in received as one Received entry.
    void receive(std::size_t minimum, std::size_t maximum) {
        connection->receive(minimum, maximum, [received = received](auto data, bool complete, auto error) {
            received->push(Received{std::move(data), complete, std::move(error)});
        });
    }
    void receiveMessage() {
        connection->receiveMessage([received = received](auto data, bool complete, auto error) {
            received->push(Received{std::move(data), complete, std::move(error)});
        });
    }
    // The text is converted with bytes(); the send's completion error, or nullopt on success, is
    // pushed to sent.
    void send(const std::string& content,
              platform::SendContext context = platform::SendContext::defaultMessage) {
        connection->send(
            bytes(content), context, true,
            [sent = sent](std::optional<platform::PlatformError> error) { sent->push(std::move(error)); });
    }
};

}  // namespace ferrow::test
