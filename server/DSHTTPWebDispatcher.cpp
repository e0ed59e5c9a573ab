#include "server/DSHTTPWebDispatcher.h"

#include <algorithm>
#include <cctype>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <vector>

#include "hosting/HttpText.h"
#include "server/AuthenticationManager.h"
#include "server/BinaryStream.h"
#include "server/ClientSessionLimit.h"
#include "server/Converters.h"
#include "server/DBTypes.h"
#include "server/RestUrl.h"
#include "server/SessionManager.h"
#include "server/UnicodeText.h"
#include "web/WebModule.h"

namespace server {

namespace {

using hosting::TWebRequest;
using hosting::TWebResponse;

constexpr std::string_view JsonContext = "json";
constexpr std::string_view TunnelContext = "tunnel";
constexpr std::string_view SessionExpiredContent =
    R"({"SessionExpired":"The specified session has expired due to inactivity or was an invalid Session ID"})";
constexpr std::string_view RestCommandsText = "GET, POST, PUT and DELETE";

// Removes one slash at most: "rest/" becomes "rest", and "/" becomes an empty context.
std::string StripTrailingSlash(std::string text) {
  if (!text.empty() && text.back() == '/')
    text.pop_back();
  return text;
}

// The cast to unsigned char matters where char is signed: bytes from 0x80 up, as in UTF-8 text,
// would otherwise be negative, compare below a space and be cut off.
std::string Trim(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
    text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
    text.remove_suffix(1);
  return std::string(text);
}

enum class TCommandType { Get, Post, Put, Delete, Head, Other };

TCommandType CommandTypeOf(const TWebRequest& request) {
  // DELETE is recognised by its text, in exact upper case, because the switch below has no case
  // for it and would report it as Other.
  if (request.Method() == "DELETE")
    return TCommandType::Delete;
  switch (request.MethodType()) {
  case hosting::TMethodType::mtGet:
    return TCommandType::Get;
  case hosting::TMethodType::mtPost:
    return TCommandType::Post;
  case hosting::TMethodType::mtPut:
    return TCommandType::Put;
  case hosting::TMethodType::mtHead:
    return TCommandType::Head;
  default:
    return TCommandType::Other;
  }
}

void AnswerNotSupported(TWebResponse& response, const std::string& method) {
  response.SetStatusCode(hosting::status::NotImplemented);
  response.SetContent(
      "Command " + method +
      " in request is not supported. Accepted commands are: " + std::string(RestCommandsText));
}

// The "Pragma" value that names a session to its client, built in one piece.
std::string SessionPragma(const TDSSession& session) {
  const std::string expires = std::to_string(session.ExpiresIn());
  std::string pragma;
  pragma.reserve(10 + session.Id().size() + 18 + expires.size());
  pragma += "dssession=";
  pragma += session.Id();
  pragma += ",dssessionexpires=";
  pragma += expires;
  return pragma;
}

// Clients that ask for JSON get their JSON replies labelled so; the others keep the
// historic label, whatever the body.
// accept: the request's "Accept" header.
void LabelJson(std::string_view accept, TWebResponse& response) {
  if (hosting::ContainsText(accept, "application/json") &&
      !hosting::ContainsText(accept, "application/rest"))
    response.SetContentType("application/json; charset=utf-8"); // the JSON is ASCII
}

void LabelJson(const TWebRequest& request, TWebResponse& response) {
  LabelJson(hosting::FindHeaderText(request.Raw(), hosting::header::Accept), response);
}

// A new session's credentials were refused: without a user name the client is asked for
// some (401 and a Basic challenge), with one it is turned away.
void AnswerAuthenticationRefused(const TWebRequest& request, TWebResponse& response,
                                 const std::string& userName) {
  LabelJson(request, response);
  if (userName.empty()) {
    response.SetStatusCode(hosting::status::Unauthorized);
    response.Realm = "REST";
    response.SetContent(R"({"error":"Authentication required"})");
  } else {
    response.SetStatusCode(hosting::status::Forbidden);
    response.SetContent(R"({"error":"The user name or the password is not accepted"})");
  }
}

// A call the session's roles do not permit.
class EAuthorizationFailed : public EDSServerError {
public:
  using EDSServerError::EDSServerError;
};

void AnswerSessionExpired(const TWebRequest& request, TWebResponse& response) {
  LabelJson(request, response);
  response.SetStatusCode(hosting::status::Forbidden);
  response.SetReasonString("Session has expired");
  response.SetContent(std::string(SessionExpiredContent));
}

// Raised instead of creating a session for a client address over its rate of new ones.
class ETooManySessions : public std::runtime_error {
public:
  explicit ETooManySessions(int retryAfter)
      : std::runtime_error("Too many new sessions from this address; send the session "
                           "identifier of an earlier reply back, or retry later"),
        RetryAfter(retryAfter) {}
  int RetryAfter;
};

constexpr int TooManyRequests = 429;

// A large batch leaves its freed memory with the allocator; handing it back keeps one
// such request from raising the process's size for good.
void GiveBackMemory(size_t replyBytes) {
#if defined(__GLIBC__)
  if (replyBytes >= (size_t{4} << 20))
    ::malloc_trim(0);
#else
  (void)replyBytes;
#endif
}

// Session identifier from the "SESSIONID"/"sid" field (any case), else from "Pragma".
std::string SessionIdOf(const TWebRequest& request) {
  for (const auto& field : request.QueryFields()) {
    const std::string name = hosting::AsciiUpper(field.Name);
    if ((name == "SESSIONID" || name == "SID") && !field.Value.empty())
      return field.Value;
  }
  return SessionIdFromPragma(hosting::FindHeaderText(request.Raw(), hosting::header::Pragma));
}

using TArguments = std::vector<std::unique_ptr<TJSONValue>>;

// Looks at the first byte only and does not parse. A body that starts with a space before its
// brace therefore does not count as a structure.
bool IsJSONStructure(const TWebRequest& request) {
  const std::string& body = request.Raw().Body;
  return request.Raw().HasBody && !body.empty() && (body.front() == '[' || body.front() == '{');
}

// ---------------------------------------------------------------------------------------
// Results kept in a session's cache: results of table, stream and object types, stored
// per request (item), command and parameter ordinal.

struct TCachedParameter {
  // The position among all parameters of the call, inputs included, and not the index in the
  // Parameters vector. Lookups have to compare this number.
  size_t Ordinal = 0;
  std::string Name;
  std::string TypeName;
  // Shared ownership lets the object live on in the cache after the command that produced it is
  // gone.
  std::shared_ptr<TObject> Value;
};

struct TCachedCommand {
  std::string CallText;
  std::vector<TCachedParameter> Parameters;
};

// One item per request. The index in Commands equals the index of the call in that request, so
// calls that stored nothing still occupy a place.
struct TRestCacheItem : TSessionCacheItem {
  std::vector<TCachedCommand> Commands;
};

// RFC 9110's phrases for the error statuses a method may choose that the host's own table
// leaves as "Unknown Response Code".
std::string_view ChosenReasonPhrase(int statusCode) {
  static constexpr std::pair<int, std::string_view> Phrases[] = {
      {416, "Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : Phrases)
    if (code == statusCode)
      return phrase;
  return {};
}

// A value that is an object but no JSON value goes into the cache.
bool IsCacheable(const TDBValue& value) {
  const TObject* object = value.Object();
  return object && !dynamic_cast<const TJSONValue*>(object);
}

std::unique_ptr<TJSONValue> ObjectToJSON(const TObject* object) {
  if (const auto* table = dynamic_cast<const TDBReader*>(object))
    return table->ToJSON();
  if (const auto* json = dynamic_cast<const TJSONValue*>(object))
    return json->Clone();
  // Objects with no JSON form here, such as a stream, and a null pointer are written as JSON null.
  return std::make_unique<TJSONNull>();
}

// Raised while writing a value; the entry becomes the message as a JSON string.
class EWriteFailed : public hosting::EWebError {
public:
  using hosting::EWebError::EWebError;
};

std::unique_ptr<TDBReader> TableRows(const TDBReader& table, int64_t offset, int64_t count) {
  auto part = std::make_unique<TDBReader>(table.TableName(), table.Columns());
  const auto& rows = table.Rows();
  // Both limits are clamped to the rows that exist. With 10 rows, offset 8 and count 5, first is 8
  // and kept is min(2, 5) = 2. The casts make a negative offset huge, giving no rows, and a
  // negative count huge, giving all remaining rows.
  const auto first = std::min<uint64_t>(rows.size(), static_cast<uint64_t>(offset));
  const auto kept = std::min<uint64_t>(rows.size() - first, static_cast<uint64_t>(count));
  for (uint64_t i = first; i < first + kept; ++i)
    part->AddRow(rows[i]);
  return part;
}

// The bytes of a stream that the substring converter keeps: offset bytes skipped, at
// most count kept.
std::string StreamBytes(const TStream& stream, const TConverterInstance& converter) {
  const std::string bytes = stream.ReadAll();
  const auto first = std::min<uint64_t>(bytes.size(), static_cast<uint64_t>(converter.Offset));
  const auto kept =
      std::min<uint64_t>(bytes.size() - first, static_cast<uint64_t>(converter.Count));
  return bytes.substr(first, kept);
}

// The converter's result for a string or an object value; raises EWriteFailed when the
// converter cannot take the value.
std::unique_ptr<TJSONValue> ApplyConverter(const TConverterInstance& converter, size_t ordinal,
                                           const std::u16string* text, const TObject* object) {
  const auto& registry = ConverterRegistry();
  const auto type = std::find_if(registry.begin(), registry.end(), [&](const TConverterType& t) {
    return t.TypeName == converter.TypeName;
  });
  const auto* table = dynamic_cast<const TDBReader*>(object);
  const auto* stream = dynamic_cast<const TStream*>(object);
  const TConvertibleKind kind = text     ? TConvertibleKind::String
                                : table  ? TConvertibleKind::Table
                                : stream ? TConvertibleKind::Stream
                                         : TConvertibleKind::Other;
  if (type == registry.end() || !type->Takes(kind))
    throw EWriteFailed(CannotConvertText(ordinal, converter.Name));
  if (text)
    return std::make_unique<TJSONString>(SubstringConversion(*text, converter));
  if (stream)
    return StreamToJSON(*TStream::FromBytes(StreamBytes(*stream, converter)));
  return TableRows(*table, converter.Offset, converter.Count)->ToJSON();
}

// Writes one output value through the converter that selects it, if exactly one does.
std::unique_ptr<TJSONValue> ConvertedJSON(const TDBValue& value, size_t ordinal, bool isLast,
                                          const TConverterStore& converters) {
  const auto selected = converters.Select(ordinal, isLast);
  // No match, or several matches, leaves the value unconverted, so an ambiguous selection does not
  // fail the reply.
  if (selected.size() != 1)
    return ToJSONValue(value);
  return ApplyConverter(*selected.front(), ordinal, value.String(), value.Object());
}

// ---------------------------------------------------------------------------------------
// The reply builder: the entries of one request, executed calls and errors, written as
// envelopes. Each entry is written as it comes, so a call's values are freed before the
// next call runs and a reply over its bound stops the batch before it costs more. The
// caching builder also moves object results into the session's cache.

struct TReplyBounds {
  std::uint64_t MaxReplyBytes = 0;       // 0: none
  std::uint64_t MaxCachedBytes = 0;      // per session; 0: none
  std::uint64_t MaxCachedBytesTotal = 0; // every session's together; 0: none
};

class TReplyBuilder {
public:
  TReplyBuilder(const TConverterStore& converters, bool caching, TDSSession* session,
                TReplyBounds bounds)
      : FConverters(converters), FCaching(caching), FSession(session), FBounds(bounds) {}

  // A call is written once another entry follows it, or at the end: a lone call may still
  // answer with its stream.
  void AddCommand(std::unique_ptr<TDSServerCommand> command) {
    std::lock_guard lock(FLock);
    FlushPending();
    if (!FOverflowed)
      FPending = std::move(command);
  }
  // forbidden: the roles did not permit the call; statusCode: the status a method chose
  // (EDSHTTPError), 0 for the usual 500.
  void AddError(std::string message, bool forbidden = false, int statusCode = 0) {
    std::lock_guard lock(FLock);
    FlushPending();
    if (FOverflowed)
      return;
    FFailed = true;
    FOnlyForbidden = FOnlyForbidden && forbidden;
    FChosenStatus = statusCode;
    Append(R"({"error":)" + QuoteJSONString(message) + "}");
  }
  bool Empty() const { return FCount == 0 && !FPending && !FOverflowed; }
  // The reply grew beyond its bound: later entries are dropped, and Write answers 413. A
  // batch asks before each command, so the call before is written first.
  bool Overflowed() {
    std::lock_guard lock(FLock);
    FlushPending();
    return FOverflowed;
  }
  // Whether this request put results into the session's cache.
  bool Cached() const { return FCacheItem != nullptr && !FOverflowed; } // after Write
  // The most reply text it held at once.
  size_t Built() const { return FBuilt; }

  // Writes the content and the status; asArray for the json context.
  void Write(TWebResponse& response, TCommandType commandType, bool asArray) {
    std::lock_guard lock(FLock);
    FlushPending();
    if (FOverflowed) {
      response.SetStatusCode(hosting::status::EntityTooLarge);
      response.SetContent(R"({"error":)" +
                          QuoteJSONString("The reply exceeds " +
                                          std::to_string(FBounds.MaxReplyBytes) +
                                          " bytes, the most one request may build; send "
                                          "fewer commands at a time") +
                          "}");
      return;
    }
    const bool lone = FCount == 1 && !asArray;
    if (lone)
      FContent.erase(0, 1);
    else
      FContent += ']';
    // A chosen status stands for a lone call only; a batch keeps its one rule.
    const bool chosen = lone && FChosenStatus >= 400 && FChosenStatus <= 599;
    if (FFailed && FOnlyForbidden)
      response.SetStatusCode(hosting::status::Forbidden);
    else if (FFailed)
      response.SetStatusCode(chosen ? FChosenStatus : hosting::status::InternalServerError);
    else if (commandType == TCommandType::Put)
      response.SetStatusCode(hosting::status::Created);
    else
      response.SetStatusCode(hosting::status::OK);
    if (FFailed && chosen && !FOnlyForbidden && !ChosenReasonPhrase(FChosenStatus).empty())
      response.SetReasonString(std::string(ChosenReasonPhrase(FChosenStatus)));
    if (FCaching)
      response.SetContentType("application/rest");
    response.SetContent(std::move(FContent));
  }

  // A lone call with a stream among its outputs answers with the first stream's bytes,
  // media type and download name; false (nothing written) otherwise.
  bool WriteStream(TWebResponse& response, TCommandType commandType) {
    std::lock_guard lock(FLock);
    if (FCount != 0 || !FPending)
      return false;
    auto& params = FPending->Parameters();
    for (size_t ordinal = 0; ordinal < params.size(); ++ordinal) {
      TDSParam& param = params[ordinal];
      if (!param.IsOutput() || !dynamic_cast<const TStream*>(param.Value().Object()))
        continue;
      // A converter cuts the bytes ("ss"); one that cannot take a stream makes the JSON
      // reply carry its error.
      const auto selected = FConverters.Select(ordinal, ordinal + 1 == params.size());
      std::optional<std::string> cut;
      if (selected.size() == 1) {
        if (selected.front()->TypeName != "ss")
          return false;
        cut = StreamBytes(*static_cast<const TStream*>(param.Value().Object()), *selected.front());
      }
      auto object = param.Value().TakeObject();
      auto& stream = static_cast<TStream&>(*object);

      response.SetStatusCode(commandType == TCommandType::Put ? hosting::status::Created
                                                              : hosting::status::OK);
      response.SetContentType(stream.ContentType());
      if (!hosting::ContainsText(stream.ContentType(), "charset=") &&
          !hosting::StartsWithText(stream.ContentType(), "text/"))
        response.SetCharset({});
      if (!stream.FileName().empty())
        response.SetCustomHeader("Content-Disposition", AttachmentDisposition(stream.FileName()));
      response.SetContentStream(cut ? std::make_unique<hosting::TStringStream>(std::move(*cut))
                                    : stream.TakeBody());
      return true;
    }
    return false;
  }

private:
  void FlushPending() {
    if (!FPending)
      return;
    const std::unique_ptr<TDSServerCommand> command = std::move(FPending);
    if (FOverflowed)
      return;
    // Written in place; a failure half-way takes back what it wrote.
    const size_t start = FContent.size();
    try {
      if (FCount)
        FContent += ',';
      AppendResultEnvelope(*command, FCount);
      ++FCount;
      Appended();
    } catch (const EWriteFailed& e) {
      FContent.resize(start);
      FFailed = true;
      FOnlyForbidden = false;
      Append(QuoteJSONString(e.what()));
    } catch (...) {
      FContent.resize(start);
      throw;
    }
  }

  void Append(const std::string& envelope) {
    if (FCount++)
      FContent += ',';
    FContent += envelope;
    Appended();
  }

  void Appended() {
    FBuilt = std::max(FBuilt, FContent.size());
    // The closing bracket counts too.
    if (FBounds.MaxReplyBytes && FContent.size() + 1 > FBounds.MaxReplyBytes) {
      FOverflowed = true;
      std::string().swap(FContent);
      // The reply that would have named them is not sent.
      if (FCacheItem)
        FSession->ResultCache().RemoveItem(FCacheNumber);
    }
  }

  void AppendResultEnvelope(TDSServerCommand& command, size_t commandIndex) {
    auto& params = command.Parameters();
    std::string& out = FContent;
    out += R"({"result":[)";
    bool first = true;
    for (size_t ordinal = 0; ordinal < params.size(); ++ordinal) {
      TDSParam& param = params[ordinal];
      if (!param.IsOutput())
        continue;
      if (!first)
        out += ',';
      first = false;
      if (FCaching && FSession && IsCacheable(param.Value())) {
        out += QuoteJSONString(CacheValue(command, commandIndex, ordinal, param));
        continue;
      }
      const TDBValue& value = param.Value();
      const bool isLast = ordinal + 1 == params.size();
      const std::u16string* text = value.String();
      if (text && FConverters.Select(ordinal, isLast).size() != 1) {
        AppendJSONString(out, *text); // what its JSON value would write, without making one
        continue;
      }
      out += ConvertedJSON(value, ordinal, isLast, FConverters)->ToJSON();
    }
    out += "]}";
  }

  std::string CacheValue(TDSServerCommand& command, size_t commandIndex, size_t ordinal,
                         TDSParam& param) {
    const std::size_t bytes = FBounds.MaxCachedBytes || FBounds.MaxCachedBytesTotal
                                  ? ObjectToJSON(param.Value().Object())->ToJSON().size()
                                  : 0;
    if (!FCacheItem) {
      FCacheItem = std::make_shared<TRestCacheItem>();
      FCacheNumber = FSession->ResultCache().AddItem(FCacheItem);
    }
    if (!FSession->ResultCache().AddBytes(FCacheNumber, bytes, FBounds.MaxCachedBytes,
                                          FBounds.MaxCachedBytesTotal)) {
      if (FCacheItem->Commands.empty()) { // nothing of this request is left to describe
        FSession->ResultCache().RemoveItem(FCacheNumber);
        FCacheItem = nullptr;
      }
      const bool sessionFull = FBounds.MaxCachedBytes &&
                               FSession->ResultCache().Bytes() + bytes > FBounds.MaxCachedBytes;
      throw EWriteFailed(sessionFull
                             ? "The session's result cache is full (" +
                                   std::to_string(FBounds.MaxCachedBytes) +
                                   " bytes); delete cached items through the cache context"
                             : "The result caches of all sessions are full (" +
                                   std::to_string(FBounds.MaxCachedBytesTotal) +
                                   " bytes); delete cached items through the cache context");
    }
    while (FCacheItem->Commands.size() <= commandIndex)
      FCacheItem->Commands.emplace_back();
    TCachedCommand& cached = FCacheItem->Commands[commandIndex];
    cached.CallText = command.CallText();
    cached.Parameters.push_back({ordinal, param.Name(), param.TypeName(),
                                 std::shared_ptr<TObject>(param.Value().TakeObject())});
    return std::to_string(FCacheNumber) + "/" + std::to_string(commandIndex) + "/" +
           std::to_string(ordinal);
  }

  const TConverterStore& FConverters;
  const bool FCaching;
  TDSSession* FSession;
  const TReplyBounds FBounds;
  std::mutex FLock;
  std::unique_ptr<TDSServerCommand> FPending;
  std::string FContent = "[";
  size_t FCount = 0;
  size_t FBuilt = 0;
  bool FFailed = false;
  bool FOnlyForbidden = true; // every failure is a call the roles did not permit
  int FChosenStatus = 0;
  bool FOverflowed = false;
  std::shared_ptr<TRestCacheItem> FCacheItem;
  // Stays -1 until CacheValue registers the item, and is meaningful only while FCacheItem is set.
  int FCacheNumber = -1;
};

// The number of items of a JSON array text, counted without building it, or limit + 1
// when there are more; the text is not checked beyond its brackets and strings.
size_t CountArrayItems(std::string_view text, size_t limit) {
  size_t count = 0;
  int depth = 0;
  bool inString = false, pending = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
      continue;
    if (depth == 1 && !pending && c != ']' && c != ',') {
      pending = true;
      if (++count > limit)
        return count;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{')
      ++depth;
    else if (c == ']' || c == '}')
      --depth;
    else if (c == ',' && depth == 1)
      pending = false;
  }
  return count;
}

// Prepares, binds and executes one call; every failure becomes an error entry.
// The body of a POST or PUT as it came: a method with a stream input takes it as bytes,
// and only then may it be other than JSON.
struct TRawBody {
  std::string_view Bytes;
  std::string ContentType;
  size_t PathArguments = 0; // the arguments before those read from the body
  std::string JSONError;    // why the body is no JSON; empty when it is (or is empty)
};

bool IsStreamParameter(const TDSParam& param) {
  return param.Entry().Type.DerivesFrom("TStream");
}

// argumentStatus: the status of an argument that does not convert (0: the usual 500).
void RunCall(TDSServerConnection* connection, std::string callText, TArguments args,
             const TDSSession& session, TReplyBuilder& builder, int argumentStatus = 0,
             const TRawBody* rawBody = nullptr) {
  TDSParam* streamInput = nullptr;
  try {
    if (!connection)
      throw EDSServerError("Server method host not available");
    auto command = connection->Prepare(std::move(callText));
    const std::string& text = command->CallText();
    auto& params = command->Parameters();
    if (rawBody) {
      for (TDSParam& param : params)
        if (!streamInput && param.IsInput() && IsStreamParameter(param))
          streamInput = &param;
      if (streamInput) {
        // The body is the stream; the path holds the other inputs.
        args.resize(std::min(args.size(), rawBody->PathArguments));
        streamInput->Value().SetObject(
            TStream::FromBytes(std::string(rawBody->Bytes), rawBody->ContentType));
      } else if (!rawBody->JSONError.empty()) {
        throw EDSServerError(rawBody->JSONError);
      }
    }
    // The roles are copied only for a method that has rules for them.
    if (command->Method().RestrictsRoles() && !command->Method().Permits(session.UserRoles()))
      throw EAuthorizationFailed("Not authorized to call " + command->Method().Alias);
    const size_t argumentCount = args.size() + (streamInput ? 1 : 0);
    const size_t paramCount = params.size();
    if (paramCount < argumentCount)
      throw EDSServerError("Server method " + text + " has only " + std::to_string(paramCount) +
                           " parameters. Too many arguments actual arguments: " +
                           std::to_string(argumentCount) + ".");
    size_t bound = 0;
    for (TDSParam& param : params) {
      if (!param.IsInput() || &param == streamInput)
        continue;
      try {
        param.SetJSON(bound < args.size() ? args[bound].get() : nullptr);
      } catch (const EDSServerError& e) {
        if (argumentStatus)
          throw EDSHTTPError(argumentStatus, e.what());
        throw;
      }
      if (bound < args.size())
        ++bound;
    }
    if (bound < args.size())
      throw EDSServerError("Server method " + text + " consumed only " +
                           std::to_string(bound + (streamInput ? 1 : 0)) +
                           " input parameters out of " + std::to_string(argumentCount) +
                           ". Decrease the call input parameters for a successful execution.");
    command->Execute();
    builder.AddCommand(std::move(command));
  } catch (const EAuthorizationFailed& e) {
    builder.AddError(e.what(), true);
  } catch (const EDSHTTPError& e) {
    builder.AddError(e.what(), false, e.StatusCode());
  } catch (const std::exception& e) {
    // A body that is no JSON is the first fault unless a stream took it.
    if (rawBody && !rawBody->JSONError.empty() && !streamInput)
      builder.AddError(rawBody->JSONError);
    else
      builder.AddError(e.what());
  }
}

// A request's connection, made in place.
void OpenConnection(std::optional<TDSServerConnection>& connection, const std::string& serverName) {
  try {
    connection.emplace(TDSServerConnection::RunningTables(serverName));
  } catch (const std::exception&) {
    // each call then reports the missing host as its error
  }
}

// Appends a parsed body: the elements of {"_parameters":[...]}, or the value itself.
void AppendBodyArguments(std::string_view body, TArguments& args) {
  auto value = ParseJSONValue(body);
  // The body {"_parameters":[1,"a"]} gives two arguments. A plain [1,"a"] gives one argument that
  // is an array, and an object with a second pair beside "_parameters" is passed on whole as one
  // argument.
  if (value->Kind() == TJSONKind::Object) {
    auto& object = static_cast<TJSONObject&>(*value);
    if (object.Count() == 1 && object.Pair(0).Name == u"_parameters" &&
        object.Pair(0).Value->Kind() == TJSONKind::Array) {
      for (auto& item : static_cast<TJSONArray&>(*object.Pair(0).Value).TakeItems())
        args.push_back(std::move(item));
      return;
    }
  }
  args.push_back(std::move(value));
}

} // namespace

// ---------------------------------------------------------------------------------------

TDSHTTPWebDispatcher::TDSHTTPWebDispatcher() : TDSHTTPWebDispatcher(TSettings{}) {}

// The base is initialised before any member, so it reads settings.Name before the move empties the
// parameter. The contexts and the mask read FSettings, not the parameter, which requires FSettings
// to be declared ahead of them in the class.
TDSHTTPWebDispatcher::TDSHTTPWebDispatcher(TSettings settings)
    : TDSServerComponent(settings.Name), FSettings(std::move(settings)),
      FDSContext(StripTrailingSlash(FSettings.DSContext)),
      FRESTContext(StripTrailingSlash(FSettings.RESTContext)),
      FCacheContext(StripTrailingSlash(FSettings.CacheContext)), FMask([&] {
        // The mask is a path with forward slashes and a leading slash: "api\v1" becomes "/api/v1".
        // An empty PathInfo falls back to the component's name, which the base has already set by
        // now.
        std::string path =
            FSettings.WebDispatch.PathInfo.empty() ? Name() : FSettings.WebDispatch.PathInfo;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty() || path.front() != '/')
          path.insert(path.begin(), '/');
        return path;
      }()) {
  if (FSettings.Server) {
    FServerName = FSettings.Server->Name();
    SetServer(FSettings.Server);
  }
}

bool TDSHTTPWebDispatcher::DispatchRequest(web::TCustomWebDispatcher& sender, TWebRequest& request,
                                           TWebResponse& response) {
  web::TCurrentWebModuleScope currentModule(&sender);
  struct TSessionSlotGuard {
    ~TSessionSlotGuard() { TDSSessionManager::ClearThreadSession(); }
  } sessionSlot;
  TDSSessionManager::ClearThreadSession();
  try {
    HandleRequest(request, response);
  } catch (const hosting::ESocketClosed&) {
    throw;
  } catch (const ETooManySessions& refusal) {
    response.SetStatusCode(TooManyRequests);
    response.SetReasonString("Too Many Requests");
    response.SetCustomHeader("Retry-After", std::to_string(refusal.RetryAfter));
    response.SetContent(R"({"error":)" + QuoteJSONString(refusal.what()) + "}");
  } catch (const std::exception& error) {
    response.SetStatusCode(hosting::status::InternalServerError);
    response.ErrorMessage = error.what();
  }
  return true;
}

void TDSHTTPWebDispatcher::HandleRequest(TWebRequest& request, TWebResponse& response) {
  const std::string& rawPath = request.RawPathInfo();
  const auto afterDs = ConsumeContext(rawPath, FDSContext);
  if (!afterDs) {
    response.SetStatusCode(hosting::status::NotFound);
    response.SetReasonString("Expected ds context in request " + rawPath);
    return;
  }
  // The fixed names are tried before the configurable ones, so a rest or cache context configured
  // as "json" or "tunnel" would not be reached. Likewise rest is tried before cache.
  if (ConsumeContext(*afterDs, JsonContext))
    return HandleJson(request, response);
  if (ConsumeContext(*afterDs, TunnelContext))
    return HandleTunnel(request, response);
  if (const auto rest = ConsumeContext(*afterDs, FRESTContext))
    return HandleRest(*rest, request, response);
  if (const auto cache = ConsumeContext(*afterDs, FCacheContext))
    return HandleCache(*cache, request, response);
  const std::string restName = Trim(FRESTContext);
  response.SetStatusCode(hosting::status::NotImplemented);
  response.SetContent("Specified protocol in request " + std::string(*afterDs) +
                      " is not supported. Current supported protocols are: " +
                      (restName.empty() ? std::string("none specified (uses rest)") : restName) +
                      ", json, tunnel");
}

std::shared_ptr<TDSSession> TDSHTTPWebDispatcher::LoadSession(std::string_view sessionId,
                                                              const TWebRequest& request,
                                                              TWebResponse& response,
                                                              bool* created) {
  auto& manager = TDSSessionManager::Instance();
  std::shared_ptr<TDSSession> session;
  if (created)
    *created = sessionId.empty();
  if (!sessionId.empty()) {
    session = manager.GetSession(sessionId);
    if (session && !session->BeginRequest())
      session = nullptr;
    if (!session)
      AnswerSessionExpired(request, response);
  } else {
    auto& limit = TClientSessionLimit::Instance();
    if (!limit.Admit(request.RemoteAddr()))
      throw ETooManySessions(limit.RetryAfterSeconds(request.RemoteAddr()));
    TDSAuthenticationManager* const authManager = FSettings.AuthenticationManager;
    TAuthenticationResult authenticated;
    if (authManager) {
      // Checked before the session exists: refused credentials leave nothing behind.
      authenticated = authManager->Authenticate(request);
      if (!authenticated.Accepted) {
        AnswerAuthenticationRefused(request, response, authenticated.UserName);
        return nullptr;
      }
    } else {
      authenticated.UserName = request.AuthUserName();
    }
    // Created with its duration, so the manager schedules its check as it enters it.
    const std::int32_t timeout = FSettings.SessionTimeout;
    session = manager.CreateSession(
        [timeout, authManager, &authenticated] {
          auto created = std::make_shared<TDSRESTSession>(authManager);
          if (!authenticated.Roles.empty())
            created->SetUserRoles(std::move(authenticated.Roles));
          if (timeout > 0)
            created->SetDuration(timeout);
          return created;
        },
        authenticated.UserName, this);
  }
  TDSSessionManager::SetThreadSession(session);
  // A new one has no stored result; a found one's went with BeginRequest.
  return session;
}

void TDSHTTPWebDispatcher::HandleRest(std::string_view remainder, TWebRequest& request,
                                      TWebResponse& response) {
  const TCommandType commandType = CommandTypeOf(request);
  int workingStatus = hosting::status::OK;
  std::string reason;
  // A view of a field's value or of the "Pragma" header; unquoted holds a quoted item's text.
  std::string_view sessionId;
  std::string unquoted;
  bool sessionIdFromFields = false;
  TConverterStore converters;

  auto offerFields = [&](const hosting::TStrings& fields) {
    for (const auto& field : fields) {
      if (workingStatus >= 300)
        return;
      const std::string name = hosting::AsciiUpper(field.Name);
      if (name == "SESSIONID" || name == "SID") {
        if (!sessionIdFromFields) {
          sessionId = field.Value;
          sessionIdFromFields = true;
        }
        continue;
      }
      if (converters.Offer(field.Name, field.Value) == TOfferResult::Rejected) {
        workingStatus = hosting::status::Conflict;
        reason = "Query parameter " + field.Name + " (" + field.Value +
                 ") is not accepted as a valid converter. The converter type might not be "
                 "registered yet hence the request is rejected";
      }
    }
  };
  offerFields(request.QueryFields());
  // A JSON object or array body holds arguments, not fields: split like a query, any "=",
  // "&" or "%" in its strings would turn into converter fields and refuse the call.
  if (commandType == TCommandType::Post && !IsJSONStructure(request))
    offerFields(request.ContentFields());
  if (workingStatus < 300 && converters.Conflicting()) {
    workingStatus = hosting::status::Conflict;
    reason = "Query parameters are conflicting. This is usually due to references on the same "
             "output parameter";
  }
  if (sessionId.empty())
    sessionId = SessionIdInPragma(hosting::FindHeaderText(request.Raw(), hosting::header::Pragma),
                                  unquoted);

  const auto session = LoadSession(sessionId, request, response);
  if (session && hosting::StartsWithText(remainder, "/CloseSession/")) {
    TDSSessionManager::Instance().CloseSession(session->Id());
    response.SetStatusCode(hosting::status::OK);
    response.SetReasonString(R"({"result":[true]})");
    return;
  }
  if (!session)
    return;
  if (workingStatus >= 300) {
    response.SetStatusCode(workingStatus);
    response.SetReasonString(reason);
    return;
  }
  response.SetCustomHeader(hosting::header::Pragma, SessionPragma(*session));
  if (!request.RemoteAddr().empty())
    session->PutData("RemoteIP", request.RemoteAddr());

  if (commandType != TCommandType::Get && commandType != TCommandType::Post &&
      commandType != TCommandType::Put && commandType != TCommandType::Delete)
    return AnswerNotSupported(response, request.Method());

  const std::string_view accept = hosting::FindHeaderText(request.Raw(), hosting::header::Accept);
  const bool caching = hosting::ContainsText(accept, "application/rest");
  TReplyBuilder builder(
      converters, caching, session.get(),
      {FSettings.MaxReplyBytes, FSettings.MaxCachedBytes, FSettings.MaxCachedBytesTotal});
  std::optional<TDSServerConnection> connection;
  OpenConnection(connection, FServerName);
  try {
    const TRestCallPath path = ParseRestCallPath(remainder);
    TArguments args;
    for (const std::string& segment : path.Arguments)
      args.push_back(TypeRestArgument(segment));
    std::optional<TRawBody> rawBody;
    if (commandType == TCommandType::Post || commandType == TCommandType::Put) {
      std::string_view body = request.Raw().HasBody ? request.Raw().Body : std::string_view();
      rawBody = TRawBody{body, request.GetHeader(hosting::header::ContentType), args.size(), {}};
      if (commandType == TCommandType::Post && body.size() > 1 && body.front() != '[' &&
          body.front() != '{') {
        const auto& query = request.QueryFields();
        const auto& form = request.ContentFields();
        if (query.Count() + form.Count() == 1)
          body = query.Count() == 1 ? query[0].Value : form[0].Value;
      }
      if (!body.empty()) {
        // Kept, not raised: a method that takes a stream takes any bytes.
        try {
          AppendBodyArguments(body, args);
        } catch (const EJSONError& e) {
          rawBody->JSONError = e.what();
        }
      }
    }
    RunCall(connection ? &*connection : nullptr, RestCallText(request.Method(), path),
            std::move(args), *session, builder,
            FSettings.BadRequestForArguments ? hosting::status::BadRequest : 0,
            rawBody ? &*rawBody : nullptr);
  } catch (const std::exception& e) {
    builder.AddError(e.what());
  }
  // A stream answers with its own media type; the envelopes are JSON.
  if (caching || converters.StreamAsJSON() || !builder.WriteStream(response, commandType)) {
    builder.Write(response, commandType, false);
    LabelJson(accept, response);
  }
  if (connection)
    connection->Close();
}

void TDSHTTPWebDispatcher::HandleJson(TWebRequest& request, TWebResponse& response) {
  bool created = false;
  const auto session = LoadSession(SessionIdOf(request), request, response, &created);
  if (!session)
    return;
  const TCommandType commandType = CommandTypeOf(request);
  if (commandType == TCommandType::Get || commandType == TCommandType::Put ||
      commandType == TCommandType::Delete) {
    response.SetStatusCode(hosting::status::InternalServerError);
    response.SetReasonString(
        "JSON protocol expects a POST request instead of " + request.Method() +
        ". Submit a POST request with a JSON command to receive proper response");
    return;
  }
  if (commandType != TCommandType::Post)
    return AnswerNotSupported(response, request.Method());

  const std::string_view body = request.Raw().HasBody ? request.Raw().Body : std::string_view();
  auto fail = [&](std::string message) {
    response.SetStatusCode(hosting::status::InternalServerError);
    response.SetReasonString(std::move(message));
  };
  if (body.empty())
    return fail("Request type POST has an empty content. A JSON command object is expected");
  // Counted before parsing: a batch over the bound costs no more than reading it.
  const size_t maxCommands = FSettings.MaxBatchCommands;
  if (maxCommands && CountArrayItems(body, maxCommands) > maxCommands) {
    response.SetStatusCode(hosting::status::EntityTooLarge);
    response.SetContent(R"({"error":)" +
                        QuoteJSONString("The batch holds more than " + std::to_string(maxCommands) +
                                        " commands, the most one request may run; send fewer "
                                        "commands at a time") +
                        "}");
    return;
  }
  auto commands = TryParseJSONValue(body);
  if (!commands)
    return fail(std::string(InvalidJSONMessage));
  if (commands->Kind() != TJSONKind::Array)
    return fail("JSON protocol expects a JSON array instead a " +
                std::string(commands->ClassName()) +
                " type. Submit a POST request with a JSON command to receive proper response");

  TConverterStore converters;
  const bool caching = hosting::ContainsText(
      hosting::FindHeaderText(request.Raw(), hosting::header::Accept), "application/rest");
  TReplyBuilder builder(
      converters, caching, session.get(),
      {FSettings.MaxReplyBytes, FSettings.MaxCachedBytes, FSettings.MaxCachedBytesTotal});
  std::optional<TDSServerConnection> connection;
  OpenConnection(connection, FServerName);
  // Each command is freed once it has run, so the parsed batch shrinks as the reply grows.
  auto items = static_cast<TJSONArray&>(*commands).TakeItems();
  for (auto& owned : items) {
    const std::unique_ptr<TJSONValue> item = std::move(owned);
    if (builder.Overflowed())
      break;
    auto* object =
        item->Kind() == TJSONKind::Object ? static_cast<TJSONObject*>(item.get()) : nullptr;
    if (!object || object->Count() == 0) {
      builder.AddError("Internal command " + item->ToJSON() + " not implemented.");
      continue;
    }
    const TJSONPair& pair = object->Pair(0);
    if (pair.Name != u"execute") {
      builder.AddError("Internal command " + Utf16ToUtf8(pair.Name) + " not implemented.");
      continue;
    }
    auto* call = pair.Value->Kind() == TJSONKind::Object
                     ? static_cast<TJSONObject*>(pair.Value.get())
                     : nullptr;
    if (!call || call->Count() != 1) {
      builder.AddError("Invalid execute command: " + pair.Value->ToJSON());
      continue;
    }
    TArguments args;
    TJSONValue& values = *call->Pair(0).Value;
    if (values.Kind() == TJSONKind::Array) {
      for (auto& argument : static_cast<TJSONArray&>(values).TakeItems())
        args.push_back(std::move(argument));
    } else {
      args.push_back(values.Clone());
    }
    RunCall(connection ? &*connection : nullptr, Utf16ToUtf8(call->Pair(0).Name), std::move(args),
            *session, builder);
  }
  items.clear();
  commands.reset();
  if (builder.Empty())
    throw hosting::EWebError("Command closed or unassigned.");
  builder.Write(response, commandType, true);
  // The reply names the session only when it must: its cached results are reached by it.
  if (created && builder.Cached())
    response.SetCustomHeader(hosting::header::Pragma, SessionPragma(*session));
  LabelJson(request, response);
  if (connection)
    connection->Close();
  GiveBackMemory(builder.Built());
}

void TDSHTTPWebDispatcher::HandleCache(std::string_view remainder, TWebRequest& request,
                                       TWebResponse& response) {
  const auto session = LoadSession(SessionIdOf(request), request, response);
  if (!session)
    return;
  TConverterStore converters;
  for (const auto& field : request.QueryFields()) {
    const std::string name = hosting::AsciiUpper(field.Name);
    if (name != "SESSIONID" && name != "SID")
      converters.Offer(field.Name, field.Value); // rejections do not matter here
  }

  // Up to three numbers: item, command, parameter.
  std::vector<int> numbers;
  bool wellFormed = true;
  std::string_view rest = remainder;
  if (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  if (!rest.empty() && rest.back() == '/')
    rest.remove_suffix(1);
  while (!rest.empty() && wellFormed) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    wellFormed =
        !piece.empty() && piece.size() <= 9 &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (wellFormed)
      numbers.push_back(std::stoi(std::string(piece)));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (slash != std::string_view::npos && rest.empty())
      wellFormed = false;
  }
  const TCommandType commandType = CommandTypeOf(request);
  if (!wellFormed || numbers.size() > 3 ||
      (commandType == TCommandType::Delete && numbers.size() > 1)) {
    response.SetStatusCode(hosting::status::BadRequest);
    response.SetReasonString("Invalid request format. (" + std::string(remainder) + ")");
    return;
  }
  auto& cache = session->ResultCache();
  if (commandType == TCommandType::Delete) {
    if (numbers.empty())
      cache.ClearItems();
    else
      cache.RemoveItem(numbers[0]);
    response.SetStatusCode(hosting::status::OK);
    return;
  }
  if (commandType != TCommandType::Get)
    return AnswerNotSupported(response, request.Method());

  auto describeCommand = [](const TCachedCommand& command) {
    auto params = std::make_unique<TJSONArray>();
    for (const auto& parameter : command.Parameters) {
      auto description = std::make_unique<TJSONObject>();
      description->AddPair("index",
                           std::make_unique<TJSONNumber>(static_cast<int64_t>(parameter.Ordinal)));
      description->AddPair("name", std::make_unique<TJSONString>(parameter.Name));
      description->AddPair("type", std::make_unique<TJSONString>(parameter.TypeName));
      params->Add(std::move(description));
    }
    auto description = std::make_unique<TJSONObject>();
    description->AddPair("command", std::make_unique<TJSONString>(command.CallText));
    description->AddPair("parameters", std::move(params));
    return description;
  };
  auto describeItem = [&](const TRestCacheItem& item) {
    auto commands = std::make_unique<TJSONArray>();
    for (const auto& command : item.Commands)
      commands->Add(describeCommand(command));
    return commands;
  };
  auto itemOf = [&](int number) {
    return std::dynamic_pointer_cast<TRestCacheItem>(cache.GetItem(number));
  };

  TJSONObject reply;
  if (numbers.empty()) {
    auto all = std::make_unique<TJSONObject>();
    for (int number : cache.ItemNumbers())
      if (const auto item = itemOf(number))
        all->AddPair(std::to_string(number), describeItem(*item));
    reply.AddPair("result", std::move(all));
  } else if (numbers.size() == 1) {
    const auto item = itemOf(numbers[0]);
    reply.AddPair("result", item ? std::unique_ptr<TJSONValue>(describeItem(*item))
                                 : std::make_unique<TJSONNull>());
  } else if (numbers.size() == 2) {
    const auto item = itemOf(numbers[0]);
    const bool found = item && static_cast<size_t>(numbers[1]) < item->Commands.size();
    reply.AddPair("result",
                  found ? std::unique_ptr<TJSONValue>(describeCommand(item->Commands[numbers[1]]))
                        : std::make_unique<TJSONNull>());
  } else {
    const auto item = itemOf(numbers[0]);
    if (!item) {
      LabelJson(request, response);
      response.SetStatusCode(hosting::status::InternalServerError);
      response.SetContent(
          R"({"error":)" +
          QuoteJSONString("There is no cached item with ID: " + std::to_string(numbers[0])) + "}");
      return;
    }
    const TCachedParameter* parameter = nullptr;
    if (static_cast<size_t>(numbers[1]) < item->Commands.size())
      for (const auto& candidate : item->Commands[numbers[1]].Parameters)
        if (candidate.Ordinal == static_cast<size_t>(numbers[2]))
          parameter = &candidate;
    if (!parameter) {
      LabelJson(request, response);
      response.SetStatusCode(hosting::status::InternalServerError);
      response.SetContent(R"({"error":)" +
                          QuoteJSONString("There is no parameter for command " +
                                          std::to_string(numbers[1]) + ", parameter index " +
                                          std::to_string(numbers[2]) + ".") +
                          "}");
      return;
    }
    std::unique_ptr<TJSONValue> value;
    const auto selected = converters.Select(parameter->Ordinal, true);
    if (selected.size() == 1) {
      try {
        value =
            ApplyConverter(*selected.front(), parameter->Ordinal, nullptr, parameter->Value.get());
      } catch (const EWriteFailed& e) {
        value = std::make_unique<TJSONString>(std::string_view(e.what()));
      }
    } else {
      value = ObjectToJSON(parameter->Value.get());
    }
    reply.AddPair("result", std::move(value));
  }
  LabelJson(request, response);
  response.SetStatusCode(hosting::status::OK);
  response.SetContent(reply.ToJSON());
}

void TDSHTTPWebDispatcher::HandleTunnel(TWebRequest& request, TWebResponse& response) {
  const TCommandType commandType = CommandTypeOf(request);
  // Set once for both answers below. GET, POST and PUT get the explanation as content, other
  // methods get theirs as the reason string.
  response.SetStatusCode(hosting::status::NotImplemented);
  if (commandType == TCommandType::Get || commandType == TCommandType::Post ||
      commandType == TCommandType::Put) {
    response.SetContent("The tunnel protocol is not offered by this server.");
    return;
  }
  response.SetReasonString(
      "Command " + request.Method() +
      " in request is not supported. Accepted commands are: GET, POST and PUT");
}

} // namespace server
