/*
 * Takes a server program from its arguments to its exit status. Help, version, usage errors, proxy
 * files and password hashing return early; the two remaining modes build the module options,
 * install the web module class in the shared handler and then run the server or the window. The
 * login settings and the hangup callback share one users file object, so a reread acts on the
 * object that logins consult. Standard error is wrapped first, so that later messages can carry
 * the journal's prefix.
 */
#include "runner/Program.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <string_view>

#include <termios.h>
#include <unistd.h>

#include "hosting/Metrics.h"
#include "hosting/Platform.h"
#include "hosting/ServerLog.h"
#include "hosting/WebRequestHandler.h"
#include "runner/CommandLine.h"
#include "runner/Headless.h"
#include "runner/Services.h"
#include "runner/UsersFile.h"
#include "web/BrowserFiles.h"

namespace runner {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

namespace {

// Starts every line written through it with a prefix: the journal's error priority on the
// program's standard error.
class TLinePrefixBuffer : public std::streambuf {
public:
  TLinePrefixBuffer(std::streambuf* target, std::string_view prefix)
      : FTarget(target), FPrefix(prefix) {}

protected:
  // No put area is ever set, so each character written to the stream arrives here and line starts
  // can be tracked one character at a time.
  int overflow(int c) override {
    if (c == traits_type::eof())
      return traits_type::not_eof(c);
    // The prefix goes out with a line's first character, not after the previous newline: "a\nb"
    // gives prefix, a, newline, prefix, b, and a final newline leaves no stray prefix behind.
    if (FAtLineStart &&
        FTarget->sputn(FPrefix.data(), static_cast<std::streamsize>(FPrefix.size())) !=
            static_cast<std::streamsize>(FPrefix.size()))
      return traits_type::eof();
    FAtLineStart = c == '\n';
    return FTarget->sputc(static_cast<char>(c));
  }
  int sync() override { return FTarget->pubsync(); }

private:
  std::streambuf* FTarget;
  std::string_view FPrefix;
  bool FAtLineStart = true;
};

// Under systemd, error lines carry the journal's error priority (journalctl -p err).
void MarkErrorsForTheJournal() {
  if (!hosting::IsJournalStream(STDERR_FILENO, Environment("JOURNAL_STREAM")))
    return;
  hosting::SetErrorLinesPrefixed(true);
  // Static because std::cerr goes on using the buffer after this function returns. It takes the
  // original buffer as its target before the swap below; the other order would make it write to
  // itself.
  static TLinePrefixBuffer prefixed(std::cerr.rdbuf(), hosting::JournalErrorPrefix);
  std::cerr.rdbuf(&prefixed);
}

// One line from standard input, not echoed when it is a terminal; its hash on standard
// output.
int PrintPasswordHash(const std::string& name) {
  termios saved{};
  // Echo is touched only when the current settings could be saved, since they are needed to put
  // the terminal back. Piped input skips both the prompt and the echo change.
  const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // The prompt goes to standard error so that standard output carries the hash alone and can be
    // redirected.
    std::cerr << "Password: " << std::flush;
  }
  std::string password;
  const bool read = static_cast<bool>(std::getline(std::cin, password));
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  // Checked only after the terminal is restored, so a failed read also gets its echo back. An
  // empty line is refused just like the end of input.
  if (!read || password.empty()) {
    std::cerr << name << ": no password on standard input\n";
    return 1;
  }
  try {
    std::cout << HashPassword(password) << "\n";
  } catch (const std::exception& error) {
    std::cerr << name << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}

} // namespace

int ExecWindowProgram(char** argv) {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    // readlink adds no terminator, so the returned length marks the end of the path.
    std::string path(self, static_cast<size_t>(length));
    // Keeps everything through the last slash: "/usr/bin/restdesk" is cut to "/usr/bin/" and
    // becomes "/usr/bin/restdesk-gui".
    path = path.substr(0, path.rfind('/') + 1) + WindowProgramName;
    ::execv(path.c_str(), argv);
    // execv returns only on failure. ENOENT falls through to the message about the missing
    // package; another error, such as a denied permission, is reported with its own reason.
    if (errno != ENOENT) {
      std::cerr << "restdesk: cannot run " << path << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }
  std::cerr << "restdesk: the control window is not installed (package restdesk-gui); use "
               "--headless to run the server without a window\nTry 'restdesk --help'.\n";
  return 2;
}

int RunProgram(int argc, char** argv, const TProgram& program) {
  const std::string& name = program.Text.Name;
  MarkErrorsForTheJournal();
  const TCommandLine commandLine =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), ReadFileText, program.Text);
  // These early modes return before the users file is opened or the handler is set up, so they
  // work without either.
  switch (commandLine.Mode) {
  case TRunMode::Help:
    std::cout << UsageText(program.Text);
    return 0;
  case TRunMode::Version:
    std::cout << VersionText(program.Text);
    return 0;
  case TRunMode::UsageError:
    std::cerr << name << ": " << commandLine.Error << "\nTry '" << name << " --help'.\n";
    return 2;
  case TRunMode::WriteProxy:
    return web::WriteProxyFiles(program.WebModuleClass({}), commandLine.ProxyDirectory, name,
                                std::cerr);
  case TRunMode::HashPassword:
    return PrintPasswordHash(name);
  case TRunMode::Headless:
  case TRunMode::Window:
    break;
  }
  const bool headless = commandLine.Mode == TRunMode::Headless;

  TSecurity security;
  security.HideAdmin = commandLine.HideAdmin;
  std::shared_ptr<TUsersFile> users;
  if (!commandLine.UsersFile.empty()) {
    try {
      // Loaded before anything starts, so an exception here ends the run with status 1 and no
      // server or window appears.
      users = std::make_shared<TUsersFile>(commandLine.UsersFile);
    } catch (const std::exception& error) {
      std::cerr << name << ": " << error.what() << "\n";
      return 1;
    }
    security.Users = users;
  }

  // Every open connection holds a descriptor; the default soft limit is small.
  hosting::RaiseOpenFilesLimit();
  hosting::TWebRequestHandler& handler = *hosting::WebRequestHandler();
  TModuleOptions module;
  // The security settings are moved from here; code further down must use users or module.Security
  // instead.
  module.Security = std::move(security);
  // The documentation page belongs to the server alone, the server's form for a network.
  module.DocsPage = headless && program.DocsPage;
  // In window mode the limits keep their zero defaults, which mean no bound, and the session rate
  // is not configured.
  if (headless) {
    module.Limits.MaxBatchCommands = commandLine.MaxBatchCommands;
    module.Limits.MaxReplyBytes = commandLine.MaxReply;
    module.Limits.MaxCachedBytes = commandLine.MaxCache;
    module.Limits.MaxCachedBytesTotal = commandLine.MaxCacheTotal;
    LimitNewSessions(commandLine.SessionRate);
  }
  handler.SetWebModuleClass(program.WebModuleClass(module));
  if (headless)
    AllowOrigins(handler, commandLine.CorsOrigins);
  THeadlessOptions options;
  options.ProgramName = name;
  options.PortText = commandLine.PortText;
  options.BindAddresses =
      commandLine.BindAddresses.empty() ? program.DefaultBindAddresses : commandLine.BindAddresses;
  // Only the server gets "-" as the default; the window receives the optional itself and can tell
  // that nothing was given.
  options.AccessLog = commandLine.AccessLog.value_or("-");
  options.DrainTime = std::chrono::seconds(commandLine.DrainSeconds);
  options.TlsCertFile = commandLine.TlsCertFile;
  options.TlsKeyFile = commandLine.TlsKeyFile;
  options.TlsPortText = commandLine.TlsPortText;
  // The callback holds its own shared reference to the users. It catches a failed reload and logs
  // it, so the exception does not reach the code that handles the signal.
  if (users)
    options.OnHangup = [users] {
      try {
        users->Reload();
      } catch (const std::exception& error) {
        hosting::LogError("", std::string(error.what()) + "; the users stay as they were");
      }
    };
  if (headless) {
    LimitSessions(commandLine.MaxSessions);
    const hosting::TProbeSettings probes{commandLine.Health, commandLine.Metrics,
                                         commandLine.LogProbes};
    // With a separate probe address, the main handler is left without probes and they are passed
    // on for that listener alone.
    if (commandLine.MetricsBind.empty())
      handler.SetProbes(probes);
    options.ProbeAddress = commandLine.MetricsBind;
    options.Probes = probes;
    hosting::ServerMetrics().Enable(commandLine.Metrics);
    if (commandLine.Metrics)
      AddSessionMetrics();
  }
  const int exitCode =
      headless ? RunHeadless(options, EndAllSessionsHook(), std::cout, std::cerr,
                             ServerSettingsOf(commandLine))
               : program.RunWindow(argv[0], commandLine.ToolkitArguments, commandLine.AccessLog);
  // Runs after the server or window has returned, whatever its exit code, because cached modules
  // may still be in use until then.
  ShutDownHost(handler);
  return exitCode;
}

} // namespace runner
