#pragma once
// The application's one error handler: an exception that leaves a window handler is
// shown in a modal error box, and the program goes on.

#include <exception>
#include <functional>
#include <string>

#include <QString>

#include "runner/MessageText.h"

namespace app {

// The program file's name without its directory, cut before its first ".", every
// character after the first in lower case.
QString ApplicationTitle(const QString& programPath);

// Receives what the box would show. Tests install one to read the message.
using TErrorReporter = std::function<void(const QString& caption, const QString& text)>;
// Empty restores the error box.
void SetErrorReporter(TErrorReporter reporter);

// Shows the error's message, with WithFullStop applied, captioned with the application title.
void ShowException(const std::exception& error);

// Runs a window handler so that its exception reaches ShowException rather than the toolkit.
template <class THandler> void RunHandler(THandler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  }
}

} // namespace app
