#pragma once
// The server's logs: the access log, one line per answered request in the Combined Log
// Format, and the error log on standard error. A line leaves in one write, so lines
// written by different threads never mix.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace hosting {

// A file written a whole line at a time: standard output, standard error or a file
// opened for appending. A buffered one collects lines and writes them together, at least
// every half second: one write per line would cost a busy server a measurable share of
// its requests.
class TLogFile {
public:
  // Appends to path, creating it (mode 0640); raises EWebError naming the path and the
  // system's reason when it cannot.
  static std::shared_ptr<TLogFile> Open(const std::string& path, bool buffered = true);
  // Writes to a descriptor the caller keeps open (1 or 2).
  static std::shared_ptr<TLogFile> OnDescriptor(int fd, bool buffered = true);
  ~TLogFile(); // writes what is buffered
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // Adds line, which ends with a line feed. A failed write is dropped: a full disk must
  // not stop the server.
  void Write(std::string_view line);
  // Writes what is buffered now.
  void Flush();
  // For log rotation: writes what is buffered, then opens the path again, so that lines
  // go to the file now at that path. Writers never see a closed descriptor. Does nothing
  // without a path. Returns false (and keeps writing to the old file) when the path
  // cannot be opened.
  bool Reopen();
  const std::string& Path() const { return FPath; }

private:
  TLogFile(int fd, std::string path, bool owned, bool buffered);
  void WriteOutLocked();
  void RunFlusher();

  int FFd;
  std::string FPath;
  bool FOwned;
  bool FBuffered;
  std::mutex FLock;
  std::condition_variable FStop;
  bool FStopping = false;
  std::string FBuffer;
  std::thread FFlusher;
};

// What the access log records of one answered request.
struct TAccessRecord {
  std::string_view RemoteAddr;
  std::string_view UserName;    // from a Basic "Authorization", or empty
  std::string_view RequestLine; // as received
  int Status = 0;
  uint64_t BodyBytes = 0;
  std::string_view Referer;
  std::string_view UserAgent;
};

// "[10/Oct/2000:13:55:36 +0200]": local time with its offset from UTC.
std::string FormatLogTime(std::time_t time);
// The current time in that form; valid until this thread asks again.
std::string_view LogTimeNow();
// One access log line, with its line feed. Quotes, backslashes and bytes outside printable
// ASCII in the quoted fields are written as escapes, so a client cannot forge a line.
// bytesAt, when given, is set to where in out the body's byte count starts.
void AppendAccessLine(std::string& out, const TAccessRecord& record, std::string_view logTime,
                      size_t* bytesAt = nullptr);
// Writes count as an access line's byte count ("-" for none).
void AppendAccessBytes(std::string& out, uint64_t count);
// One error log line, with its line feed: time, request line ("-" when there is none)
// and the message, with line breaks and other control characters turned into blanks.
std::string FormatErrorLine(std::string_view logTime, std::string_view requestLine,
                            std::string_view message);

// Writes an error line for the request to the error log (standard error unless set).
void LogError(std::string_view requestLine, std::string_view message);
// Replaces the error log; null restores standard error.
void SetErrorLog(std::shared_ptr<TLogFile> log);

// Whether fd is the stream systemd connected to the journal: JOURNAL_STREAM's value
// ("DEVICE:INODE") names the file fd is open on. journalStream: that variable's value.
bool IsJournalStream(int fd, std::string_view journalStream);
// The syslog priority prefix of an error line in the journal, "<3>".
inline constexpr std::string_view JournalErrorPrefix = "<3>";
// On: every error line starts with JournalErrorPrefix, so that the journal files it as an
// error (journalctl -p err).
void SetErrorLinesPrefixed(bool on);

} // namespace hosting
