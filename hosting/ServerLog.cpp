/*
 * Formats access and error lines and writes them to files or descriptors that many threads may
 * share. Lines gather in a buffer under their log's own lock; they leave at once when the log is
 * unbuffered, otherwise when the buffer is large, when the flusher thread wakes, or on a flush, a
 * reopen or destruction. An error line is built as one string, then goes to the log currently set
 * or to standard error. The pointer to that current log has a separate lock, held only to copy or
 * replace it.
 */
#include "hosting/ServerLog.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hosting/HttpTypes.h"

namespace hosting {

namespace {

constexpr const char* MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int OpenForAppending(const std::string& path) {
  int fd;
  do
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Copies text in stretches: a byte that needs an escape first sends out the plain stretch before
// it. A quote gains a backslash, and a line feed (0x0a) becomes \x0a, its high four bits giving
// the 0 and its low four the a.
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  size_t plain = 0; // start of the stretch that needs no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\')
      continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += Hex[byte >> 4];
      out += Hex[byte & 15];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void AppendNumber(std::string& out, uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// Unlike AppendEscaped, this keeps quotes, backslashes and bytes from 0x80 up, so UTF-8 text stays
// readable; a CR LF pair becomes two blanks.
void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
}

std::mutex ErrorLogLock;
std::shared_ptr<TLogFile> ErrorLog; // null: standard error
std::atomic<bool> ErrorLinesPrefixed{false};

} // namespace

std::shared_ptr<TLogFile> TLogFile::Open(const std::string& path, bool buffered) {
  const int fd = OpenForAppending(path);
  if (fd < 0)
    throw EWebError("Cannot open log file " + path + ": " + std::strerror(errno));
  return std::shared_ptr<TLogFile>(new TLogFile(fd, path, true, buffered));
}

std::shared_ptr<TLogFile> TLogFile::OnDescriptor(int fd, bool buffered) {
  return std::shared_ptr<TLogFile>(new TLogFile(fd, "", false, buffered));
}

TLogFile::TLogFile(int fd, std::string path, bool owned, bool buffered)
    : FFd(fd), FPath(std::move(path)), FOwned(owned), FBuffered(buffered) {
  if (FBuffered)
    FFlusher = std::thread([this] { RunFlusher(); });
}

TLogFile::~TLogFile() {
  if (FFlusher.joinable()) {
    {
      // Set under the lock, or the notification could fall between the flusher's check of
      // FStopping and its wait, and the join would last until the timeout.
      std::lock_guard lock(FLock);
      FStopping = true;
    }
    FStop.notify_all();
    FFlusher.join();
  }
  // Still needed after the join: a flusher that finds FStopping set at its first check leaves
  // without writing.
  Flush();
  if (FOwned)
    ::close(FFd);
}

void TLogFile::RunFlusher() {
  // Signals are for the threads that wait for them: a stray SIGHUP here would end the
  // process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(FLock);
  while (!FStopping) {
    // Waiting releases FLock, so writers can add lines meanwhile. A spurious wake-up only writes
    // the buffer sooner.
    FStop.wait_for(lock, std::chrono::milliseconds(500));
    WriteOutLocked();
  }
}

void TLogFile::WriteOutLocked() {
  std::string_view rest = FBuffer;
  while (!rest.empty()) {
    const ssize_t n = ::write(FFd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // A write may take only a part: if 60 of 100 bytes went out, the next turn offers the other
    // 40.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  FBuffer.clear();
}

void TLogFile::Write(std::string_view line) {
  std::lock_guard lock(FLock);
  FBuffer += line;
  if (!FBuffered || FBuffer.size() >= 32768)
    WriteOutLocked();
}

void TLogFile::Flush() {
  std::lock_guard lock(FLock);
  WriteOutLocked();
}

bool TLogFile::Reopen() {
  if (FPath.empty())
    return true;
  std::lock_guard lock(FLock);
  WriteOutLocked();
  const int fd = OpenForAppending(FPath);
  if (fd < 0)
    return false;
  // The descriptor's number stays, so a write running now goes to the old file or the
  // new one, never to a closed or reused descriptor.
  const bool replaced = ::dup2(fd, FFd) >= 0;
  ::close(fd);
  return replaced;
}

std::string FormatLogTime(std::time_t time) {
  std::tm local{};
  ::localtime_r(&time, &local);
  // In minutes: an offset of -12600 seconds gives -210, printed as a minus sign, 210 / 60 = 03 and
  // 210 % 60 = 30, so -0330. The sign is printed apart from the digits, which come from the
  // absolute value.
  const long offset = local.tm_gmtoff / 60;
  const long offsetMinutes = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", local.tm_mday,
                MonthNames[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

// The time text changes once a second; formatting it for every request would cost more
// than the rest of the line.
std::string_view LogTimeNow() {
  // One cache per thread, so no lock is needed. The returned view points into cachedText, which a
  // later call on this thread rewrites once the second has changed.
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedText = FormatLogTime(now);
    cachedSecond = now;
  }
  return cachedText;
}

void AppendAccessBytes(std::string& out, uint64_t count) {
  if (count == 0)
    out += '-';
  else
    AppendNumber(out, count);
}

void AppendAccessLine(std::string& out, const TAccessRecord& record, std::string_view logTime,
                      size_t* bytesAt) {
  AppendEscaped(out, record.RemoteAddr.empty() ? "-" : record.RemoteAddr);
  out += " - ";
  if (record.UserName.empty())
    out += '-';
  else
    AppendEscaped(out, record.UserName);
  out += ' ';
  out += logTime;
  out += " \"";
  AppendEscaped(out, record.RequestLine);
  out += "\" ";
  // A negative status is written as 0; the cast alone would turn -1 into 18446744073709551615.
  AppendNumber(out, static_cast<uint64_t>(record.Status < 0 ? 0 : record.Status));
  out += ' ';
  if (bytesAt)
    *bytesAt = out.size();
  AppendAccessBytes(out, record.BodyBytes);
  out += " \"";
  AppendEscaped(out, record.Referer.empty() ? "-" : record.Referer);
  out += "\" \"";
  AppendEscaped(out, record.UserAgent.empty() ? "-" : record.UserAgent);
  out += "\"\n";
}

std::string FormatErrorLine(std::string_view logTime, std::string_view requestLine,
                            std::string_view message) {
  std::string line(logTime);
  line += " \"";
  if (requestLine.empty())
    line += '-';
  else
    AppendEscaped(line, requestLine);
  line += "\" ";
  AppendOneLine(line, message);
  line += '\n';
  return line;
}

void LogError(std::string_view requestLine, std::string_view message) {
  std::string line = FormatErrorLine(LogTimeNow(), requestLine, message);
  if (ErrorLinesPrefixed.load(std::memory_order_relaxed))
    line.insert(0, JournalErrorPrefix);
  std::shared_ptr<TLogFile> log;
  {
    // Copying the pointer keeps the log alive until the write below ends, even if SetErrorLog
    // replaces it meanwhile, and no thread holds this lock during a write.
    std::lock_guard lock(ErrorLogLock);
    log = ErrorLog;
  }
  static const std::shared_ptr<TLogFile> StandardError =
      TLogFile::OnDescriptor(STDERR_FILENO, false);
  (log ? *log : *StandardError).Write(line);
}

void SetErrorLog(std::shared_ptr<TLogFile> log) {
  std::lock_guard lock(ErrorLogLock);
  ErrorLog = std::move(log);
}

bool IsJournalStream(int fd, std::string_view journalStream) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos)
    return false;
  unsigned long long device = 0, inode = 0;
  // The number must fill the whole text: "12x" fails because parsing stops at the x, and an empty
  // half, as in "8:", fails too.
  const auto parse = [](std::string_view text, unsigned long long& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
  };
  if (!parse(journalStream.substr(0, colon), device) ||
      !parse(journalStream.substr(colon + 1), inode))
    return false;
  struct stat status {};
  // Both numbers must match, since an inode number is unique only within its device.
  return ::fstat(fd, &status) == 0 && static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

void SetErrorLinesPrefixed(bool on) {
  ErrorLinesPrefixed.store(on, std::memory_order_relaxed);
}

} // namespace hosting
