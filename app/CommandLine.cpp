/*
 * Turns the argument list into one TCommandLine that says which mode to run and with which values,
 * and supplies the help, version and no-display texts. ParseCommandLine walks the arguments once,
 * hands numeric values to the small parsers above it and checks combinations after the loop, so
 * --headless may stand before or after the options that need it. Bad input is reported through
 * Mode and Error, not by an exception. The port stays text and is not checked here.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cstdint>

#include "web/BrowserFiles.h"

#ifndef RESTDESK_VERSION
// VersionText pastes this between two literals, so a build that defines it must give a quoted
// string literal.
#define RESTDESK_VERSION "unknown"
#endif

namespace app {

namespace {

// Whether text is a whole number of seconds from 0 to a day.
bool ParseSeconds(const std::string& text, int& seconds) {
  // std::stoi throws on empty or out-of-range text and accepts a sign or leading blanks, so these
  // are refused first. Five digits give at most 99999, which fits an int.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  seconds = std::stoi(text);
  // A number such as 90000 is already stored in seconds when this returns false, so a caller must
  // not use it after a failure.
  return seconds <= 86400;
}

// A whole number from 1 to a billion, in decimal digits only.
bool ParseSessionLimit(const std::string& text, std::size_t& value) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long parsed = std::stoull(text);
  // Ten digits reach 9999999999, so the range still needs a check. On failure value is untouched
  // and keeps its default.
  if (parsed < 1 || parsed > 1000000000)
    return false;
  value = static_cast<std::size_t>(parsed);
  return true;
}

// Decimal digits, then optionally K, M or G (times 1024, 1024², 1024³).
bool ParseByteCount(const std::string& text, uint64_t& bytes) {
  size_t digits = 0;
  uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    // Refuses before the next step could wrap: the bound is 1844674407370955160, and ten times
    // that plus 9 still fits 64 bits.
    if (value > (UINT64_MAX - 9) / 10)
      return false;
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
  }
  // The rest must be exactly one unit letter or nothing: "1.5K" leaves ".5K" and "10k" leaves "k",
  // and both are refused.
  const std::string unit = text.substr(digits);
  int shift = 0;
  if (unit == "K")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (!unit.empty())
    return false;
  // A lone "K" has no digits. The second test keeps the shift from losing high bits: with G the
  // largest number is 17179869183. "10M" passes and gives 10 << 20, or 10485760.
  if (digits == 0 || value > (UINT64_MAX >> shift))
    return false;
  bytes = value << shift;
  return true;
}

// Whole seconds that still fit a millisecond wait.
bool ParseTimeoutSeconds(const std::string& text, uint32_t& seconds) {
  if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(text);
  // 2000000 seconds are 2000000000 milliseconds, just under the signed 32-bit maximum of
  // 2147483647.
  if (value > 2000000)
    return false;
  seconds = static_cast<uint32_t>(value);
  return true;
}

// Whether text is a whole number from 0 to a billion.
bool ParseCount(const std::string& text, size_t& count) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Unlike the session limit, 0 passes, as it stands for no limit. count is overwritten even when
  // the range test then fails.
  count = std::stoull(text);
  return count <= 1000000000;
}

} // namespace

// The first help, version or faulty option ends the parse: "--help --port" shows the help, while
// "--max-body x --help" is a usage error. A repeated option replaces its earlier value, except
// --bind, which adds an address.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine result;
  bool headless = false;
  bool writeProxy = false;
  std::string headlessOption; // the first option given that needs --headless
  // Returns a copy of result, so a caller can return it directly. Fields parsed before the error
  // keep their values; Mode is what tells that they do not count.
  const auto usageError = [&result](std::string text) {
    result.Mode = TRunMode::UsageError;
    result.Error = std::move(text);
    return result;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      result.Mode = TRunMode::Help;
      return result;
    }
    if (argument == "-V" || argument == "--version") {
      result.Mode = TRunMode::Version;
      return result;
    }
    if (argument == "--headless") {
      headless = true;
      continue;
    }
    std::string name = argument;
    std::optional<std::string> value;
    // Splits at the first equals sign, so "--access-log=a=b" names the file "a=b". "--port=" gives
    // an empty value, which still counts as given.
    if (const size_t equals = argument.find('='); argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    // Other arguments are kept whole for the toolkit: "-platform xcb" becomes two entries.
    // "--headless=1" lands here too, because the test above matches the bare word.
    if (name != "--port" && name != "--bind" && name != "--access-log" &&
        name != "--drain-seconds" && name != "--max-sessions" && name != "--max-connections" &&
        name != "--write-proxy" && name != "--max-body" && name != "--read-timeout") {
      result.ToolkitArguments.push_back(argument);
      continue;
    }
    if (!value) {
      if (i + 1 == arguments.size())
        return usageError("option " + name +
                          (name == "--write-proxy" ? " needs a directory" : " needs a value"));
      // Takes the next argument whatever it looks like, which "--access-log -" relies on, and
      // moves i past it so that it is not parsed again.
      value = arguments[++i];
    }
    // --access-log also works in the window and --write-proxy is a mode of its own, so neither
    // demands --headless.
    if (name != "--access-log" && name != "--write-proxy" && headlessOption.empty())
      headlessOption = name;
    if (name == "--write-proxy") {
      result.ProxyDirectory = *value;
      writeProxy = true;
    } else if (name == "--port") {
      result.PortText = *value;
    } else if (name == "--bind") {
      if (value->empty())
        return usageError("option --bind needs an address or a host name");
      result.BindAddresses.push_back(*value);
    } else if (name == "--access-log") {
      if (value->empty())
        return usageError("option --access-log needs a file, - or off");
      result.AccessLog = *value;
    } else if (name == "--max-sessions") {
      if (!ParseSessionLimit(*value, result.MaxSessions))
        return usageError("option --max-sessions needs a whole number from 1 to 1000000000");
    } else if (name == "--max-body") {
      if (!ParseByteCount(*value, result.MaxBody))
        return usageError("option --max-body: '" + *value + "' is not a number of bytes");
    } else if (name == "--read-timeout") {
      if (!ParseTimeoutSeconds(*value, result.ReadTimeoutSeconds))
        return usageError("option --read-timeout: '" + *value + "' is not a number of seconds");
    } else if (name == "--max-connections") {
      if (!ParseCount(*value, result.MaxConnections))
        return usageError("option --max-connections needs a whole number (0 to 1000000000)");
    } else if (!ParseSeconds(*value, result.DrainSeconds)) {
      // --drain-seconds is what remains here. A name added to the list above needs its own branch
      // before this one, or its value would be read as drain seconds.
      return usageError("option --drain-seconds needs a whole number of seconds (0 to 86400)");
    }
  }
  if (writeProxy) {
    // Tested before the other combinations, so "--write-proxy out --port 80" gets this message and
    // not the one about --headless.
    if (headless || !headlessOption.empty() || result.AccessLog ||
        !result.ToolkitArguments.empty())
      return usageError("option --write-proxy takes no other option");
    if (result.ProxyDirectory.empty())
      return usageError("option --write-proxy needs a directory");
    result.Mode = TRunMode::WriteProxy;
    return result;
  }
  // No toolkit reads these without a window, so a mistyped option is reported here; in window mode
  // it stays in the result.
  if (headless && !result.ToolkitArguments.empty())
    return usageError("unknown argument '" + result.ToolkitArguments.front() + "'");
  if (!headlessOption.empty() && !headless)
    return usageError("option " + headlessOption +
                      (headlessOption == "--port" ? " needs --headless (in the window, type the port)"
                                                  : " needs --headless"));
  result.Mode = headless ? TRunMode::Headless : TRunMode::Window;
  return result;
}

// The defaults quoted in the text repeat the initial values in TCommandLine and must change
// together with them.
std::string UsageText() {
  return "Usage: restdesk [--access-log FILE]\n"
         "       restdesk --headless [--port PORT] [--bind ADDRESS]... [--access-log FILE|-|off]\n"
         "                [--drain-seconds N] [--max-sessions N] [--max-connections N]\n"
         "                [--max-body BYTES] [--read-timeout SECONDS]\n"
         "       restdesk --write-proxy DIR\n"
         "Opens the restdesk control window, which starts and stops the web server.\n"
         "\n"
         "  --headless           run without a window: start the server at once; SIGTERM or\n"
         "                       SIGINT stops it gracefully, a second one at once\n"
         "  --port PORT          port for --headless (default 8080): decimal, or hexadecimal\n"
         "                       after $, x or 0x\n"
         "  --bind ADDRESS       listen only on this IPv4 or IPv6 address, or on the\n"
         "                       addresses of this host name; repeatable (default: every\n"
         "                       address)\n"
         "  --access-log FILE    one line per request, in the Combined Log Format, appended\n"
         "                       to FILE (reopened on SIGHUP); - for standard output, off for\n"
         "                       none (default: standard output with --headless, none in\n"
         "                       the window)\n"
         "  --drain-seconds N    on a stop, how long requests in flight may take to finish\n"
         "                       (default 10)\n"
         "  --max-sessions N     live REST sessions at most (default 1000000); a new one\n"
         "                       then ends the one idle the longest\n"
         "  --max-connections N  answer 503 Service Unavailable to connections beyond N open\n"
         "                       ones (default 0: no limit)\n"
         "  --max-body BYTES     answer 413 to a request whose body is larger, without\n"
         "                       reading it; K, M or G after the number multiply by 1024,\n"
         "                       1024^2, 1024^3 (default 0: no limit)\n"
         "  --read-timeout SECONDS\n"
         "                       close a connection whose request head takes longer, or\n"
         "                       whose body pauses longer (default 0: no limit)\n" +
         web::WriteProxyUsageLine() +
         "  -h, --help           show this help and exit\n"
         "  -V, --version        show the version and exit\n"
         "\n"
         "Errors (500 answers, failed proxy refreshes) go to standard error, one line each.\n";
}

std::string VersionText() {
  return "restdesk " RESTDESK_VERSION "\n";
}

// An empty variable counts as unset. The last test wants the exact argument "-platform" and does
// not look at its value.
bool DisplayAvailable(const std::function<std::string(const char* name)>& environment,
                      const std::vector<std::string>& toolkitArguments) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (!environment(name).empty())
      return true;
  return std::ranges::find(toolkitArguments, "-platform") != toolkitArguments.end();
}

std::string NoDisplayText() {
  return "restdesk: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
         "use --headless to run the server without a window\n";
}

} // namespace app
