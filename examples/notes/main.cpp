// notes: a notes service on SQLite, built on restdesk. Serves TNotes over REST and the
// page /notes with restdesk's command line (notes --help lists it). The database is
// $NOTES_DATABASE, by default notes.sqlite3 in the working directory.

#include <memory>

#include "NotesModule.h"
#include "runner/Program.h"

int main(int argc, char** argv) {
  // [runner]
  runner::TProgram program;
  program.Text = {.Name = "notes",
                  .Version = "1.0.0",
                  .Summary = "Serves notes from $NOTES_DATABASE (default notes.sqlite3) until "
                             "SIGINT or SIGTERM.",
                  .HasWindow = false};
  program.WebModuleClass = [](const runner::TModuleOptions& options) -> hosting::TWebModuleClass {
    return [options] { return std::make_unique<notes::TNotesModule>(options); };
  };
  return runner::RunProgram(argc, argv, program);
  // [/runner]
}
