/*
 * Serves each connection of a LoopbackTcpServer by writing back whatever arrives, until the stream
 * ends or the stop signal is raised. Only after the loop ends does it shut down its sending side.
 */
#include "support/tcp_echo_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrow::test {

TcpEchoServer::TcpEchoServer(const std::string& address)
    : server_(
          [](UniqueFd connection, const StopSignal& stop) {
          std::uint8_t buffer[65536];
          while (waitFor(connection.get(), POLLIN, &stop) == WaitResult::ready) {  // ends with stream/stop
              const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
              // An interrupted recv is retried rather than treated as the end.
              if (n < 0 && errno == EINTR) {
                  continue;
              }
              // Zero means the client ended its side; a negative value is a failure.
              if (n <= 0) {
                  break;
              }
              // When the send fails, it returns without the shutdown, and `connection` closes the
              // socket as it goes out of scope.
              if (!sendAll(connection.get(), buffer, static_cast<std::size_t>(n), &stop)) {
                  return;
              }
          }
          ::shutdown(connection.get(), SHUT_WR);
          },
          address) {}

}  // namespace ferrow::test
