/*
 * Turns the program's arguments and an optional configuration file into one TCommandLine, and
 * builds the help, version and no-display texts. A single option table drives it: the argument
 * scan, the file's keys and the help text all take names, scopes and Apply functions from there.
 * ParseCommandLine first names and collects the arguments, then checks which may stand together,
 * applies the file, applies the collected arguments over it, and last checks settings that depend
 * on one another. Wrong input gives a result of mode UsageError with a message instead of
 * settings.
 */
#include "runner/CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "hosting/TrustedProxies.h"
#include "runner/ConfigFile.h"

#ifndef RESTDESK_VERSION
// Used when the build defines no version; VersionText prints it for a program that brings none of
// its own.
#define RESTDESK_VERSION "unknown"
#endif

namespace runner {

namespace {

// Runs before a text is converted, so a sign, a blank or an empty text is refused and std::stoi
// and its kin cannot throw. maxDigits bounds the value: 5 digits reach 99999 at most. Leading
// zeros count as digits, so "00080" passes as a port and "000080" does not.
bool AllDigits(const std::string& text, size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether text is a whole number of seconds from 0 to a day.
bool ParseSeconds(const std::string& text, int& seconds) {
  if (!AllDigits(text, 5))
    return false;
  // Stored before the range is checked, so the caller must not use seconds after false;
  // ParseCommandLine drops its whole result then. "86400" passes, "86401" is stored but refused.
  seconds = std::stoi(text);
  return seconds <= 86400;
}

// A whole number from 1 to a billion, in decimal digits only.
bool ParseSessionLimit(const std::string& text, std::size_t& value) {
  if (!AllDigits(text, 10))
    return false;
  // Ten digits reach 9999999999, more than 32 bits hold, so the range is checked in a wider type
  // before the value is converted to size_t.
  const unsigned long long parsed = std::stoull(text);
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
    // Leaves room for one more digit before multiplying: value * 10 + 9 must still fit 64 bits, or
    // the number would wrap round to a small one.
    if (value > (UINT64_MAX - 9) / 10)
      return false;
    value = value * 10 + static_cast<uint64_t>(text[digits] - '0');
  }
  // What follows the digits must be exactly one capital letter or nothing, so "1k", "1KB" and "1
  // K" are refused.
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
  // Refuses a unit without digits, such as "K", and a product beyond 64 bits: with G the shift is
  // 30, so the number may be at most 17179869183. "2M" gives 2 << 20, which is 2097152. bytes is
  // written only on success.
  if (digits == 0 || value > (UINT64_MAX >> shift))
    return false;
  bytes = value << shift;
  return true;
}

// Whole seconds that still fit a millisecond wait.
bool ParseTimeoutSeconds(const std::string& text, uint32_t& seconds) {
  if (!AllDigits(text, 7))
    return false;
  const unsigned long value = std::stoul(text);
  // 2000000 seconds are 2000000000 ms, which still fits a signed 32-bit count of at most
  // 2147483647.
  if (value > 2000000)
    return false;
  seconds = static_cast<uint32_t>(value);
  return true;
}

// Whether text is a whole number from 0 to a billion.
bool ParseCount(const std::string& text, size_t& count) {
  if (!AllDigits(text, 10))
    return false;
  // Written even when the answer is false, as in ParseSeconds, so count is meaningful only after
  // true.
  count = std::stoull(text);
  return count <= 1000000000;
}

// "*", or an origin as a browser sends it: http or https, a host, maybe a port, no path.
bool IsOrigin(const std::string& text) {
  if (text == "*")
    return true;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (text.compare(0, scheme.size(), scheme) != 0)
      continue;
    const std::string host = text.substr(scheme.size());
    return !host.empty() && host.find_first_of("/?#@ \t") == std::string::npos;
  }
  return false;
}

// The headless port: plain decimal, so that a service never listens elsewhere than its
// configuration says (the window keeps its box's wider syntax and 16-bit cut).
bool ParsePort(const std::string& text) {
  // The digit check must come first: it keeps std::stoul from throwing on text that is no number.
  return AllDigits(text, 5) && std::stoul(text) <= 65535;
}

// "ADDRESS:PORT", "[IPV6]:PORT" or ":PORT"; the port as --port takes it.
bool ParseListenAddress(const std::string& text) {
  // The last colon separates the port, since an IPv6 host has colons of its own. "[::1]:9100"
  // splits into "[::1]" and "9100"; "[::1]" without a port splits inside the brackets and fails,
  // as "1]" is no port.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || !ParsePort(text.substr(colon + 1)))
    return false;
  const std::string host = text.substr(0, colon);
  // Something must stand between the brackets, so "[]:80" is refused; whether it is an IPv6
  // address is not checked here.
  if (host.starts_with('['))
    return host.size() > 2 && host.back() == ']';
  // An IPv6 address without brackets is refused, because its end and the port cannot be told
  // apart: "::1:9100" leaves the host "::1". An empty host, as in ":9100", passes.
  return host.find(':') == std::string::npos;
}

// Shared by on/off options. The command line supplies "true", while the configuration file can
// also supply another value, which switches the flag off. It has no failure to report, so the
// error text is empty.
std::string ApplyFlag(bool& flag, const std::string& value) {
  flag = value == "true";
  return "";
}

// The window toolkit's own options, passed on to it; those that take a value take the next
// argument (or "=value"). Anything else with one dash is refused before a display is sought.
struct TToolkitOption {
  std::string_view Name;
  bool TakesValue;
};
// TakesValue decides whether ParseCommandLine hands over the following argument too. A wrong value
// here would either take an option of this program as the toolkit's value or leave that value
// behind as an unknown argument.
constexpr TToolkitOption ToolkitOptions[] = {
    {"-platform", true},        {"-platformpluginpath", true},
    {"-platformtheme", true},   {"-plugin", true},
    {"-qwindowgeometry", true}, {"-qwindowicon", true},
    {"-qwindowtitle", true},    {"-display", true},
    {"-geometry", true},        {"-style", true},
    {"-stylesheet", true},      {"-session", true},
    {"-qmljsdebugger", true},   {"-reverse", false},
    {"-widgetcount", false},    {"-nograb", false},
    {"-dograb", false},         {"-sync", false},
};

// Compares only the part before "=", so "-style=fusion" finds "-style"; without "=", find gives
// npos and substr keeps the whole argument. Returns null for a name not in the table.
const TToolkitOption* FindToolkitOption(const std::string& argument) {
  const std::string name = argument.substr(0, argument.find('='));
  for (const TToolkitOption& option : ToolkitOptions)
    if (option.Name == name)
      return &option;
  return nullptr;
}

} // namespace

// Built once, on first use, and not changed afterwards, so pointers to its entries stay valid and
// can be compared to tell whether two options are the same. The order of the entries is the order
// in the help text. Apply stores a value and returns "", or returns an error that brings its own
// leading blank or colon, since callers put the option or key in front: "option --port" + ": 'x'
// is not a port number...". An entry without ConfigKey cannot be set in the configuration file.
const std::vector<TOption>& OptionTable() {
  static const std::vector<TOption> table = {
      {.Name = "--headless",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Early,
       .Apply = [](TCommandLine& line, const std::string&) -> std::string {
         // Takes effect during the scan, before the scopes of the collected options are checked,
         // so --headless may stand before or after the options that need it.
         line.Mode = TRunMode::Headless;
         return "";
       },
       .Help = "run without a window: start the server at once; SIGTERM or\n"
               "SIGINT stops it gracefully, a second one at once"},
      {.Name = "--config",
       .ValueName = "FILE",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a file";
         // By the time this runs, ParseCommandLine has already picked the path out of the
         // collected arguments and read the file; this stores the same path again and catches the
         // empty value.
         line.ConfigFile = value;
         return "";
       },
       .Help = "read options for --headless from FILE, one key per option\n"
               "(port = 8080, bind = [\"::1\"], ...); the command line overrides\n"
               "it (default /etc/restdesk/restdesk.conf, when it exists)"},
      {.Name = "--port",
       .ValueName = "PORT",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "port",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (!ParsePort(value))
           return ": '" + value + "' is not a port number (0 to 65535, in decimal)";
         // Kept as text; ParseCommandLine converts it only to compare it with the TLS port.
         // ParsePort has made sure that the conversion succeeds.
         line.PortText = value;
         return "";
       },
       .Help = "port for --headless (default 8080), 0 to 65535 in decimal;\n"
               "0: one the system picks"},
      {.Name = "--bind",
       .ValueName = "ADDRESS",
       .Kind = TValueKind::Repeated,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "bind",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs an address or a host name";
         // Adds to the list, so the command line's addresses would join the file's if
         // ApplyConfigFile did not skip a key that the command line repeats.
         line.BindAddresses.push_back(value);
         return "";
       },
       .Help = "listen only on this IPv4 or IPv6 address, or on the\n"
               "addresses of this host name; repeatable (default: every\n"
               "address)"},
      {.Name = "--access-log",
       .ValueName = "FILE",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Any,
       .ConfigKey = "access-log",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a file, - or off";
         // "-" and "off" are stored like a file name; telling them apart is left to the code that
         // opens the log.
         line.AccessLog = value;
         return "";
       },
       .Help = "one line per request, in the Combined Log Format, appended\n"
               "to FILE (reopened on SIGHUP); - for standard output, off for\n"
               "none (default: standard output with --headless, none in\n"
               "the window)",
       .Synopsis = "[--access-log FILE|-|off]"},
      {.Name = "--drain-seconds",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "drain-seconds",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseSeconds(value, line.DrainSeconds)
                    ? ""
                    : " needs a whole number of seconds (0 to 86400)";
       },
       .Help = "on a stop, how long requests in flight may take to finish\n"
               "(default 10)"},
      {.Name = "--max-sessions",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-sessions",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // Zero is refused here, whereas the options read with ParseCount accept 0.
         return ParseSessionLimit(value, line.MaxSessions)
                    ? ""
                    : " needs a whole number from 1 to 1000000000";
       },
       .Help = "live REST sessions at most (default 1000000); a new one\n"
               "then ends one never used again, or else the one idle the\n"
               "longest"},
      {.Name = "--max-connections",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-connections",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseCount(value, line.MaxConnections) ? ""
                                                       : " needs a whole number (0 to 1000000000)";
       },
       .Help = "answer 503 Service Unavailable to connections beyond N open\n"
               "ones (default 0: no limit)"},
      {.Name = "--max-connections-per-client",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-connections-per-client",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseCount(value, line.MaxConnectionsPerClient)
                    ? ""
                    : " needs a whole number (0 to 1000000000)";
       },
       .Help = "answer 503 Service Unavailable to a client address (IPv6:\n"
               "its /64) beyond N open connections (default 0: no limit)"},
      {.Name = "--max-body",
       .ValueName = "BYTES",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-body",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // The unit is worked out here, so MaxBody holds plain bytes: "8M" is stored as 8388608.
         return ParseByteCount(value, line.MaxBody) ? ""
                                                    : ": '" + value + "' is not a number of bytes";
       },
       .Help = "answer 413 to a request whose body is larger, without\n"
               "reading it; K, M or G after the number multiply by 1024,\n"
               "1024^2, 1024^3 (default 0: no limit)"},
      {.Name = "--read-timeout",
       .ValueName = "SECONDS",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "read-timeout",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseTimeoutSeconds(value, line.ReadTimeoutSeconds)
                    ? ""
                    : ": '" + value + "' is not a number of seconds";
       },
       .Help = "close a connection whose request head takes longer, or\n"
               "whose body pauses longer (default 0: no limit)"},
      {.Name = "--min-rate",
       .ValueName = "BYTES/S",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "min-rate",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // The same syntax as a size, applied to bytes per second: "1K" asks for 1024 a second.
         return ParseByteCount(value, line.MinRate) ? ""
                                                    : ": '" + value + "' is not a number of bytes";
       },
       .Help = "close a connection whose request (head and body) has come\n"
               "slower than this on average once 10 s have passed since\n"
               "its start; K, M, G multiply (default 0: no minimum)"},
      {.Name = "--max-batch-commands",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-batch-commands",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseCount(value, line.MaxBatchCommands)
                    ? ""
                    : " needs a whole number (0 to 1000000000)";
       },
       .Help = "answer 413 to a /ds/json batch of more commands, without\n"
               "running any (default 0: no limit)"},
      {.Name = "--max-reply",
       .ValueName = "BYTES",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-reply",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseByteCount(value, line.MaxReply) ? ""
                                                     : ": '" + value + "' is not a number of bytes";
       },
       .Help = "answer 413 to a REST call or batch whose reply grows\n"
               "larger, and run no more of its commands; K, M or G as for\n"
               "--max-body (default 0: no limit)"},
      {.Name = "--max-cache",
       .ValueName = "BYTES",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-cache",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseByteCount(value, line.MaxCache) ? ""
                                                     : ": '" + value + "' is not a number of bytes";
       },
       .Help = "results a session's cache holds at most; beyond it a result\n"
               "to cache is answered as an error (default 0: no limit)"},
      {.Name = "--max-cache-total",
       .ValueName = "BYTES",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "max-cache-total",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseByteCount(value, line.MaxCacheTotal)
                    ? ""
                    : ": '" + value + "' is not a number of bytes";
       },
       .Help = "the same for every session's cache together (default 0:\n"
               "no limit)"},
      {.Name = "--session-rate",
       .ValueName = "N",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "session-rate",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         return ParseCount(value, line.SessionRate) ? ""
                                                    : " needs a whole number (0 to 1000000000)";
       },
       .Help = "new REST sessions a client address (an IPv6 /64) may open\n"
               "per second, in bursts of up to 10 N; beyond it 429 Too Many\n"
               "Requests (default 0: no limit)"},
      {.Name = "--users",
       .ValueName = "FILE",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "users",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a file";
         // Only the path is kept; parsing does not open the file, so a missing or unreadable one
         // is not reported here.
         line.UsersFile = value;
         return "";
       },
       .Help = "a REST session opens only with the Basic credentials of a\n"
               "user of FILE, one name:hash:role,role line each (reread on\n"
               "SIGHUP; refused when others may read it)"},
      {.Name = "--hide-admin",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "hide-admin",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // Compares with "true" instead of setting true, so that "hide-admin = false" in the
         // configuration file is honoured.
         line.HideAdmin = value == "true";
         return "";
       },
       .Help = "the administrative classes DSAdmin and DSMetadata are\n"
               "neither callable nor described, but DSAdmin.DescribeMethod,\n"
               "which the test page reads"},
      {.Name = "--trusted-proxy",
       .ValueName = "ADDRESS[/PREFIX]",
       .Kind = TValueKind::Repeated,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "trusted-proxy",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // The parsed range serves only as a check and is discarded; the text itself is stored. A
         // bad address is thus reported at start with its option or key named.
         if (!hosting::TAddressRange::Parse(value))
           return ": '" + value + "' is not an IPv4 or IPv6 address with an optional /PREFIX";
         line.TrustedProxies.push_back(value);
         return "";
       },
       .Help = "a proxy whose X-Forwarded-For (or Forwarded) names the\n"
               "client, for the access log, the test page and sessions;\n"
               "repeatable (default: none trusted)"},
      {.Name = "--keep-alive",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "keep-alive",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         line.KeepAlive = value == "true";
         return "";
       },
       .Help = "keep HTTP/1.1 connections (HTTP/1.0 ones that ask) open for\n"
               "further requests; framing is then strict (default: every\n"
               "answer closes its connection)"},
      {.Name = "--keep-alive-timeout",
       .ValueName = "SECONDS",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "keep-alive-timeout",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // The order matters: the first call stores the number, and only then can it be compared
         // with 0. "0" passes ParseTimeoutSeconds but is refused here, as the message's "from 1"
         // says.
         return ParseTimeoutSeconds(value, line.KeepAliveTimeoutSeconds) &&
                        line.KeepAliveTimeoutSeconds > 0
                    ? ""
                    : ": '" + value + "' is not a number of seconds from 1";
       },
       .Help = "with --keep-alive, close a connection that waits longer for\n"
               "its next request (default 5)"},
      {.Name = "--tls-cert",
       .ValueName = "FILE",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "tls-cert",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a file";
         // A certificate without a key is not an error yet: one of the two may come from the file
         // and the other from the command line, so the pair is checked after both are applied.
         line.TlsCertFile = value;
         return "";
       },
       .Help = "serve HTTPS with this PEM certificate (then any\n"
               "intermediates), with --tls-key; on --port, or on --tls-port\n"
               "beside plain HTTP on --port (both reread on SIGHUP)"},
      {.Name = "--tls-key",
       .ValueName = "FILE",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "tls-key",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a file";
         line.TlsKeyFile = value;
         return "";
       },
       .Help = "the unencrypted PEM private key of --tls-cert"},
      {.Name = "--tls-port",
       .ValueName = "PORT",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "tls-port",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (!ParsePort(value))
           return ": '" + value + "' is not a port number (0 to 65535, in decimal)";
         // Kept as text so that an empty string means "not given", which the checks at the end of
         // ParseCommandLine rely on; "0" is a value of its own.
         line.TlsPortText = value;
         return "";
       },
       .Help = "with --tls-cert: HTTPS on this port, on the same addresses,\n"
               "while --port stays plain HTTP (default: HTTPS on --port)"},
      {.Name = "--hash-password",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Alone,
       .Apply = [](TCommandLine& line, const std::string&) -> std::string {
         // Runs only after the scope checks, which look for TOptionScope::Alone in the collected
         // options and not at this mode.
         line.Mode = TRunMode::HashPassword;
         return "";
       },
       .Help = "read a password from standard input, print its hash for\n"
               "the users file and exit"},
      {.Name = "--cors-origin",
       .ValueName = "ORIGIN",
       .Kind = TValueKind::Repeated,
       .Scope = TOptionScope::Headless,
       .ConfigKey = "cors-origin",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (!IsOrigin(value))
           return ": '" + value + "' is no origin (http://HOST[:PORT], https://... or *)";
         // Stored exactly as written, with no change of case and no default port added.
         line.CorsOrigins.push_back(value);
         return "";
       },
       .Help = "let pages from ORIGIN call the server from a browser:\n"
               "preflights answered 204, answers marked for it, credentials\n"
               "allowed; * for any origin, without credentials; repeatable\n"
               "(default: none, no cross-origin headers)"},
      {.Name = "--health",
       .Kind = TValueKind::None,
       .ConfigKey = "health",
       .Apply = [](TCommandLine& line,
                   const std::string& value) { return ApplyFlag(line.Health, value); },
       .Help = "answer GET /healthz (200 while the process runs) and GET\n"
               "/readyz (200 while listening, 503 while stopping), before\n"
               "the web module, with no session and no access-log line"},
      {.Name = "--metrics",
       .Kind = TValueKind::None,
       .ConfigKey = "metrics",
       .Apply = [](TCommandLine& line,
                   const std::string& value) { return ApplyFlag(line.Metrics, value); },
       .Help = "count requests, sessions and connections, and answer GET\n"
               "/metrics with them in the Prometheus text format"},
      {.Name = "--metrics-bind",
       .ValueName = "ADDRESS:PORT",
       .ConfigKey = "metrics-bind",
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         // Only the form is checked, not whether the address exists; the host before the port may
         // be empty.
         if (!ParseListenAddress(value))
           return ": '" + value + "' is not ADDRESS:PORT (such as 127.0.0.1:9100 or [::1]:9100)";
         line.MetricsBind = value;
         return "";
       },
       .Help = "answer /healthz, /readyz and /metrics on this address\n"
               "only, and not on the server's port"},
      {.Name = "--log-probes",
       .Kind = TValueKind::None,
       .ConfigKey = "log-probes",
       .Apply = [](TCommandLine& line,
                   const std::string& value) { return ApplyFlag(line.LogProbes, value); },
       .Help = "write access-log lines for /healthz, /readyz and /metrics\n"
               "too, and count them in the metrics"},
      {.Name = "--write-proxy",
       .ValueName = "DIR",
       .Kind = TValueKind::One,
       .Scope = TOptionScope::Alone,
       .Apply = [](TCommandLine& line, const std::string& value) -> std::string {
         if (value.empty())
           return " needs a directory";
         line.ProxyDirectory = value;
         // Set together with the directory, so in this mode ProxyDirectory is not empty.
         line.Mode = TRunMode::WriteProxy;
         return "";
       },
       .Help = "write the browser files generated from the server's\n"
               "metadata (js/serverfunctions.js, the module client, their\n"
               "TypeScript declarations, openapi.json) into DIR and exit"},
      {.Name = "--help",
       .ShortName = "-h",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Early,
       .Apply = [](TCommandLine& line, const std::string&) -> std::string {
         // ParseCommandLine returns as soon as it sees this mode, so arguments after --help are
         // not looked at and earlier mistakes are not reported.
         line.Mode = TRunMode::Help;
         return "";
       },
       .Help = "show this help and exit"},
      {.Name = "--version",
       .ShortName = "-V",
       .Kind = TValueKind::None,
       .Scope = TOptionScope::Early,
       .Apply = [](TCommandLine& line, const std::string&) -> std::string {
         line.Mode = TRunMode::Version;
         return "";
       },
       .Help = "show the version and exit"},
  };
  return table;
}

namespace {

// Matches whole names only; abbreviations are not accepted. Without the test for an empty
// ShortName, an empty argument "" would match the first option that has no short form.
const TOption* FindOption(std::string_view name) {
  for (const TOption& option : OptionTable())
    if (option.Name == name || (!option.ShortName.empty() && option.ShortName == name))
      return &option;
  return nullptr;
}

// The emptiness test keeps options that exist only on the command line, such as --config or
// --write-proxy, from being found under an empty key.
const TOption* FindConfigKey(std::string_view key) {
  for (const TOption& option : OptionTable())
    if (!option.ConfigKey.empty() && option.ConfigKey == key)
      return &option;
  return nullptr;
}

// One option from the command line, held back with its value until the configuration file has been
// applied. Option points into OptionTable, so it stays valid and is compared by address.
struct TGiven {
  const TOption* Option;
  std::string Value;
};

// Applies the configuration file's entries, except those of a repeatable option that the
// command line gives too. Returns "" or the error, naming file, line and key.
std::string ApplyConfigFile(TCommandLine& line, const std::string& path, const std::string& text,
                            const std::vector<TGiven>& commandLine) {
  // The whole text is parsed before an entry is applied, so a syntax error leaves line unchanged.
  // An error in a later step can leave it half filled; the caller then replaces it with a usage
  // error.
  std::vector<TConfigEntry> entries;
  try {
    entries = ParseConfigText(text, path);
  } catch (const EConfigError& error) {
    return error.what();
  }
  // Entries are applied in file order. The checks on the key and on the kind of its value come
  // before the skip below, so they also hold for a key that the command line replaces.
  for (const TConfigEntry& entry : entries) {
    const std::string where = path + ":" + std::to_string(entry.Line) + ": key " + entry.Key;
    const TOption* option = FindConfigKey(entry.Key);
    if (!option)
      return path + ":" + std::to_string(entry.Line) + ": unknown key " + entry.Key;
    // A list such as ["a", "b"] makes sense only where each value is added; for the other kinds,
    // applying them in turn would silently keep the last one.
    if (entry.List && option->Kind != TValueKind::Repeated)
      return where + ": takes one value, not a list";
    // Apply compares with "true", so without this check a value such as "yes" would quietly switch
    // the option off.
    if (option->Kind == TValueKind::None && !entry.Boolean)
      return where + ": needs true or false";
    if (option->Kind == TValueKind::Repeated &&
        std::ranges::any_of(commandLine, [option](const TGiven& g) { return g.Option == option; }))
      continue;
    // A single value arrives as a list of one, so both forms take this loop. The error text
    // continues the location, for example "FILE:3: key port: 'x' is not a port number...".
    for (const std::string& value : entry.Values)
      if (std::string error = option->Apply(line, value); !error.empty())
        return where + error;
  }
  return "";
}

} // namespace

// Gives nullopt only when the file does not exist, so the caller can accept a missing default
// file. Other failures to open, such as a lack of permission, throw std::runtime_error with the
// system's reason. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    if (errno == ENOENT)
      return std::nullopt;
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad())
    throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  return text.str();
}

// A path set by the program wins. Otherwise it follows from the name: "demo" gives
// /etc/demo/demo.conf.
std::string DefaultConfigFileOf(const TProgramText& program) {
  if (!program.ConfigFile.empty())
    return program.ConfigFile;
  if (program.Name == "restdesk")
    return std::string(DefaultConfigFile);
  return "/etc/" + program.Name + "/" + program.Name + ".conf";
}

// Works in stages whose order matters. The scan applies only the Early options and collects the
// rest in given; the run mode then decides which of those are allowed; the file is read in
// headless mode only; the collected options follow, so they override it; checks across options
// come last. Errors are returned as a result, and exceptions of readFile that derive from
// std::exception become one too.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                              const TFileReader& readFile, const TProgramText& program) {
  TCommandLine result;
  std::vector<TGiven> given;
  std::string firstError;
  const auto usageError = [&result](std::string text) {
    // Starts from a fresh TCommandLine, so settings applied before the mistake do not reach the
    // caller along with the error.
    result = TCommandLine{};
    result.Mode = TRunMode::UsageError;
    result.Error = std::move(text);
    return result;
  };
  // One pass names every argument; a later --help or --version still wins over an
  // earlier mistake.
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    std::string name = argument;
    std::optional<std::string> value;
    // Only arguments with two dashes are split, at the first "=": "--port=8080" gives "--port" and
    // "8080", and a value may itself contain "=". "--port=" gives an empty value, which differs
    // from none and is left to Apply to judge. Toolkit arguments such as "-style=fusion" stay
    // whole.
    if (const size_t equals = argument.find('=');
        argument.starts_with("--") && equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
    }
    const TOption* option = FindOption(name);
    if (!option) {
      const TToolkitOption* toolkit =
          argument.starts_with("--") ? nullptr : FindToolkitOption(argument);
      if (!toolkit) {
        // Only the first mistake is kept, and the scan goes on, because --help or --version may
        // still follow.
        if (firstError.empty())
          firstError = "unknown argument '" + argument + "'";
        continue;
      }
      result.ToolkitArguments.push_back(argument);
      // "-platform offscreen" passes on both arguments, and advancing i keeps the second from
      // being read as an argument of its own. "-platform=offscreen" carries its value already. As
      // the last argument, the option is passed on alone.
      if (toolkit->TakesValue && argument.find('=') == std::string::npos &&
          i + 1 < arguments.size())
        result.ToolkitArguments.push_back(arguments[++i]);
      continue;
    }
    if (option->Kind == TValueKind::None) {
      if (value) {
        if (firstError.empty())
          firstError = "option " + name + " takes no value";
        continue;
      }
      // Gives an option without a value the same text the configuration file uses, so one Apply
      // serves both.
      value = "true";
    } else if (!value) {
      // Can return at once, since nothing follows the last argument and so no --help can be
      // overlooked. "DIR" is compared to word the message for --write-proxy.
      if (i + 1 == arguments.size())
        return usageError("option " + name +
                          (option->ValueName == "DIR" ? " needs a directory" : " needs a value"));
      // The next argument is taken whatever it looks like: in "--port --help", "--help" becomes
      // the port's value and is then refused as no number.
      value = arguments[++i];
    }
    // --headless, --help and --version are applied here and do not enter given, so the scope
    // checks below do not see them.
    if (option->Scope == TOptionScope::Early) {
      option->Apply(result, *value);
      if (result.Mode == TRunMode::Help || result.Mode == TRunMode::Version)
        return result;
      continue;
    }
    // Repeated options are all kept in order: Apply adds each value for a repeatable one and
    // overwrites the earlier value for the others.
    given.push_back({option, *value});
  }
  if (!firstError.empty())
    return usageError(firstError);

  const auto isAlone = [](const TGiven& g) { return g.Option->Scope == TOptionScope::Alone; };
  // A program without a window serves unless asked for a run of its own.
  if (!program.HasWindow && !std::ranges::any_of(given, isAlone))
    result.Mode = TRunMode::Headless;
  // Taken now because the Apply of an Alone option changes the mode later; at this point only
  // --headless or a program without a window can have set it.
  const bool headless = result.Mode == TRunMode::Headless;
  if (std::ranges::any_of(given, isAlone)) {
    // Comparing entries lets the same option appear twice, as in "--write-proxy a --write-proxy
    // b", where the last value wins. front() is valid because an Alone option has just been found
    // in given.
    const bool one = std::ranges::all_of(
        given, [&](const TGiven& g) { return g.Option == given.front().Option; });
    // With an Alone option present, headless is true only if --headless was given, so that
    // combination is refused as well. The message names the Alone option, even when the other one
    // came first.
    if (headless || !one || !result.ToolkitArguments.empty())
      return usageError("option " +
                        std::string(std::ranges::find_if(given, isAlone)->Option->Name) +
                        " takes no other option");
    // Its Apply below names the run.
  } else if (headless && !result.ToolkitArguments.empty()) {
    // Without a window there is no toolkit to pass these to, so they are reported like other
    // unknown arguments.
    return usageError("unknown argument '" + result.ToolkitArguments.front() + "'");
  } else if (!headless) {
    // Reached only for a run with a window, where the options of scope Headless would have no
    // effect; refusing them beats ignoring them silently.
    const auto needsHeadless = std::ranges::find_if(
        given, [](const TGiven& g) { return g.Option->Scope == TOptionScope::Headless; });
    if (needsHeadless != given.end()) {
      const std::string_view name = needsHeadless->Option->Name;
      return usageError("option " + std::string(name) +
                        (name == "--port" ? " needs --headless (in the window, type the port)"
                                          : " needs --headless"));
    }
  }

  if (headless) {
    // The file first, so that the command line overrides it.
    std::string path = DefaultConfigFileOf(program);
    bool named = false;
    // No break here: when --config is given more than once, the last path counts, as it does when
    // Apply stores it.
    for (const TGiven& g : given)
      if (g.Option->Name == "--config") {
        path = g.Value;
        // An empty path is not treated as named. If readFile finds nothing there, parsing goes on
        // to the Apply of --config, whose message "needs a file" is clearer than "cannot read".
        named = !g.Value.empty();
      }
    std::optional<std::string> text;
    try {
      text = readFile(path);
    } catch (const std::exception& error) {
      return usageError(error.what());
    }
    // Only a file the user named must exist; a missing default file just means that there are no
    // settings from a file.
    if (!text && named)
      return usageError("cannot read " + path + ": " + std::strerror(ENOENT));
    if (text) {
      if (std::string error = ApplyConfigFile(result, path, *text, given); !error.empty())
        return usageError(error);
      // Records the file that was really read, the default one included. It stays empty when there
      // was none.
      result.ConfigFile = path;
    }
  }
  // Runs after the file, so for --port 9000 with port = 8080 in the file, PortText is first "8080"
  // and then "9000". The first error ends the parse.
  for (const TGiven& g : given)
    if (std::string error = g.Option->Apply(result, g.Value); !error.empty())
      return usageError("option " + std::string(g.Option->Name) + error);
  // These last checks look at the combined settings, so --metrics-bind on the command line may
  // rely on health = true in the file. Made any earlier, they would refuse such a split.
  if (!result.MetricsBind.empty() && !result.Health && !result.Metrics)
    return usageError("option --metrics-bind needs --health or --metrics");
  // The two tests differ exactly when one of the files is given without the other; the message
  // then names the option that was given and the one it needs.
  if (result.TlsCertFile.empty() != result.TlsKeyFile.empty())
    return usageError(result.TlsCertFile.empty() ? "option --tls-key needs --tls-cert"
                                                 : "option --tls-cert needs --tls-key");
  if (!result.TlsPortText.empty() && result.TlsCertFile.empty())
    return usageError("option --tls-port needs --tls-cert and --tls-key");
  // Compares numbers, not texts, so "0443" and "443" count as the same port. Port 0 is exempt: the
  // system picks a port for each listener, so two zeros do not clash.
  if (!result.TlsPortText.empty() && std::stoul(result.TlsPortText) != 0 &&
      std::stoul(result.TlsPortText) == std::stoul(result.PortText))
    return usageError("option --tls-port needs a port other than --port's");
  return result;
}

namespace {

// The column where the help texts start. UsageText builds a search phrase with the same
// indentation, so both must use this constant.
constexpr size_t HelpColumn = 23;

// Puts the help beside the option's name if at least two blanks fit between them, otherwise on the
// next line. "  --max-connections N" has 21 characters and just fits within 23; "
// --max-connections-per-client N" does not.
std::string HelpLines(const TOption& option) {
  std::string head = "  ";
  if (!option.ShortName.empty())
    head += std::string(option.ShortName) + ", ";
  head += option.Name;
  if (!option.ValueName.empty())
    head += " " + std::string(option.ValueName);
  const std::string indent(HelpColumn, ' ');
  std::string text = head.size() + 2 <= HelpColumn
                         ? head + std::string(HelpColumn - head.size(), ' ')
                         : head + "\n" + indent;
  // Line breaks in Help are written by hand; each is followed by the indentation, so the table's
  // texts need none of their own.
  for (const char c : option.Help) {
    text += c;
    if (c == '\n')
      text += indent;
  }
  return text + "\n";
}

// Gives "[--port PORT]" for a plain option and "[--bind ADDRESS]..." for a repeatable one. An
// entry's own Synopsis replaces this form, as --access-log does to show its special values.
std::string SynopsisOf(const TOption& option) {
  if (!option.Synopsis.empty())
    return std::string(option.Synopsis);
  std::string text = "[" + std::string(option.Name);
  if (!option.ValueName.empty())
    text += " " + std::string(option.ValueName);
  return text + (option.Kind == TValueKind::Repeated ? "]..." : "]");
}

// Words after start, wrapped before the width with continuation lines indented to indent.
std::string Wrapped(std::string start, const std::vector<std::string>& words, size_t indent) {
  constexpr size_t width = 90;
  size_t lineStart = 0;
  for (const std::string& word : words) {
    // Counts the current line, one blank and the word: a line of 80 characters takes a word of 9
    // and is then exactly 90 wide, while a word of 10 moves to the next line. Words are never cut,
    // so one longer than the width overflows its line.
    if (start.size() - lineStart + 1 + word.size() > width) {
      start += "\n" + std::string(indent, ' ');
      // Points at the first blank after the line break, so the indentation counts towards the
      // width of the new line.
      lineStart = start.size() - indent;
    } else {
      start += " ";
    }
    start += word;
  }
  return start + "\n";
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty, or the loop would not end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

} // namespace

// Builds the synopsis lines, the summary and one block per option from OptionTable, so a new table
// entry appears here by itself. The result is adapted to the program: its name, its configuration
// file and whether it has a window.
std::string UsageText(const TProgramText& program) {
  const std::string& name = program.Name;
  std::vector<std::string> window, headless, alone;
  for (const TOption& option : OptionTable()) {
    if (!program.HasWindow && option.Name == "--headless")
      continue;
    // An option of scope Any goes into both lists, because the synopsis shows the run with a
    // window and the headless run on separate lines. Options of scope Early enter none of the
    // lists and appear only in the option rows.
    if (option.Scope == TOptionScope::Any)
      window.push_back(SynopsisOf(option));
    if (option.Scope == TOptionScope::Any || option.Scope == TOptionScope::Headless)
      headless.push_back(SynopsisOf(option));
    if (option.Scope == TOptionScope::Alone)
      alone.push_back(std::string(option.Name) +
                      (option.ValueName.empty() ? "" : " " + std::string(option.ValueName)));
  }
  // "Usage: " has 7 characters and a blank follows the name, so wrapped lines start under the
  // first option: for "restdesk", at column 16.
  const size_t indent = name.size() + 8;
  std::string text = program.HasWindow
                         ? Wrapped("Usage: " + name, window, indent) +
                               Wrapped("       " + name + " --headless", headless, indent)
                         : Wrapped("Usage: " + name, headless, indent);
  // Each of these gets a line of its own, without brackets, because it cannot be combined with
  // other options.
  for (const std::string& line : alone)
    text += "       " + name + " " + line + "\n";
  text += program.Summary.empty()
              ? "Opens the restdesk control window, which starts and stops the web server.\n\n"
              : program.Summary + "\n\n";
  // Kept apart from text until the wording is adapted, so the replacements below cannot alter the
  // program's name or summary.
  std::string options;
  for (const TOption& option : OptionTable())
    if (program.HasWindow || option.Name != "--headless")
      options += HelpLines(option);
  // The rows are worded for restdesk; another program has its own file, and one without a
  // window has no --headless to need.
  options = Replaced(options, DefaultConfigFile, DefaultConfigFileOf(program));
  if (!program.HasWindow) {
    // The phrase runs across a line break in the help of --access-log, so it has to contain the
    // break and the indentation that HelpLines inserted. "standard output with --headless, none in
    // the window" becomes "standard output". If that help text is wrapped differently, this phrase
    // must change with it.
    options = Replaced(options,
                       " with --headless, none in\n" + std::string(HelpColumn, ' ') + "the window",
                       "");
    // Turns "port for --headless (default 8080)" into "port (default 8080)". The help texts must
    // keep this wording to be matched.
    for (const std::string_view phrase : {" for --headless", "for --headless "})
      options = Replaced(options, phrase, "");
  }
  text += options;
  return text + "\n"
                "Errors (500 answers, failed proxy refreshes, lines over the length limit) go to\n"
                "standard error, one line each.\n";
}

std::string VersionText(const TProgramText& program) {
  return program.Name + " " + (program.Version.empty() ? RESTDESK_VERSION : program.Version) + "\n";
}

// Looks only at settings and opens no display, so true means that one is named, not that it can be
// reached. environment returns a variable's value; an empty one counts as not set.
bool DisplayAvailable(const std::function<std::string(const char* name)>& environment,
                      const std::vector<std::string>& toolkitArguments) {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (!environment(name).empty())
      return true;
  // A platform chosen on the command line counts as well, since Qt has platforms, such as
  // offscreen, that need no display.
  return std::ranges::find(toolkitArguments, "-platform") != toolkitArguments.end();
}

// Names restdesk itself, whereas UsageText and VersionText take the name from TProgramText. The
// text ends with a line break, as theirs do.
std::string NoDisplayText() {
  return "restdesk: no display available (DISPLAY and WAYLAND_DISPLAY are not set); "
         "use --headless to run the server without a window\n";
}

} // namespace runner
