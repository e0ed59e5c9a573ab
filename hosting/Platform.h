#pragma once
// Where the program lives. Data files are found relative to the executable's
// directory, never the working directory.

#include <string>

namespace hosting {

// Full path of the running executable (from /proc/self/exe unless overridden).
std::string ExecutablePath();
// Directory of ExecutablePath(), without a trailing separator.
std::string ExecutableDirectory();
// Tests point the program at a fixture directory and executable; empty restores the real one.
void SetExecutablePathForTesting(const std::string& path);

// Raises the soft limit of open files to the hard limit, so that many open
// connections fit; call once at start. Returns false when the system refused.
bool RaiseOpenFilesLimit();

} // namespace hosting
