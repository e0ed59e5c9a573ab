/*
 * Builds one OpenAPI document as an ordered JSON value and hands its text to the writer's sink
 * line by line. DescriptionText walks the selected classes and methods, asks DescribeClientCall
 * how each call travels, and turns the answer into a path and an Operation. Result schemas met on
 * the way are kept aside until the fixed parts from Components are in place, because operations
 * and components are tied together only by reference strings. The GET forms of the consume
 * requests are copied from finished POST operations, so they come after the walk. The filters and
 * the metadata loader must be set on the writer before it runs.
 */
#include "proxy/OpenAPIProxyWriter.h"

#include <algorithm>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "proxy/ClientCall.h"
#include "proxy/ProxyErrors.h"
#include "server/ServerClass.h"

namespace proxy {

namespace {

using json = nlohmann::ordered_json;

// Becomes info.description, where backticks and blank lines work as Markdown. The adjacent
// literals join with nothing between them, so a piece that ends in mid-sentence needs its trailing
// space.
constexpr const char* DocumentDescription =
    "The server methods of this program, called over REST as its browser proxy calls "
    "them.\n\n"
    "Sessions: every call that names no session gets a new one. A reply names its session "
    "in the header `Pragma: dssession=ID,dssessionexpires=MS` (MS: milliseconds left). "
    "Send the query field `sid=ID` (the `session` security scheme), or the header "
    "`Pragma: dssession=ID`, with the following calls. A session left unused too long, or "
    "closed, is answered 403; drop it and call again without one. `CloseSession` ends "
    "it.\n\n"
    "Replies carry JSON in ASCII. A request whose `Accept` names `application/json` gets "
    "them labelled so; other requests get the label `text/html; charset=ISO-8859-1`.\n\n"
    "Missing inputs are null (an empty string, 0 or false for the method); a call fails "
    "with 500 and an error envelope when a value does not convert.";

// The one schema in the description not made from a method; named to shadow no
// language's built-in type in generated clients.
constexpr const char* ErrorSchema = "CallError";

constexpr const char* RestBase = "/ds/rest";

// The JSON library reads a braced list as an object when each element is a pair that starts with a
// string, and as an array otherwise. The double braces therefore give an object here, and lists
// elsewhere that could be misread are spelled json::array.
json Ref(const std::string& path) {
  return {{"$ref", path}};
}

// Any direction other than the three named ones, the return value included, reads as "result".
std::string DirectionText(const TDSProxyParameter& p) {
  switch (p.ParameterDirection) {
  case server::dcIn:
    return "in";
  case server::dcOut:
    return "out";
  case server::dcInOut:
    return "in/out";
  default:
    return "result";
  }
}

// The schema of one value; a result whose method declares its JSON shape refers to it.
using TResultRef = std::optional<std::string>;

// Describes a positional list: prefixItems gives one schema per parameter, in order. With two
// parameters, [] and [1] keep to the length rule and [1,2,3] does not. A given resultRef replaces
// the schema of the return value alone, and anyOf lets that value be null as well.
json TupleOf(const std::vector<const TDSProxyParameter*>& parameters, bool titled,
             const TResultRef& resultRef = std::nullopt) {
  json tuple{{"type", "array"}};
  json items = json::array();
  for (const TDSProxyParameter* p : parameters) {
    json item = resultRef && p->ParameterDirection == server::dcReturn
                    ? json{{"anyOf", json::array({Ref(*resultRef), {{"type", "null"}}})}}
                    : JsonSchemaOf(*p);
    // The name depends on the parameter and not on the list it is in, so one that
    // IsOutputParameter accepts shows its output name in an input tuple too.
    if (titled)
      item["title"] = IsOutputParameter(*p) ? OutputName(*p) : p->ParameterName;
    items.push_back(std::move(item));
  }
  // JSON Schema wants at least one entry in prefixItems, so a method without parameters leaves it
  // out and is held to an empty array by maxItems 0.
  if (!items.empty())
    tuple["prefixItems"] = std::move(items);
  // No minItems: the server calls with nulls for missing inputs.
  tuple["items"] = {{"not", json::object()}}; // nothing beyond the tuple
  tuple["maxItems"] = parameters.size();
  return tuple;
}

// A closed envelope: the one property must be there and no other may be. ObjectWith("result", s)
// accepts {"result":...} but not {} or an object with a second key.
json ObjectWith(const std::string& name, json value) {
  return {{"type", "object"},
          {"required", json::array({name})},
          {"properties", {{name, std::move(value)}}},
          {"additionalProperties", false}};
}

// The names given here are the targets of the "#/components/..." strings used in Operation,
// CloseSessionOperation and the responses below. Renaming one compiles but leaves those references
// pointing at nothing.
json Components() {
  json components;
  components["parameters"] = {
      {"Pragma",
       {{"name", "Pragma"},
        {"in", "header"},
        {"required", false},
        {"description", "The session of the call: `dssession=ID`, ID from an earlier reply."},
        {"schema", {{"type", "string"}}}}}};
  components["securitySchemes"] = {
      {"session",
       {{"type", "apiKey"},
        {"in", "query"},
        {"name", "sid"},
        {"description", "The session: the ID after `dssession=` in the `Pragma` header of an "
                        "earlier reply. The header `Pragma: dssession=ID` names it too."}}}};
  // The pattern takes three numbers joined by dots, then the time left, as in
  // "dssession=12.34.56,dssessionexpires=60000".
  components["headers"] = {
      {"Pragma",
       {{"description", "The session of the call and the milliseconds it has left."},
        {"schema",
         {{"type", "string"},
          {"pattern", "^dssession=[0-9]+\\.[0-9]+\\.[0-9]+,dssessionexpires=[0-9]+$"}}}}}};
  // These names are reserved: DescriptionText raises when a method declares a result schema called
  // CallError, SessionExpired or Table.
  components["schemas"] = {
      {ErrorSchema,
       ObjectWith("error", {{"type", "string"}, {"description", "The error message"}})},
      {"SessionExpired", ObjectWith("SessionExpired", {{"type", "string"}})},
      {"Table",
       {{"type", "object"},
        {"description", "A table: its name, its column names and its rows of cells"},
        {"required", json::array({"table", "columns", "rows"})},
        {"properties",
         {{"table", {{"type", "string"}}},
          {"columns", {{"type", "array"}, {"items", {{"type", "string"}}}}},
          {"rows",
           {{"type", "array"},
            {"items",
             {{"type", "array"},
              {"items", {{"type", json::array({"string", "number", "null"})}}}}}}}}}}}};
  // A maxLength of 0 states that the reply has a media type but no content.
  const json emptyBody = {{"text/html", {{"schema", {{"type", "string"}, {"maxLength", 0}}}}}};
  const json errorBody = {
      {"application/json", {{"schema", Ref(std::string("#/components/schemas/") + ErrorSchema)}}}};
  // Used by CloseSession alone; the operations made from methods refer to Forbidden, which covers
  // this envelope and the error envelope.
  components["responses"]["SessionExpired"] = {
      {"description", "The session named by the call has expired, was closed or never "
                      "existed (reason phrase \"Session has expired\")."},
      {"content",
       {{"application/json", {{"schema", Ref("#/components/schemas/SessionExpired")}}}}}};
  components["responses"]["Conflict"] = {
      {"description", "A query field is no known converter, or the converters conflict; the "
                      "reason phrase says which. No call is made."},
      {"content", emptyBody}};
  components["responses"]["Error"] = {
      {"description", "The call failed: unknown class or method, too many arguments, a value "
                      "that does not convert, or the method raised."},
      {"headers", {{"Pragma", Ref("#/components/headers/Pragma")}}},
      {"content", errorBody}};
  components["responses"]["Unauthorized"] = {
      {"description", "The server requires a login and the call names no session and no "
                      "user (or a token it refused)."},
      {"headers",
       {{"WWW-Authenticate",
         {{"description", "Basic realm=\"REST\""}, {"schema", {{"type", "string"}}}}}}},
      {"content", errorBody}};
  // oneOf needs exactly one match. It gets that because both envelopes are closed and require
  // different properties: {"error":"x"} fits CallError and fails SessionExpired.
  components["responses"]["Forbidden"] = {
      {"description", "The session named by the call has expired (reason phrase \"Session has "
                      "expired\"); or the server refused the user's credentials; or the "
                      "session's roles do not permit the call."},
      {"content",
       {{"application/json",
         {{"schema",
           {{"oneOf",
             json::array({Ref("#/components/schemas/SessionExpired"),
                          Ref(std::string("#/components/schemas/") + ErrorSchema)})}}}}}}}};
  // Servers that require a login take Basic credentials, and may take a token, on the
  // call that opens a session; the session then stands for them.
  components["securitySchemes"]["basicAuth"] = {{"type", "http"}, {"scheme", "basic"}};
  components["securitySchemes"]["bearerAuth"] = {{"type", "http"}, {"scheme", "bearer"}};
  return components;
}

// Gives one Markdown list item per parameter, such as "- Value [in] - Type on server: string". The
// return value is called "result" whatever its own name is. A method without parameters yields an
// empty text, which lets Operation leave the description out.
std::string OperationDescription(const TDSProxyMethod& method) {
  std::string text;
  for (const auto& p : method.Parameters) {
    text += (text.empty() ? "" : "\n") + std::string("- ") +
            (p.ParameterDirection == server::dcReturn ? "result" : p.ParameterName) + " [" +
            DirectionText(p) + "] - Type on server: " + p.TypeName;
  }
  return text;
}

// Where a call's inputs travel in one described operation.
enum class TInputs { InPath, InBody, Stream }; // Stream: the bytes are the body

// Builds the operation object for one way of sending a call; the caller picks the path and the
// HTTP verb. call must describe the same method, and operationId must be unique in the document,
// so a method offered in two ways needs two ids.
json Operation(const std::string& operationId, const std::string& className,
               const TDSProxyMethod& method, const TClientCall& call, TInputs inputs,
               const TResultRef& resultRef, const std::string& note) {
  json operation;
  operation["operationId"] = operationId;
  operation["summary"] = className + "." + method.ProxyMethodName;
  std::string description = OperationDescription(method);
  // A blank line parts the note from the parameter list, since Markdown would otherwise read it as
  // part of the last item.
  if (!note.empty())
    description += (description.empty() ? "" : "\n\n") + note;
  if (!description.empty())
    operation["description"] = description;
  operation["tags"] = json::array({className});

  // StreamInput is an index into call.Inputs, negative when no input is a stream. This test, and
  // not TInputs::Stream, selects the stream form; that value only keeps the two other forms from
  // applying.
  const bool streamBody = call.StreamInput >= 0;
  json parameters = json::array();
  if (inputs == TInputs::InPath || streamBody)
    for (const TDSProxyParameter* p : call.Inputs) {
      // The stream travels as the body, so it gets no path parameter. The others must match the
      // {Name} segments that DescriptionText appends, which leaves out the same input.
      if (streamBody && p == call.Inputs[call.StreamInput])
        continue;
      // OpenAPI demands required: true for a path parameter, even where the method itself would
      // take a missing value.
      parameters.push_back({{"name", p->ParameterName},
                            {"in", "path"},
                            {"required", true},
                            {"description", p->ParameterName + " [" + DirectionText(*p) +
                                                "] - Type on server: " + p->TypeName},
                            {"schema", JsonSchemaOf(*p)}});
    }
  // Added whatever the form, so the parameter list is never empty and DescribeConsumeByGet can
  // append to its copy.
  parameters.push_back(Ref("#/components/parameters/Pragma"));
  operation["parameters"] = std::move(parameters);

  // The stream is tested first because a streamed call has no room for a JSON body. A call with
  // its inputs in the path gets no requestBody at all.
  if (streamBody)
    operation["requestBody"] = {
        {"required", false},
        {"description", "The bytes of " + call.Inputs[call.StreamInput]->ParameterName +
                            ", with their media type in Content-Type."},
        {"content",
         {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}};
  else if (inputs == TInputs::InBody)
    operation["requestBody"] = {
        {"required", true},
        {"description", "The inputs in order, as `{\"_parameters\":[...]}`."},
        {"content",
         {{"application/json",
           {{"schema", ObjectWith("_parameters", TupleOf(call.Inputs, true))}}}}}};

  // Follows the verb of the call and not the one it is sent with: a DELETE described as a POST to
  // the quoted name still answers 200.
  const std::string success = call.Verb == "PUT" ? "201" : "200";
  json responses;
  // A stream output takes the place of the whole result envelope, so resultRef has no effect in
  // this branch.
  if (call.StreamOutput)
    responses[success] = {
        {"description", "The bytes of the stream output, with the media type the method gave; "
                        "a download name, if any, in Content-Disposition."},
        {"headers", {{"Pragma", Ref("#/components/headers/Pragma")}}},
        {"content",
         {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}}};
  else
    responses[success] = {
        {"description", "The outputs, the result last: `{\"result\":[...]}`."},
        {"headers", {{"Pragma", Ref("#/components/headers/Pragma")}}},
        {"content",
         {{"application/json",
           {{"schema", ObjectWith("result", TupleOf(call.Outputs, true, resultRef))}}}}}};
  responses["401"] = Ref("#/components/responses/Unauthorized");
  responses["403"] = Ref("#/components/responses/Forbidden");
  responses["409"] = Ref("#/components/responses/Conflict");
  responses["500"] = Ref("#/components/responses/Error");
  // What the method says it may answer, as its error envelope; the general meaning of
  // a status it shares stays in the text.
  for (const auto& answer : method.Answers) {
    // The assignment below replaces the shared reference set above: a declared 409 shows its own
    // text in place of the Conflict response. When two answers carry one status, the later stands.
    const std::string code = std::to_string(answer.StatusCode);
    std::string text = answer.Description;
    if (code == "404")
      text += " (Also when the path does not start with the ds context.)";
    else if (code == "409")
      text += " (Also when a query field is no known converter; no call is made then.)";
    else if (code == "500")
      text += " (Also for any other failure of the call.)";
    responses[code] = {{"description", text},
                       {"headers", {{"Pragma", Ref("#/components/headers/Pragma")}}},
                       {"content",
                        {{"application/json",
                          {{"schema", Ref(std::string("#/components/schemas/") + ErrorSchema)}}}}}};
  }
  operation["responses"] = std::move(responses);
  return operation;
}

// A path segment reaches the method typed: only numbers and booleans come back as sent.
bool RoundTripsInPath(const TDSProxyParameter& p) {
  // The type must be a single name. A schema without a type, or with a list such as
  // ["integer","null"], does not qualify, and neither does a string: 007 sent as text could arrive
  // as a number. DescriptionText then offers only the POST form.
  const json schema = JsonSchemaOf(p);
  const auto type = schema.find("type");
  return type != schema.end() && type->is_string() &&
         (*type == "integer" || *type == "number" || *type == "boolean");
}

// Fixed and not made from metadata, so it carries a tag of its own, Session, which DescriptionText
// adds after the class tags. The outcome stands in the reason phrase, hence the empty body.
json CloseSessionOperation() {
  json operation;
  operation["operationId"] = "CloseSession";
  operation["summary"] = "CloseSession";
  operation["description"] =
      "Ends the session the call names. The reply has no body; its reason phrase is "
      "`{\"result\":[true]}`. Later calls with that session are answered 403.";
  operation["tags"] = json::array({"Session"});
  operation["parameters"] = json::array({Ref("#/components/parameters/Pragma")});
  operation["responses"] = {
      {"200",
       {{"description", "The session is closed."},
        {"content", {{"text/html", {{"schema", {{"type", "string"}, {"maxLength", 0}}}}}}}}},
      {"403", Ref("#/components/responses/SessionExpired")}};
  return operation;
}

// OpenAPI spells the verbs of a path item in lower case, so "DELETE" must become "delete". Only
// ASCII letters change, whatever the locale.
std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// A path segment as the browser clients write it (encodeURIComponent).
std::string EncodeSegment(const std::string& text) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string encoded;
  // The bytes are taken as unsigned so that those above 127 give table indexes from 0 to 15; a
  // signed char would shift to a negative one.
  for (unsigned char c : text) {
    const bool plain =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      encoded += static_cast<char>(c);
    } else {
      // Each byte is escaped by itself: a double quote (0x22) becomes %22, and a two-byte UTF-8
      // letter becomes two escapes. Callers add {Name} placeholders after encoding, or their
      // braces would be escaped too.
      encoded += '%';
      encoded += Hex[c >> 4];
      encoded += Hex[c & 15];
    }
  }
  return encoded;
}

// The server method's own name for a call: DELETE puts "cancel" in front, except in the
// built-in classes.
std::string ServerMethodName(const std::string& className, const TClientCall& call) {
  // A DELETE with the call name Item gives cancelItem, while the same call on DSAdmin stays Item.
  // The quoted path of a streamed call needs this full name, because its POST no longer tells the
  // server which verb was meant.
  const bool builtIn = className == "DSAdmin" || className == "DSMetadata";
  return call.Verb == "DELETE" && !builtIn ? "cancel" + call.CallName : call.CallName;
}

// A consume request also answers by GET, its inputs in the path; asked for
// text/event-stream, it streams instead. Built from the POST operation.
void DescribeConsumeByGet(json& paths, const std::string& classPath, const std::string& name,
                          bool withTimeout) {
  // Does nothing when the POST was not described, for instance because the class or method was
  // filtered out.
  const auto post = paths.find(classPath + name);
  if (post == paths.end() || !post->contains("post"))
    return;
  // A full copy, taken before paths grows. The ordered JSON type keeps its members in a vector, so
  // adding the new path below can invalidate the iterator.
  json get = (*post)["post"];
  // The inputs move into the path, and the copy needs an operationId different from that of the
  // POST it came from.
  get.erase("requestBody");
  get["operationId"] = "DSAdmin_" + name + "_get";
  // The order is the order of the path segments, with Timeout last:
  // /DSAdmin/ConsumeClientChannelTimeout/{ChannelName}/{ClientManagerId}/{CallbackId}/{SecurityToken}/{Timeout}.
  std::vector<std::string> inputs{"ChannelName", "ClientManagerId", "CallbackId", "SecurityToken"};
  if (withTimeout)
    inputs.push_back("Timeout");
  std::string path = classPath + name;
  for (const std::string& input : inputs) {
    path += "/{" + input + "}";
    get["parameters"].push_back(
        {{"name", input},
         {"in", "path"},
         {"required", true},
         {"schema", input == "Timeout" ? json{{"type", "integer"}, {"format", "int32"}}
                                       : json{{"type", "string"}}}});
  }
  get["parameters"].push_back(
      {{"name", "Last-Event-ID"},
       {"in", "header"},
       {"required", false},
       {"description", "With an event stream: the last id seen; what the queue still holds "
                       "after it comes again."},
       {"schema", {{"type", "string"}}}});
  get["description"] =
      "Registers the callback and waits for the client's next message: "
      "`{\"result\":[{\"id\",\"channel\",\"callbackId\",\"notify\",\"lost\",\"data\"}]}`, "
      "or `{\"result\":[{\"pollAgain\":true}]}` after the time-out (Timeout milliseconds, "
      "else 25 s). With `Accept: text/event-stream` the answer is an event stream of every "
      "message: `id`, `event` (broadcast or notify) and `data` (the same object) lines, and "
      "a comment line every 15 s.";
  // Added beside the media type copied from the POST, so one 200 reply lists both forms and Accept
  // chooses between them.
  get["responses"]["200"]["content"]["text/event-stream"] = {
      {"schema", {{"type", "string"}, {"description", "Server-sent events"}}}};
  // The segments make this a path of its own, so the GET does not join the path item of the POST.
  paths[path]["get"] = std::move(get);
}

} // namespace

// --- Descriptor

std::unique_ptr<TDSCustomProxyWriter> TDSClientProxyWriterOpenAPI::CreateProxyWriter() const {
  return std::make_unique<TDSOpenAPIProxyWriter>();
}

// The two exclude masks are only defaults: the generator uses each when the matching setting is
// blank.
TDSProxyWriterProperties TDSClientProxyWriterOpenAPI::Properties() const {
  TDSProxyWriterProperties properties;
  properties.Language = "OpenAPI";
  properties.Features = {TDSProxyFeature::feRESTClient};
  properties.DefaultExcludeClasses = "DSMetadata";
  properties.DefaultExcludeMethods = "AS_*";
  properties.DefaultEncoding = TDSProxyEncoding::System;
  return properties;
}

// The ID must be the one WriteProxy passes to SetSink, since the generator files its sinks under
// it. As there is just one entry, the generator keeps an extension given in the unit name.
std::vector<TDSProxyFileDescription> TDSClientProxyWriterOpenAPI::FileDescriptions() const {
  return {{DescriptionFileID, ".json"}};
}

// --- Document

std::string TDSOpenAPIProxyWriter::DescriptionText() {
  // Puts the document together in a fixed order: head, class methods, CloseSession, consume
  // requests, components, result schemas. Raises TDSProxyException when a declared result schema
  // is not JSON or its name is already taken.
  json document;
  document["openapi"] = "3.1.0";
  document["info"] = {
      {"title", ProgramTitle.empty() ? std::string("restdesk server methods") : ProgramTitle},
      {"version", ProgramVersion.empty() ? std::string("1.0.0") : ProgramVersion},
      {"description", DocumentDescription}};
  // Relative to the description's own address; paths start with "/", so a client that
  // joins the two by text writes no "//".
  document["servers"] = json::array(
      {{{"url", RestBase}, {"description", "The REST calls of the program that serves this"}}});
  // The session, or credentials where the server requires a login; the empty entry is
  // "none": a call without a session opens one.
  document["security"] = json::array({{{"session", json::array()}},
                                      {{"basicAuth", json::array()}},
                                      {{"bearerAuth", json::array()}},
                                      json::object()});
  document["tags"] = json::array();
  json paths = json::object();
  // Held apart because the assignment of Components() below would overwrite anything stored
  // earlier. Methods that declare the same schema name share one entry, and the last one read
  // supplies its content.
  json resultSchemas = json::object();

  for (const TDSProxyClass* proxyClass : SelectedClasses()) {
    const std::string& className = proxyClass->ProxyClassName;
    // The tag is written at the first method that passes the filters, so a class with nothing to
    // offer leaves no empty group.
    bool tagged = false;
    const std::string classPath = "/" + EncodeSegment(className) + "/";
    for (const auto& method : proxyClass->Methods) {
      if (!IsMethodSelected(method))
        continue;
      // The second filter: after the masks of the settings, the program's own note may withhold a
      // method. A method without a note is offered.
      const auto note = server::DeclaredMethodNote(className, method.ProxyMethodName);
      if (note && !note->Offered)
        continue;
      TResultRef resultRef;
      if (note && !note->ResultSchema.empty()) {
        // The last argument turns parse exceptions off, so bad text comes back as a discarded
        // value and the error raised can name the method.
        json schema = json::parse(note->ResultSchema, nullptr, false);
        if (schema.is_discarded())
          throw TDSProxyException("The result schema of " + className + "." +
                                  method.ProxyMethodName + " is not JSON");
        // Refers to a component that does not exist yet; the loop at the end of this function puts
        // it in.
        resultRef = "#/components/schemas/" + note->ResultSchemaName;
        resultSchemas[note->ResultSchemaName] = std::move(schema);
      }
      if (!tagged) {
        document["tags"].push_back(
            {{"name", className}, {"description", "Methods of the server class " + className}});
        tagged = true;
      }
      // Decides which of the three forms below applies: a stream body, a JSON body for POST and
      // PUT, or a path and a quoted POST for GET and DELETE.
      const TClientCall call = DescribeClientCall(className, method);
      const std::string id = className + "_" + method.ProxyMethodName;
      if (call.StreamInput >= 0) {
        // The bytes are the body, the other inputs path segments; GET and DELETE methods
        // are reached by a POST to the quoted name.
        const bool bodyVerb = call.Verb == "POST" || call.Verb == "PUT";
        std::string path =
            bodyVerb ? classPath + EncodeSegment(call.CallName)
                     : classPath + EncodeSegment("\"" + ServerMethodName(className, call) + "\"");
        for (const TDSProxyParameter* p : call.Inputs)
          if (p != call.Inputs[call.StreamInput])
            path += "/{" + p->ParameterName + "}";
        // The index operator creates the path item or adds a verb to one already there, so a POST
        // and a PUT with the same call name share a path.
        paths[path][bodyVerb ? Lower(call.Verb) : "post"] =
            Operation(id, className, method, call, TInputs::Stream, resultRef, "");
        continue;
      }
      if (call.Verb == "POST" || call.Verb == "PUT") {
        paths[classPath + EncodeSegment(call.CallName)][Lower(call.Verb)] =
            Operation(id, className, method, call, TInputs::InBody, resultRef, "");
        continue;
      }
      // GET and DELETE: the path form where every input comes back as sent, and for any
      // input a POST to the quoted name, whose body the server does not retype.
      const bool pathForm =
          call.InputsInPath && std::all_of(call.Inputs.begin(), call.Inputs.end(),
                                           [](auto* p) { return RoundTripsInPath(*p); });
      // The second test is needed because a call without inputs may have InputsInPath unset. Such
      // a call gets this form only. A GET with one integer input gets both, and one with a string
      // input gets only the POST below.
      if (pathForm || call.Inputs.empty()) {
        std::string path = classPath + EncodeSegment(call.CallName);
        for (const TDSProxyParameter* p : call.Inputs)
          path += "/{" + p->ParameterName + "}";
        paths[path][Lower(call.Verb)] =
            Operation(id, className, method, call, TInputs::InPath, resultRef, "");
      }
      // The suffix keeps ids unique when both forms are written: C_Get for the path and C_Get_body
      // for the POST. Where the POST stands alone it takes the plain id.
      if (!call.Inputs.empty())
        paths[classPath + EncodeSegment("\"" + method.ProxyMethodName + "\"")]["post"] = Operation(
            pathForm ? id + "_body" : id, className, method, call, TInputs::InBody, resultRef,
            "The inputs as they are, untyped by the URL; the method name in double "
            "quotes reaches the method itself.");
    }
  }
  // The server knows it only with its trailing slash.
  paths["/CloseSession/"]["get"] = CloseSessionOperation();
  document["tags"].push_back({{"name", "Session"}, {"description", "The session of the calls"}});
  // Must follow the loop over the classes, since the POST operations it copies are made there. The
  // flag tells whether a Timeout segment ends the path.
  for (const auto& [name, withTimeout] :
       {std::pair{"ConsumeClientChannel", false}, std::pair{"ConsumeClientChannelTimeout", true}})
    DescribeConsumeByGet(paths, "/DSAdmin/", name, withTimeout);
  document["paths"] = std::move(paths);
  document["components"] = Components();
  for (auto& [name, schema] : resultSchemas.items()) {
    // Guards the fixed schemas: without it, a result schema named Table would silently change what
    // existing references mean. Two result schemas cannot meet here, as resultSchemas holds one
    // per name.
    if (document["components"]["schemas"].contains(name))
      throw TDSProxyException("The result schema name " + name + " is taken");
    document["components"]["schemas"][name] = std::move(schema);
  }
  return document.dump(2, ' ', true);
}

// Splitting at line ends is harmless to the JSON: a line break inside a string is written as an
// escape, so the real ones are all indentation.
void TDSOpenAPIProxyWriter::WriteProxy() {
  SetSink(DescriptionFileID);
  std::istringstream text(DescriptionText());
  for (std::string line; std::getline(text, line);)
    WriteLine(line);
}

} // namespace proxy
