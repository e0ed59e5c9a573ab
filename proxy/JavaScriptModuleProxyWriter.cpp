#include "proxy/JavaScriptModuleProxyWriter.h"

#include <sstream>

#include "proxy/ClientCall.h"

namespace proxy {

namespace {

// What every module needs besides its classes: sessions, requests and replies, as the
// classic executor does them but with fetch and Promises.
constexpr const char* ModuleRuntime = R"JS(
const SESSION_KEY = "restdesk.dssession";
const SESSION_EXPIRED = "SessionExpired";

// The server types path segments ("007" is the number 7, "true" is true, "null" is null)
// and a browser folds "." and ".." away, so such values go in a request body instead.
const TYPED_SEGMENT = /^\s*(true|false|null|[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)\s*$/i;

// One session per browser tab, shared with the classic proxy of the same page.
let memorySession = null;
// The first call of a tab brings its session; calls made meanwhile wait for it.
let pendingNewSession = null;

function loadRecord() {
  let stored = memorySession;
  try {
    const text = globalThis.sessionStorage && globalThis.sessionStorage.getItem(SESSION_KEY);
    if (text) stored = JSON.parse(text);
  } catch {
    // Storage can be disabled; the session then lasts as long as the page.
  }
  return stored && typeof stored.id === "string" ? stored : null;
}

function forgetSession(expiredId) {
  const stored = loadRecord();
  // Another call may already have replaced the session that expired.
  if (expiredId !== undefined && (stored ? stored.id : null) !== expiredId) return;
  memorySession = null;
  try {
    if (globalThis.sessionStorage) globalThis.sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // See loadRecord.
  }
}

function readSession() {
  const stored = loadRecord();
  if (!stored) return null;
  if (typeof stored.expiresAt === "number" && stored.expiresAt <= Date.now()) {
    forgetSession(stored.id);
    return null;
  }
  return stored.id;
}

function keepSession(id, remainingMs) {
  const record = { id: id };
  if (isFinite(remainingMs)) record.expiresAt = Date.now() + remainingMs;
  memorySession = record;
  try {
    if (globalThis.sessionStorage) globalThis.sessionStorage.setItem(SESSION_KEY, JSON.stringify(record));
  } catch {
    // See loadRecord.
  }
}

// "dssession=ID,dssessionexpires=MS"
function takeSessionHeader(pragma) {
  if (!pragma) return;
  let id = null;
  let expires = NaN;
  for (const item of pragma.split(/[,\s]+/)) {
    const eq = item.indexOf("=");
    if (eq < 0) continue;
    const name = item.slice(0, eq).toLowerCase();
    const value = item.slice(eq + 1).replace(/^"|"$/g, "");
    if (name === "dssession") id = value;
    else if (name === "dssessionexpires") expires = Number(value);
  }
  if (id) keepSession(id, expires);
}

const MAX_URL_LENGTH = 8192;

// The method's own name: a DELETE call's server method carries the prefix "cancel", except
// in the built-in classes.
function fullName(className, callName, verb) {
  const builtIn = className === "DSAdmin" || className === "DSMetadata";
  return verb === "DELETE" && !builtIn ? "cancel" + callName : callName;
}

function fitsInUrl(value) {
  if (value === undefined || value === null) return true;
  if (typeof value === "number" || typeof value === "boolean") return true;
  if (typeof value !== "string") return false;
  return value !== "." && value !== ".." && !TYPED_SEGMENT.test(value);
}

// The server also reads a POST body as form fields, so "=", "&" and "%" go as JSON escapes.
function bodyText(params) {
  return JSON.stringify({ _parameters: params }).replace(/[=&%]/g, (c) => "\\u00" + c.charCodeAt(0).toString(16));
}

function baseURL(info) {
  const path = (info.urlPath || "").replace(/\/+$/, "");
  if (!info.host) return path;
  const protocol = (info.protocol || globalThis.location.protocol).replace(/:?$/, ":");
  const port = info.port ? ":" + info.port : "";
  return protocol + "//" + info.host + port + path;
}

function callURL(info, className, methodSegment, segments) {
  let url = baseURL(info) + "/ds/rest/" + encodeURIComponent(className) + "/" + encodeURIComponent(methodSegment);
  for (const value of segments) url += "/" + encodeURIComponent(value === undefined || value === null ? "null" : String(value));
  return url;
}

// Credentials for a server that requires a login: a token, or a user and a password.
function authorizationOf(info) {
  if (info.token) return "Bearer " + info.token;
  if (typeof info.user !== "string") return null;
  let binary = "";
  for (const byte of new TextEncoder().encode(info.user + ":" + (info.password || ""))) binary += String.fromCharCode(byte);
  return "Basic " + btoa(binary);
}

// A method that takes bytes gets them as the body (a Blob, an ArrayBuffer, a typed array
// or a string) and its other inputs in the path; the quoted name keeps GET and DELETE
// methods reachable by a POST.
function streamRequest(info, className, callName, verb, params, streamIn) {
  const authorization = authorizationOf(info);
  const segments = params.filter((_, i) => i !== streamIn);
  const body = params[streamIn] === undefined || params[streamIn] === null ? new Uint8Array(0) : params[streamIn];
  if (verb === "POST" || verb === "PUT") return { method: verb, url: callURL(info, className, callName, segments), body: body, authorization: authorization };
  return { method: "POST", url: callURL(info, className, '"' + fullName(className, callName, verb) + '"', segments), body: body, authorization: authorization };
}

function buildRequest(info, className, callName, verb, params, shape) {
  if (shape && shape.streamIn >= 0) return streamRequest(info, className, callName, verb, params, shape.streamIn);
  const authorization = authorizationOf(info);
  if (verb === "POST" || verb === "PUT") {
    return { method: verb, url: callURL(info, className, callName, []), body: bodyText(params), authorization: authorization };
  }
  // A quoted method name reaches the method itself, without the prefix the server
  // puts in front of POST calls.
  const quoted = () => callURL(info, className, '"' + fullName(className, callName, verb) + '"', []);
  if (verb === "GET" && !params.every(fitsInUrl)) return { method: "POST", url: quoted(), body: bodyText(params), authorization: authorization };
  const url = callURL(info, className, callName, params);
  // The server closes the connection on a request line over its limit (16 KB), without an
  // answer; long arguments go in a body well before that.
  if (url.length > MAX_URL_LENGTH) return { method: "POST", url: quoted(), body: bodyText(params), authorization: authorization };
  return { method: verb, url: url, body: null, authorization: authorization };
}

function parseJSON(text) {
  try {
    return { value: JSON.parse(text) };
  } catch {
    return null;
  }
}

async function send(request) {
  const session = readSession();
  const headers = {};
  if (session) headers.Pragma = "dssession=" + session;
  if (typeof request.body === "string" && !request.bytes) headers["Content-Type"] = "application/json";
  if (request.authorization) headers.Authorization = request.authorization;
  let response;
  try {
    response = await fetch(request.url, { method: request.method, headers: headers, body: request.body });
  } catch (e) {
    throw new Error("The server could not be reached.", { cause: e });
  }
  takeSessionHeader(response.headers.get("Pragma"));
  // A method giving bytes answers with them; its failures still come as JSON.
  if (request.blob && response.ok) return { response: response, blob: await response.blob(), session: session, expired: false };
  const text = await response.text();
  const parsed = parseJSON(text);
  const reply = parsed ? parsed.value : undefined;
  const expired = response.status === 403 && reply !== null && typeof reply === "object" && SESSION_EXPIRED in reply;
  return { response: response, text: text, reply: reply, session: session, expired: expired };
}

// Sends a request. Without a session, waits for a call that is already bringing one, or
// becomes that call, so that calls made together share one session.
async function attempt(request) {
  if (readSession() === null && pendingNewSession) await pendingNewSession.catch(() => {});
  const sending = send(request);
  if (readSession() === null) {
    pendingNewSession = sending;
    sending.finally(() => {
      if (pendingNewSession === sending) pendingNewSession = null;
    }).catch(() => {});
  }
  return sending;
}

function errorText(answer) {
  const reply = answer.reply;
  if (reply !== null && typeof reply === "object") {
    if (typeof reply.error === "string") return reply.error;
    if (typeof reply[SESSION_EXPIRED] === "string") return reply[SESSION_EXPIRED];
  }
  if (typeof reply === "string") return reply;
  if (answer.text) return answer.text;
  return answer.response.statusText || "HTTP status " + answer.response.status;
}

// Calls one server method; resolves to the reply's result array, or rejects with an Error
// carrying the server's message.
// shape, for methods with bytes: streamIn, the index of the input sent as the body (-1:
// none); blob, the reply is the bytes of the method's stream output.
async function execute(info, className, callName, verb, params, shape) {
  const request = buildRequest(info || {}, className, callName, verb, params, shape);
  if (shape) {
    request.blob = shape.blob;
    request.bytes = shape.streamIn >= 0;
  }
  let answer = await attempt(request);
  if (answer.session !== null && answer.expired) {
    // Once more with a new session, when the server has let ours expire.
    forgetSession(answer.session);
    answer = await attempt(request);
  }
  if (answer.blob) return [answer.blob];
  const reply = answer.reply;
  if (answer.response.ok && reply !== null && typeof reply === "object" && Array.isArray(reply.result)) {
    return reply.result;
  }
  throw new Error(errorText(answer));
}
)JS";

// A page's subscription to a server channel, for modules: every value pushed to the
// channel reaches handler(data, message). Listens with an event stream where there is
// EventSource, else by long polls; reconnects after failures, waiting longer each time.
constexpr const char* ModuleChannelClient = R"JS(
export class ChannelClient {
  constructor(channelName, handler, options = {}) {
    const id = () => Math.random().toString(36).slice(2) + Date.now().toString(36);
    this.channelName = channelName;
    this.clientId = options.clientId || id();
    this.callbackId = options.callbackId || "cb" + id();
    this.token = options.token || id();
    this.closed = false;
    this.delay = 500;
    this.source = null;
    this.response = null;
    this.handler = handler;
    this.options = options;
    this.base = baseURL(options.connectionInfo || {}) + "/ds/rest/DSAdmin/";
    this.tail = [channelName, this.clientId, this.callbackId, this.token].map(encodeURIComponent).join("/");
    this.start();
  }

  deliver(message) {
    if (!message || message.data === undefined) return;
    this.delay = 500;
    const response = this.handler(message.data, message);
    if (message.notify) this.response = response === undefined ? null : response;
  }

  failed(error) {
    if (this.closed) return;
    if (this.options.onError) this.options.onError(error);
    setTimeout(() => this.start(), this.delay);
    this.delay = Math.min(this.delay * 2, 30000);
  }

  start() {
    if (this.closed) return;
    if (typeof globalThis.EventSource !== "function" || this.options.longPoll) {
      this.poll();
      return;
    }
    const source = new globalThis.EventSource(this.base + "ConsumeClientChannel/" + this.tail);
    this.source = source;
    const onEvent = (event) => {
      try {
        this.deliver(JSON.parse(event.data));
      } catch {}
    };
    source.addEventListener("broadcast", onEvent);
    source.addEventListener("notify", onEvent);
    // EventSource reconnects by itself with Last-Event-ID; once it gives up, so do we.
    source.onerror = () => {
      if (source.readyState === 2) {
        this.source = null;
        this.failed(new Error("event stream closed"));
      }
    };
  }

  async poll() {
    while (!this.closed) {
      const url = this.base + "ConsumeClientChannelTimeout/" + this.tail + "/" + (this.options.pollTimeoutMs || 25000);
      // A notification's answer goes back with the next poll.
      const body = this.response === null ? undefined : JSON.stringify([this.response]);
      this.response = null;
      let reply;
      try {
        const answer = await fetch(url, { method: body === undefined ? "GET" : "POST", body });
        const parsed = answer.status === 200 ? parseJSON(await answer.text()) : null;
        reply = parsed && parsed.value;
      } catch (error) {
        this.failed(error);
        return;
      }
      if (!reply || !Array.isArray(reply.result)) {
        this.failed(new Error("channel poll failed"));
        return;
      }
      if (reply.result[0] && reply.result[0].closed) return;
      this.deliver(reply.result[0]);
    }
  }

  close() {
    this.closed = true;
    if (this.source) this.source.close();
    const tail = [this.channelName, this.clientId, this.token].map(encodeURIComponent).join("/");
    return fetch(this.base + "CloseClientChannel/" + tail).then(() => undefined, () => undefined);
  }
}
)JS";

// Escapes nothing, so the text must not contain a quote, a backslash or a line end. It is used
// here for class names, method segments and verbs.
std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// The separator goes before every item but the first, so an empty list gives an empty string and a
// method without inputs is written with () and [].
std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i)
    text += (i ? separator : "") + items[i];
  return text;
}

} // namespace

// --- Descriptors

std::unique_ptr<TDSCustomProxyWriter>
TDSClientProxyWriterJavaScriptModule::CreateProxyWriter() const {
  return std::make_unique<TDSJavaScriptModuleProxyWriter>();
}

// The default exclusions equal those of the classic writer, which keeps both proxies to the same
// classes and methods as long as the defaults are in force.
TDSProxyWriterProperties TDSClientProxyWriterJavaScriptModule::Properties() const {
  TDSProxyWriterProperties properties;
  properties.Language = "Java Script";
  properties.Features = {TDSProxyFeature::feRESTClient};
  properties.DefaultExcludeClasses = "DSMetadata";
  properties.DefaultExcludeMethods = "AS_*";
  properties.DefaultEncoding = TDSProxyEncoding::System;
  return properties;
}

std::vector<TDSProxyFileDescription>
TDSClientProxyWriterJavaScriptModule::FileDescriptions() const {
  return {{ImplementationFileID, ".js"}};
}

// Replaces only the file list of the module descriptor. With a declarations sink alone, WriteProxy
// skips the module and writes just the types.
std::vector<TDSProxyFileDescription>
TDSClientProxyWriterJavaScriptModuleDeclarations::FileDescriptions() const {
  return {{DeclarationsFileID, ".d.ts"}};
}

// Derives from the classic descriptor, so CreateProxyWriter returns a TDSJavaScriptProxyWriter
// with GenerateURLFunctions set. The declarations depend on that to list the _URL functions.
std::vector<TDSProxyFileDescription>
TDSClientProxyWriterJavaScriptDeclarations::FileDescriptions() const {
  return {{DeclarationsFileID, ".d.ts"}};
}

// --- Module

void TDSJavaScriptModuleProxyWriter::WriteProxy() {
  // The pointers refer to the metadata's own class list, which must stay unchanged until both
  // outputs are written.
  const std::vector<const TDSProxyClass*> classes = SelectedClasses();
  // Without either sink nothing is written; the classic WriteProxy differs, as it turns to the
  // implementation sink in that case. SetSink has to come before the writing, because WriteLine is
  // not told where its text goes.
  if (HasSink(ImplementationFileID)) {
    SetSink(ImplementationFileID);
    WriteModule(classes);
  }
  if (HasSink(DeclarationsFileID)) {
    SetSink(DeclarationsFileID);
    WriteModuleDeclarations(classes);
  }
}

void TDSJavaScriptModuleProxyWriter::WriteModule(const std::vector<const TDSProxyClass*>& classes) {
  WriteGeneratedNote();
  std::istringstream runtime(std::string(ModuleRuntime).substr(1)); // after the first line end
  for (std::string line; std::getline(runtime, line);)
    WriteLine(line);
  std::istringstream channelClient(std::string(ModuleChannelClient).substr(1));
  for (std::string line; std::getline(channelClient, line);)
    WriteLine(line);

  for (const TDSProxyClass* proxyClass : classes) {
    const std::string& className = proxyClass->ProxyClassName;
    WriteLine("");
    WriteLine("export class " + className + " {");
    Indent();
    WriteLine("constructor(connectionInfo) {");
    Indent();
    WriteLine("this.connectionInfo = connectionInfo || {};");
    Outdent();
    WriteLine("}");
    for (const auto& method : proxyClass->Methods) {
      if (!IsMethodSelected(method))
        continue;
      const TClientCall call = DescribeClientCall(className, method);
      std::vector<std::string> inputs;
      for (const TDSProxyParameter* p : call.Inputs)
        inputs.push_back(p->ParameterName);
      std::string shape;
      if (call.StreamInput >= 0 || call.StreamOutput)
        shape = ", { streamIn: " + std::to_string(call.StreamInput) +
                ", blob: " + (call.StreamOutput ? "true" : "false") + " }";
      const std::string executeCall = "execute(this.connectionInfo, " + Quoted(className) + ", " +
                                      Quoted(call.CallName) + ", " + Quoted(call.Verb) + ", [" +
                                      Join(inputs, ", ") + "]" + shape + ")";
      WriteLine("");
      WriteLine("async " + method.ProxyMethodName + "(" + Join(inputs, ", ") + ") {");
      Indent();
      if (call.Outputs.empty()) {
        WriteLine("await " + executeCall + ";");
      } else if (call.Outputs.size() == 1) {
        WriteLine("return (await " + executeCall + ")[0];");
      } else {
        WriteLine("const result = await " + executeCall + ";");
        std::vector<std::string> fields;
        for (size_t i = 0; i < call.Outputs.size(); ++i)
          fields.push_back(OutputName(*call.Outputs[i]) + ": result[" + std::to_string(i) + "]");
        WriteLine("return { " + Join(fields, ", ") + " };");
      }
      Outdent();
      WriteLine("}");
    }
    Outdent();
    WriteLine("}");
  }
}

void TDSJavaScriptModuleProxyWriter::WriteModuleDeclarations(
    const std::vector<const TDSProxyClass*>& classes) {
  WriteGeneratedNote();
  WriteLine("// Types of serverfunctions.module.js.");
  WriteLine("");
  WriteLine("// Where the calls go; without a host, to the page's own server below urlPath.");
  WriteLine("export interface ConnectionInfo {");
  Indent();
  WriteLine("urlPath?: string;");
  WriteLine("host?: string;");
  WriteLine("port?: string | number;");
  WriteLine("protocol?: string;");
  WriteLine("// Credentials for a server that requires a login: a user and a password (Basic),");
  WriteLine("// or a token (Bearer), sent with every call.");
  WriteLine("user?: string;");
  WriteLine("password?: string;");
  WriteLine("token?: string;");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("export interface ServerFunctionTable {");
  Indent();
  WriteLine("table: string;");
  WriteLine("columns: string[];");
  WriteLine("rows: unknown[][];");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("// A message pushed to a channel, as a ChannelClient's handler gets it.");
  WriteLine("export interface ChannelMessage {");
  Indent();
  WriteLine("id: number;");
  WriteLine("channel: string;");
  WriteLine("callbackId?: string;");
  WriteLine("notify?: boolean;");
  WriteLine("lost: number;");
  WriteLine("data: unknown;");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("export interface ChannelClientOptions {");
  Indent();
  WriteLine("connectionInfo?: ConnectionInfo;");
  WriteLine("clientId?: string;");
  WriteLine("callbackId?: string;");
  WriteLine("token?: string;");
  WriteLine("pollTimeoutMs?: number;");
  WriteLine("// Long polls even where the browser has EventSource.");
  WriteLine("longPoll?: boolean;");
  WriteLine("onError?: (error: Error) => void;");
  Outdent();
  WriteLine("}");
  WriteLine("");
  WriteLine("// Every value pushed to the channel reaches the handler; a notification's answer is");
  WriteLine("// what the handler returns.");
  WriteLine("export declare class ChannelClient {");
  Indent();
  WriteLine(
      "constructor(channelName: string, handler: (data: any, message: ChannelMessage) => unknown,");
  WriteLine("            options?: ChannelClientOptions);");
  WriteLine("readonly clientId: string;");
  WriteLine("readonly callbackId: string;");
  WriteLine("close(): Promise<void>;");
  Outdent();
  WriteLine("}");

  const std::string table = "ServerFunctionTable";
  for (const TDSProxyClass* proxyClass : classes) {
    const std::string& className = proxyClass->ProxyClassName;
    WriteLine("");
    WriteLine("export declare class " + className + " {");
    Indent();
    WriteLine("constructor(connectionInfo?: ConnectionInfo);");
    WriteLine("readonly connectionInfo: ConnectionInfo;");
    for (const auto& method : proxyClass->Methods) {
      if (!IsMethodSelected(method))
        continue;
      const TClientCall call = DescribeClientCall(className, method);
      std::vector<std::string> inputs;
      for (const TDSProxyParameter* p : call.Inputs)
        inputs.push_back(p->ParameterName + ": " + TypeScriptTypeOf(*p, table));
      std::string result = "void";
      if (call.Outputs.size() == 1) {
        result = TypeScriptTypeOf(*call.Outputs.front(), table);
      } else if (call.Outputs.size() > 1) {
        std::vector<std::string> fields;
        for (const TDSProxyParameter* p : call.Outputs)
          fields.push_back(OutputName(*p) + ": " + TypeScriptTypeOf(*p, table));
        result = "{ " + Join(fields, "; ") + " }";
      }
      WriteLine("/** " + className + "." + method.ProxyMethodName + " (" + call.Verb + " " +
                call.CallName + "). Rejects with the server's error message. */");
      WriteLine(method.ProxyMethodName + "(" + Join(inputs, ", ") + "): Promise<" + result + ">;");
    }
    Outdent();
    WriteLine("}");
  }
}

} // namespace proxy
