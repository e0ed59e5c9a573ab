#pragma once
// The server without a window: started at once, stopped by SIGINT or SIGTERM.

#include <functional>
#include <ostream>
#include <string>

#include "hosting/HTTPWebBridge.h"

namespace app {

// Starts the server on the port text (the window's integer syntax), writes
// "restdesk listening on port N" to out once it listens, waits for SIGINT or SIGTERM,
// ends all sessions (endAllSessions, when given), stops the server and returns 0.
// A failed start writes the message to err and returns 1. Call it before any other
// thread exists: the two signals are blocked for the whole process while it runs.
int RunHeadless(const std::string& portText, const std::function<void()>& endAllSessions,
                std::ostream& out, std::ostream& err,
                hosting::THTTPWebBridge::TSettings settings = {});

} // namespace app
