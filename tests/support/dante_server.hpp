#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ferrow::test {

// A real SOCKS5 proxy for integration tests: /usr/sbin/danted (Dante 1.4) started as a child
// process on 127.0.0.1 and a free port, with a configuration generated into a fresh temporary
// directory, stopped (SIGTERM, then SIGKILL) and cleaned up by the destructor. Owned by one test,
// used from its thread.
//
// What Dante does, as observed with 1.4.2, that the tests rely on:
// - UDP ASSOCIATE with DST 0.0.0.0:0 is answered with BND.ADDR 127.0.0.1 (the `internal` address)
//   and a fresh UDP port per association.
// - With DST 0.0.0.0:0 the client's UDP source is not tied to the control connection's address:
//   the first datagram from any address that the rules let through (here 127.0.0.0/8, so also
//   127.0.0.2) fixes the client's UDP address and port, and datagrams from any other port are then
//   dropped silently. When the request names an address and port, only datagrams from exactly
//   that source are relayed. Replies come back from the same relay port, wrapped with the
//   replying host's address and port (ATYP 1); outbound datagrams leave from 127.0.0.1.
// - A blocked UDP ASSOCIATE, and a CONNECT to a blocked port, are answered with REP 2
//   ("not allowed by ruleset"); a CONNECT to a closed loopback port gets REP 5.
// - With the username method, a wrong password gets the RFC 1929 reply 01 01 and the connection
//   is closed; a client that offers only "no authentication" gets METHOD 0xFF.
// - The username method checks the system password database, so the login variant uses a
//   dedicated local account (see testUser()).
// - Dante answers the greeting only after the whole configuration is loaded; readiness is the
//   port accepting connections and the log saying the server runs.
class DanteServer {
public:
    struct Options {
        bool requireLogin = false;                 // socksmethod: username (else none)
        bool allowUdp = true;                      // false: UDP ASSOCIATE refused with REP 2
        std::optional<std::uint16_t> blockedPort;  // CONNECT to 127.0.0.0/8 on this port: REP 2
    };

    struct Availability {
        bool ok = false;
        std::string reason;  // why not, for GTEST_SKIP
        explicit operator bool() const { return ok; }
    };

    struct Credentials {
        std::string username;
        std::string password;
    };

    // Root and an executable danted are needed; a test skips with the reason otherwise.
    static Availability available();

    // The local account that the login variant accepts: "ferrowtest", without home directory or
    // login shell, created when missing. Its password is random and set with chpasswd; it is kept,
    // with the hash it produced, in a root-only file under /run so that test processes running
    // side by side (a file lock serialises them) agree on it, and it is replaced whenever the
    // account's hash no longer matches. Throws when the account cannot be set up.
    static Credentials testUser();

    // Starts danted and waits (bounded) until it accepts connections; throws with the log on
    // failure.
    DanteServer();
    explicit DanteServer(Options options);
    ~DanteServer();
    DanteServer(const DanteServer&) = delete;
    DanteServer& operator=(const DanteServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& username() const { return credentials_.username; }
    const std::string& password() const { return credentials_.password; }
    // Dante's log and its standard output/error, for diagnostics.
    std::string log() const;
    // Stops danted and removes the temporary directory. Idempotent.
    void stop();

private:
    bool start();  // one attempt on a fresh port; false when danted did not come up
    void terminate();

    Options options_;
    Credentials credentials_;
    std::string directory_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace ferrow::test
