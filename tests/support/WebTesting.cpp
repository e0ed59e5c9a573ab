/*
 * Turns raw HTTP text into request objects and answer bytes back into separate fields. ReadRequest
 * feeds the reader piece by piece, and MakeRequest builds on it but refuses any result other than
 * Complete. ParseReply handles the answer side, and the TReply lookups search the header list it
 * fills.
 */
#include "WebTesting.h"

#include <algorithm>
#include <stdexcept>

#include "hosting/HttpText.h"

namespace webtesting {

using namespace hosting;

TReadOutcome ReadRequest(std::string_view raw, size_t pieceSize) {
  TReadOutcome outcome;
  TRequestReader reader;
  // The size must stay above zero, or pos would never advance. Empty text gets 1 and is still fed
  // once, as an empty piece.
  if (pieceSize == 0)
    pieceSize = raw.size() ? raw.size() : 1;
  TReadResult result = TReadResult::NeedMore;
  size_t pos = 0;
  // Stops at the first result that does not ask for more, so bytes after a complete or rejected
  // request are not fed.
  do {
    std::string_view piece = raw.substr(pos, pieceSize);
    pos += piece.size();
    result = reader.Feed(piece);
    // The result of ContinueSent() replaces that of Feed(), so the outer loop decides on the state
    // after the interim answer.
    while (result == TReadResult::SendContinue) {
      ++outcome.ContinuesSent;
      result = reader.ContinueSent();
    }
  } while (pos < raw.size() &&
           (result == TReadResult::NeedMore || result == TReadResult::ProbeBody));
  // The text has run out while the reader is still probing, so it is told to settle. A NeedMore
  // stays as it is and marks a truncated request.
  if (result == TReadResult::ProbeBody)
    result = reader.InputIdle();
  outcome.Result = result;
  // Taken whatever the result, so callers must check Result before relying on the request.
  outcome.Request = reader.TakeRequest();
  return outcome;
}

TWebRequest MakeRequest(std::string_view raw, std::string remoteAddr, uint16_t localPort) {
  TReadOutcome outcome = ReadRequest(raw);
  if (outcome.Result != TReadResult::Complete)
    throw std::runtime_error("the request reader did not accept the request (result " +
                             std::to_string(static_cast<int>(outcome.Result)) + ")");
  // Address and port are not part of the text, so they are filled in before the request is moved
  // away.
  outcome.Request.RemoteAddr = std::move(remoteAddr);
  outcome.Request.LocalPort = localPort;
  return TWebRequest(std::move(outcome.Request));
}

std::string TReply::Header(std::string_view name) const {
  for (const auto& [headerName, value] : Headers)
    if (SameText(headerName, name))
      return value;
  return {};
}

bool TReply::HasHeader(std::string_view name) const {
  for (const auto& entry : Headers)
    if (SameText(entry.first, name))
      return true;
  return false;
}

TReply ParseReply(std::string_view bytes) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos)
    throw std::runtime_error("no complete answer head in: " + std::string(bytes));
  std::string_view head = bytes.substr(0, headEnd);
  // An interim answer is recognised by a head that is a bare status line. The recursion skips
  // several in a row and raises if no final answer follows.
  if (head.find(" 100 ") != std::string_view::npos && head.find("\r\n") == std::string_view::npos)
    return ParseReply(bytes.substr(headEnd + 4));
  TReply reply;
  size_t lineEnd = head.find("\r\n");
  reply.StatusLine = std::string(head.substr(0, lineEnd));
  size_t first = reply.StatusLine.find(' ');
  size_t second = reply.StatusLine.find(' ', first + 1);
  // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, giving "404" and "Not Found". Without
  // a reason phrase second is npos, and substr cuts the oversized length at the end of the line.
  reply.StatusCode = std::stoi(reply.StatusLine.substr(first + 1, second - first - 1));
  reply.Reason = second == std::string::npos ? "" : reply.StatusLine.substr(second + 1);
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd - start);
    // A line starting with a blank continues the previous header, so it is joined to that value
    // with one space.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !reply.Headers.empty()) {
      reply.Headers.back().second += " " + std::string(TrimBlanks(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      colon = line.size();
    // Without a colon the whole line is the name. The min keeps the start inside the line, since
    // substr throws when it lies beyond the end.
    reply.Headers.emplace_back(
        std::string(line.substr(0, colon)),
        std::string(TrimBlanks(line.substr(std::min(colon + 1, line.size())))));
  }
  reply.Body = std::string(bytes.substr(headEnd + 4));
  return reply;
}

} // namespace webtesting
