#pragma once

#include <string>

namespace ferrow::test {

// Moves this process into a network namespace of its own, with loopback up and the addresses
// 198.18.0.1 and 198.18.0.2 on it: destinations that are not local by the proxy's rules, yet
// reachable without leaving the machine. Call from main() before any thread starts (a namespace
// change applies to the calling thread and to what it starts afterwards). Needs root; without it
// the tests that need the network skip with the reason.
void setUpTestNetwork();
bool testNetworkReady();
const std::string& testNetworkProblem();

}  // namespace ferrow::test
