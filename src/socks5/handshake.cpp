/*
 * Drives the SOCKS5 client exchange on a connection as a chain of callbacks. run sends the
 * greeting and reads the method choice, login optionally authenticates, and request sends the
 * command and reads the reply, whose bound address takes one or two further reads. A failing step
 * calls completion with a Failure and stops the chain; the last step calls it with the bound
 * Target. The Handshake is copied by value into the callbacks and holds the connection weakly, so
 * a pending step never keeps the connection alive.
 */
#include "socks5/handshake.hpp"

#include <utility>

#include "socks5/messages.hpp"

namespace ferrow::Socks5 {

Handshake::Handshake(const std::shared_ptr<platform::Connection>& conn, std::string username,
                     std::string password, Command command, Target target, platform::Queue& queue)
    : conn_(conn),
      username_(std::move(username)),
      password_(std::move(password)),
      command_(command),
      target_(std::move(target)),
      queue_(&queue) {}

void Handshake::run(Completion completion) const {
    // self = *this copies the handshake, so the chain doesn't depend on the original object.
    // loginOffered shapes both the greeting and which method replies are accepted.
    send(messages::greeting(loginOffered()), completion, [self = *this, completion] {
        self.read(messages::methodReplyLength, completion, [self, completion](Bytes reply) {
            auto choice = messages::parseMethodReply(reply, self.loginOffered());
            if (auto* failure = std::get_if<Failure>(&choice)) {
                completion(std::move(*failure));
            } else if (std::get<messages::MethodChoice>(choice) == messages::MethodChoice::login) {
                self.login(completion);
            } else {
                self.request(completion);
            }
        });
    });
}

void Handshake::login(Completion completion) const {
    send(messages::loginMessage(username_, password_), completion, [self = *this, completion] {
        self.read(messages::loginReplyLength, completion, [self, completion](Bytes reply) {
            // parseLoginReply yields a Failure only for a rejected login; no failure means the
            // request may follow.
            if (auto failure = messages::parseLoginReply(reply)) {
                completion(std::move(*failure));
            } else {
                self.request(completion);
            }
        });
    });
}

void Handshake::request(Completion completion) const {
    send(messages::requestMessage(command_, target_), completion, [self = *this, completion] {
        self.read(messages::replyHeaderLength, completion, [self, completion](Bytes header) {
            auto layout = messages::parseRequestReplyHeader(header);
            if (auto* failure = std::get_if<Failure>(&layout)) {
                // A refusal ends here: nothing after the header is read.
                completion(std::move(*failure));
                return;
            }
            const auto& bound = std::get<messages::BoundAddressLayout>(layout);
            // A fixed-length address is read in one step. A name needs its length byte first, and
            // that byte is kept as the prefix of the body.
            if (bound.fixedLength) {
                self.readBoundAddress(bound.atyp, *bound.fixedLength, {}, completion);
                return;
            }
            const std::uint8_t atyp = bound.atyp;
            self.read(messages::nameLengthLength, completion, [self, completion, atyp](Bytes length) {
                // The count nameRemainder derives from the length byte is read next. The length
                // byte is then prepended so that parseBoundAddress sees the whole field.
                self.readBoundAddress(atyp, messages::nameRemainder(length[0]), length, completion);
            });
        });
    });
}

void Handshake::readBoundAddress(std::uint8_t atyp, std::size_t length, Bytes prefix,
                                 Completion completion) const {
    // This final step captures no Handshake, since nothing but completion follows it.
    read(length, completion, [atyp, prefix = std::move(prefix), completion](Bytes rest) {
        Bytes body = prefix;
        body.insert(body.end(), rest.begin(), rest.end());
        auto parsed = messages::parseBoundAddress(atyp, body);
        if (auto* failure = std::get_if<Failure>(&parsed)) {
            completion(std::move(*failure));
        } else {
            completion(std::move(std::get<Target>(parsed)));
        }
    });
}

void Handshake::send(Bytes bytes, Completion completion, std::function<void()> then) const {
    auto conn = conn_.lock();
    if (!conn) {
        return;  // the call has finished and let the connection go; nobody waits for this step
    }
    // Any send error becomes an Unreachable failure that carries the platform's text.
    conn->send(std::move(bytes), platform::SendContext::defaultMessage, true,
               [queue = queue_, completion = std::move(completion),
                then = std::move(then)](std::optional<platform::PlatformError> error) {
                   FERROW_ASSERT_ON_QUEUE(*queue);
                   (void)queue;  // only the debug check reads it
                   if (error) {
                       completion(Failure::unreachable(error->description));
                       return;
                   }
                   then();
               });
}

void Handshake::read(std::size_t count, Completion completion, std::function<void(Bytes)> then) const {
    auto conn = conn_.lock();
    if (!conn) {
        return;  // as in send
    }
    // The minimum and maximum are both count, so a successful read delivers exactly count bytes. A
    // shorter or missing delivery without an error is treated as the proxy closing.
    conn->receive(count, count,
                  [queue = queue_, count, completion = std::move(completion), then = std::move(then)](
                      std::optional<Bytes> data, bool, std::optional<platform::PlatformError> error) {
                      FERROW_ASSERT_ON_QUEUE(*queue);
                      (void)queue;  // only the debug check reads it
                      (void)queue;  // only the debug check reads it
                      // The error comes first; the end-of-stream flag is not consulted.
                      if (error) {
                          completion(Failure::unreachable(error->description));
                      } else if (!data || data->size() != count) {
                          completion(Failure::closed());
                      } else {
                          then(std::move(*data));
                      }
                  });
}

}  // namespace ferrow::Socks5
