#pragma once
// The program's command line: the window by default, or --headless with its options, which
// a configuration file may also give.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runner {

enum class TRunMode { Window, Headless, Help, Version, UsageError, WriteProxy, HashPassword };

struct TCommandLine {
  TRunMode Mode = TRunMode::Window;
  std::string PortText = "8080";          // headless only; the window has its own port box
  std::vector<std::string> BindAddresses; // headless only; none: every address
  // "off", "-" (standard output) or a file; not given: standard output headless, none
  // in the window.
  std::optional<std::string> AccessLog;
  int DrainSeconds = 10; // headless only: how long a stop waits for requests in flight
  // Headless only: open connections beyond it are answered 503; 0: no limit.
  size_t MaxConnections = 0;
  // Headless only: connections of one client address (IPv6: /64) beyond it get 503.
  size_t MaxConnectionsPerClient = 0;
  // Options that are not ours, left for the window toolkit (such as "-platform xcb").
  std::vector<std::string> ToolkitArguments;
  std::string Error;                 // for UsageError: one line, without the program name
  std::string ProxyDirectory;        // for WriteProxy
  std::size_t MaxSessions = 1000000; // live REST sessions at most, for Headless
  // Limits of the headless server; 0: none.
  uint64_t MaxBody = 0;
  uint32_t ReadTimeoutSeconds = 0;
  uint64_t MinRate = 0; // bytes a second a request must average after 10 s
  // The configuration file read for Headless; empty when none was.
  std::string ConfigFile;
  // Headless only: the users file that REST sessions must log in with; empty: none.
  std::string UsersFile;
  // Headless only: the administrative classes are hidden.
  bool HideAdmin = false;
  // Headless only: peers whose forwarding headers name the client, each ADDRESS[/PREFIX].
  std::vector<std::string> TrustedProxies;
  // Headless only: origins whose pages may call the server from a browser ("*": any,
  // without credentials); none: no cross-origin headers at all.
  std::vector<std::string> CorsOrigins;
  // Headless only: /healthz and /readyz, /metrics, their lines in the access log, and
  // "ADDRESS:PORT" of a listener of their own (empty: on the server's own port).
  bool Health = false;
  bool Metrics = false;
  bool LogProbes = false;
  std::string MetricsBind;
  // Headless only: connections stay open for further requests, closed after this many
  // seconds without one.
  bool KeepAlive = false;
  uint32_t KeepAliveTimeoutSeconds = 5;
  // What one request may cost, for Headless; 0: no bound.
  size_t MaxBatchCommands = 0;
  uint64_t MaxReply = 0;
  uint64_t MaxCache = 0; // per session
  uint64_t MaxCacheTotal = 0;
  size_t SessionRate = 0; // new sessions per second and client address
  // Headless only: HTTPS with this certificate and key, both given or neither; on
  // PortText, or on TlsPortText (when not empty) beside plain HTTP on PortText.
  std::string TlsCertFile;
  std::string TlsKeyFile;
  std::string TlsPortText;
};

// Where a value comes from, for the parts of a row that differ between the two.
enum class TValueKind {
  None,    // a flag; in the configuration file true or false
  One,     // one value; given again, the last one counts
  Repeated // every value counts, in order; the command line's replace the file's
};

// Which run an option belongs to.
enum class TOptionScope {
  Any,      // the window and --headless
  Headless, // needs --headless
  Alone,    // a run of its own (--write-proxy, --hash-password): no other option
  Early     // --help, --version, --headless: taken as soon as they are read
};

// One option: everything the parser, the configuration file and --help know of it. Adding
// an option is adding a row to OptionTable() and, if it has one, a field to TCommandLine.
struct TOption {
  std::string_view Name = {};      // "--port"
  std::string_view ShortName = {}; // "-h", or empty
  std::string_view ValueName = {}; // "PORT" in the help; empty for a flag
  TValueKind Kind = TValueKind::One;
  TOptionScope Scope = TOptionScope::Headless;
  // Its key in the configuration file; empty: the file cannot give it.
  std::string_view ConfigKey = {};
  // Checks value and stores it. Returns "" or what is wrong, worded to follow "option
  // --name" (" needs a whole number"); value is "true" or "false" for a flag.
  std::string (*Apply)(TCommandLine& line, const std::string& value) = nullptr;
  // Lines of help, "\n" between them; --help indents them.
  std::string_view Help = {};
  // The synopsis's form when not "[--name VALUE]" ("[--name VALUE]..." when repeated).
  std::string_view Synopsis = {};
};

const std::vector<TOption>& OptionTable();

// What the command line says of the program it runs: restdesk by default.
struct TProgramText {
  std::string Name = "restdesk"; // in --help, --version and every message
  std::string Version{};         // empty: restdesk's own
  // The line --help gives under the synopsis; empty: restdesk's.
  std::string Summary{};
  // Without a window the server starts at once: --headless is implied and the window
  // toolkit's options are unknown.
  bool HasWindow = true;
  // The configuration file read when no --config is given; empty: /etc/NAME/NAME.conf.
  std::string ConfigFile{};
};

// The file --headless reads when no --config is given; a missing one is no error.
inline constexpr std::string_view DefaultConfigFile = "/etc/restdesk/restdesk.conf";

// Reads a configuration file: its text, or nothing when it does not exist. Raises an
// error saying why for any other failure.
using TFileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::string> ReadFileText(const std::string& path);

// arguments: without the program name. readFile: how the configuration file is read.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments,
                              const TFileReader& readFile = ReadFileText,
                              const TProgramText& program = {});

std::string UsageText(const TProgramText& program = {});
std::string VersionText(const TProgramText& program = {});

// The file read for program when no --config is given.
std::string DefaultConfigFileOf(const TProgramText& program);

// Whether the window toolkit can reach a display: DISPLAY, WAYLAND_DISPLAY or
// QT_QPA_PLATFORM set and not empty, or a "-platform" option given.
bool DisplayAvailable(const std::function<std::string(const char* name)>& environment,
                      const std::vector<std::string>& toolkitArguments);

// The line printed when no display is available.
std::string NoDisplayText();

} // namespace runner
