#include "app/BrowserOpener.h"

#include <algorithm>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace app {

TBrowserOpener::TBrowserOpener(QObject* parent, std::string opener)
    : QObject(parent), FOpener(std::move(opener)) {
  FReapTimer.setInterval(250);
  connect(&FReapTimer, &QTimer::timeout, this, &TBrowserOpener::Reap);
}

TBrowserOpener::~TBrowserOpener() {
  // Children still running are left to the system once this process ends.
  Reap();
}

void TBrowserOpener::Open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The browser it may start must not hold the server's sockets: a later start on the
  // same port would fail while the browser runs.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = FOpener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ) == 0) {
    FChildren.push_back(pid);
    if (!FReapTimer.isActive())
      FReapTimer.start();
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

void TBrowserOpener::Reap() {
  std::erase_if(FChildren, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
  if (FChildren.empty())
    FReapTimer.stop();
}

} // namespace app
