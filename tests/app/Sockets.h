#pragma once
// Loopback socket helpers for the window and headless tests.

#include <cstdint>
#include <string>

namespace testing_sockets {

// A port on which nothing listens on 127.0.0.1 right now, from below the range the
// kernel gives client connections.
uint16_t FreePort();

// Whether a TCP connection to the loopback address on port succeeds.
bool Accepts(uint16_t port, bool ipv6 = false);

// Sends request to 127.0.0.1:port and returns everything read until the server closes
// (at most five seconds). Empty when the connection fails.
std::string Exchange(uint16_t port, const std::string& request);

} // namespace testing_sockets
