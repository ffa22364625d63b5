/*
 * Sets up the network namespace once and records the outcome. Each failed step stores its reason
 * in place of the default text and returns early, so testNetworkReady and testNetworkProblem
 * report to the tests, which skip with that reason when it is not ready.
 */
#include "integration/provider/test_network.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ferrow::test {
namespace {
bool ready = false;
// Reported as it stands when setUpTestNetwork was never called.
std::string problem = "the test network was not set up";
}  // namespace

void setUpTestNetwork() {
    if (geteuid() != 0) {
        problem = "needs root to create a network namespace";
        return;
    }
    // Reached only as root; from here on this thread is in the new, empty namespace even if a
    // later step fails.
    if (unshare(CLONE_NEWNET) != 0) {
        problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return;
    }
    // Fixed commands; nothing from outside reaches the shell.
    if (std::system(
            "ip link set lo up && ip addr add 198.18.0.1/32 dev lo && ip addr add 198.18.0.2/32 dev lo") !=
        0) {
        problem = "could not configure loopback in the new namespace";
        return;
    }
    ready = true;
}

bool testNetworkReady() { return ready; }
const std::string& testNetworkProblem() { return problem; }

}  // namespace ferrow::test
