// Calls server methods over the REST interface on behalf of the generated proxy
// (serverfunctions.js), which creates one executor per server class:
//
//   new ServerFunctionExecutor(className, connectionInfo)
//     connectionInfo: optional {urlPath, host, port, protocol}; without a host the calls go
//     to the page's own server, below urlPath (the <#urlpath> tag, usually empty).
//     For a server that requires a login, also {user, password} (Basic) or {token}
//     (Bearer), sent with every call.
//
//   executeMethod(callName, verb, params, callback, hasResult, requestFilters, accept)
//     The generated functions pass whatever the page gave after the declared parameters
//     as the three extra arguments:
//     callback       - function(reply, status). Given: the call is asynchronous and the
//                      executor returns nothing. Absent or null: the call is synchronous
//                      and the decoded reply is returned.
//     requestFilters - converter parameters for the call's URL, as an object
//                      ({"ss.c": 5}) or as a query string ("ss.c=5&ss.o=1").
//     accept         - true, or a media type containing "application/rest", asks for the
//                      caching reply ("Accept: application/rest").
//     hasResult      - not needed here: every reply is decoded and handed over.
//   The reply is the server's envelope: {"result":[...]} or {"error":"..."}. Failures that
//   carry no envelope (no connection, no content, a bare message) are turned into
//   {"error":"..."} too, so a caller never sees an exception.
//
//   getMethodURL(callName, verb, params, requestFilters) -> [url]
//
// One session is kept per browser tab (sessionStorage), shared by every class, so that a
// reload does not leave another session behind on the server.

"use strict";

function isArray(value) {
  return Array.isArray(value);
}

var ServerFunctionExecutor = (function () {
  var STORAGE_KEY = "restdesk.dssession";
  var CACHING_TYPE = "application/rest";
  var SESSION_EXPIRED = "SessionExpired";

  // Path segments are typed by the server ("007" is the number 7, "true" is true, "null"
  // is null) and a browser folds "." and ".." away, so such values cannot travel in
  // the URL and go in a request body instead.
  var TYPED_SEGMENT = /^\s*(true|false|null|[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?)\s*$/i;

  var memorySession = null;
  var pendingNewSession = null; // the in-flight call that will bring a session, if any

  function loadRecord() {
    var stored = memorySession;
    try {
      var text = window.sessionStorage.getItem(STORAGE_KEY);
      if (text) stored = JSON.parse(text);
    } catch (e) {
      // Storage can be disabled; the session then lasts as long as the page.
    }
    return stored && typeof stored.id === "string" ? stored : null;
  }

  function currentId() {
    var stored = loadRecord();
    return stored ? stored.id : null;
  }

  // The session to send, or null when there is none or it has run out.
  function readSession() {
    var stored = loadRecord();
    if (!stored) return null;
    if (typeof stored.expiresAt === "number" && stored.expiresAt <= Date.now()) {
      forgetSession(stored.id);
      return null;
    }
    return stored.id;
  }

  function keepSession(id, remainingMs) {
    var record = { id: id };
    if (isFinite(remainingMs)) record.expiresAt = Date.now() + remainingMs;
    memorySession = record;
    try {
      window.sessionStorage.setItem(STORAGE_KEY, JSON.stringify(record));
    } catch (e) {
      // See loadRecord.
    }
  }

  // Forgets the session, unless another call has already replaced the one that expired.
  function forgetSession(expiredId) {
    if (expiredId !== undefined && currentId() !== expiredId) return;
    memorySession = null;
    try {
      window.sessionStorage.removeItem(STORAGE_KEY);
    } catch (e) {
      // See loadRecord.
    }
  }

  // "dssession=ID,dssessionexpires=MS"
  function takeSessionHeader(pragma) {
    if (!pragma) return;
    var id = null;
    var expires = NaN;
    pragma.split(/[,\s]+/).forEach(function (item) {
      var eq = item.indexOf("=");
      if (eq < 0) return;
      var name = item.slice(0, eq).toLowerCase();
      var value = item.slice(eq + 1).replace(/^"|"$/g, "");
      if (name === "dssession") id = value;
      else if (name === "dssessionexpires") expires = Number(value);
    });
    if (id) keepSession(id, expires);
  }

  function queryText(requestFilters) {
    if (requestFilters == null || requestFilters === "") return "";
    if (typeof requestFilters === "string") return requestFilters.replace(/^[?&]+/, "");
    return Object.keys(requestFilters)
      .map(function (name) {
        return encodeURIComponent(name) + "=" + encodeURIComponent(String(requestFilters[name]));
      })
      .join("&");
  }

  var MAX_URL_LENGTH = 8192;

  // The method's own name: a DELETE call's server method carries the prefix "cancel",
  // except in the built-in classes.
  function fullName(className, callName, verb) {
    var builtIn = className === "DSAdmin" || className === "DSMetadata";
    return verb === "DELETE" && !builtIn ? "cancel" + callName : callName;
  }

  function segmentText(value) {
    if (value === undefined || value === null) return "null";
    return String(value);
  }

  function fitsInUrl(value) {
    if (value === undefined || value === null) return true;
    if (typeof value === "number" || typeof value === "boolean") return true;
    if (typeof value !== "string") return false;
    return value !== "." && value !== ".." && !TYPED_SEGMENT.test(value);
  }

  // The server also reads a POST body as form fields, so "=", "&" and "%" would split or
  // break it; as JSON escapes they mean the same to the JSON reader.
  function bodyText(params) {
    return JSON.stringify({ _parameters: params }).replace(/[=&%]/g, function (c) {
      return "\\u00" + c.charCodeAt(0).toString(16);
    });
  }

  function wantsCaching(accept) {
    if (accept === true) return true;
    return typeof accept === "string" && accept.indexOf(CACHING_TYPE) >= 0;
  }

  function errorReply(message) {
    return { error: message };
  }

  function parseJSON(text) {
    try {
      return { value: JSON.parse(text) };
    } catch (e) {
      return null;
    }
  }

  // The reply as the caller sees it: the server's envelope, or an error envelope made here
  // for replies that carry none (a failed connection, a message as text or as a JSON string,
  // an answer whose only text is its reason phrase).
  function decodeReply(xhr) {
    var ok = xhr.status >= 200 && xhr.status < 300;
    if (xhr.status === 0) return errorReply("The server could not be reached.");
    var text = xhr.responseText;
    if (!text) {
      // Closing a session answers with its result in the reason phrase.
      var phrase = parseJSON(xhr.statusText);
      if (phrase && phrase.value !== null && typeof phrase.value === "object") return phrase.value;
      return ok ? null : errorReply(xhr.statusText || "HTTP status " + xhr.status);
    }
    var parsed = parseJSON(text);
    if (!parsed) return ok ? text : errorReply(text);
    var reply = parsed.value;
    if (ok || (reply !== null && typeof reply === "object" && "error" in reply)) return reply;
    if (typeof reply === "string") return errorReply(reply);
    if (reply !== null && typeof reply === "object" && typeof reply[SESSION_EXPIRED] === "string") {
      return errorReply(reply[SESSION_EXPIRED]);
    }
    return errorReply(text);
  }

  function isSessionExpired(xhr) {
    if (xhr.status !== 403) return false;
    var parsed = parseJSON(xhr.responseText);
    return !!parsed && parsed.value !== null && typeof parsed.value === "object" &&
      SESSION_EXPIRED in parsed.value;
  }

  // The "Authorization" header of the connection's credentials, or null.
  function authorizationOf(info) {
    if (info.token) return "Bearer " + info.token;
    if (typeof info.user !== "string") return null;
    var utf8 = unescape(encodeURIComponent(info.user + ":" + (info.password || "")));
    return "Basic " + btoa(utf8);
  }

  function Executor(className, connectionInfo) {
    this.className = className;
    this.connectionInfo = connectionInfo || {};
  }

  Executor.prototype.baseURL = function () {
    var info = this.connectionInfo;
    var path = (info.urlPath || "").replace(/\/+$/, "");
    if (!info.host) return path;
    var protocol = (info.protocol || window.location.protocol).replace(/:?$/, ":");
    var port = info.port ? ":" + info.port : "";
    return protocol + "//" + info.host + port + path;
  };

  Executor.prototype.callURL = function (methodSegment, segments, requestFilters) {
    var url =
      this.baseURL() +
      "/ds/rest/" +
      encodeURIComponent(this.className) +
      "/" +
      encodeURIComponent(methodSegment);
    segments.forEach(function (value) {
      url += "/" + encodeURIComponent(segmentText(value));
    });
    var query = queryText(requestFilters);
    return query ? url + "?" + query : url;
  };

  // Turns a call into the request that carries it: method, URL and body.
  Executor.prototype.buildRequest = function (callName, verb, params, requestFilters) {
    verb = String(verb || "GET").toUpperCase();
    params = params || [];
    if (verb === "POST" || verb === "PUT") {
      return {
        method: verb,
        url: this.callURL(callName, [], requestFilters),
        body: bodyText(params),
      };
    }
    // A quoted method name reaches the method itself, without the prefix the server
    // puts in front of POST calls.
    var quoted = this.callURL('"' + fullName(this.className, callName, verb) + '"', [], requestFilters);
    if (verb === "GET" && !params.every(fitsInUrl)) {
      return { method: "POST", url: quoted, body: bodyText(params) };
    }
    var url = this.callURL(callName, params, requestFilters);
    // The server closes the connection on a request line over its limit (16 KB), without
    // an answer; long arguments go in a body well before that.
    if (url.length > MAX_URL_LENGTH && (verb === "GET" || verb === "DELETE")) {
      return { method: "POST", url: quoted, body: bodyText(params) };
    }
    return { method: verb, url: url, body: null };
  };

  // Sends one request; done(reply, status, sentSession, expired) is called once, synchronously
  // when async is false.
  function send(request, async, accept, done) {
    var xhr = new XMLHttpRequest();
    var finished = false;
    var session = readSession();
    function finish() {
      if (finished) return;
      finished = true;
      takeSessionHeader(xhr.getResponseHeader("Pragma"));
      done(decodeReply(xhr), xhr.status, session, isSessionExpired(xhr));
    }
    try {
      xhr.open(request.method, request.url, async);
      if (session) xhr.setRequestHeader("Pragma", "dssession=" + session);
      xhr.setRequestHeader("Accept", wantsCaching(accept) ? CACHING_TYPE : "application/json");
      if (request.body !== null) xhr.setRequestHeader("Content-Type", "application/json");
      if (request.authorization) xhr.setRequestHeader("Authorization", request.authorization);
      if (async) {
        xhr.onload = finish;
        xhr.onerror = finish;
        xhr.onabort = finish;
        xhr.ontimeout = finish;
      }
      xhr.send(request.body);
    } catch (e) {
      finished = true;
      done(errorReply(e && e.message ? e.message : String(e)), 0, session, false);
      return;
    }
    if (!async) finish();
  }

  // Sends a request, and once more with a new session when the server has let ours expire.
  function sendWithSession(request, async, accept, done) {
    send(request, async, accept, function (reply, status, sentSession, expired) {
      if (sentSession !== null && expired) {
        forgetSession(sentSession);
        send(request, async, accept, done);
        return;
      }
      done(reply, status);
    });
  }

  Executor.prototype.executeMethod = function (
    callName,
    verb,
    params,
    callback,
    hasResult,
    requestFilters,
    accept
  ) {
    var request = this.buildRequest(callName, verb, params, requestFilters);
    request.authorization = authorizationOf(this.connectionInfo);
    if (typeof callback !== "function") {
      var syncReply = null;
      sendWithSession(request, false, accept, function (reply) {
        syncReply = reply;
      });
      return syncReply;
    }

    // Calls made before the first reply wait for it, so that they share its session
    // instead of each opening one.
    function start() {
      var ownsSessionStart = readSession() === null;
      var finished = new Promise(function (resolve) {
        sendWithSession(request, true, accept, function (reply, status) {
          resolve();
          callback(reply, status);
        });
      });
      if (ownsSessionStart) {
        pendingNewSession = finished;
        finished.then(function () {
          if (pendingNewSession === finished) pendingNewSession = null;
        });
      }
    }
    if (readSession() === null && pendingNewSession) pendingNewSession.then(start);
    else start();
  };

  Executor.prototype.getMethodURL = function (callName, verb, params, requestFilters) {
    verb = String(verb || "GET").toUpperCase();
    var inUrl = verb === "GET" || verb === "DELETE";
    return [this.callURL(callName, inUrl ? params || [] : [], requestFilters)];
  };

  return Executor;
})();

// [channel-client]
// A page's subscription to a server channel. Every message pushed to the channel (a
// broadcast, or a notification for this callback) reaches handler(data, message). It
// listens with an event stream where the browser has EventSource, else by long polling;
// after a failure it reconnects, waiting longer each time (up to 30 s).
//   var channel = new TChannelClient("news", function (data) { ... });
//   channel.close();
// options: {urlPath, clientId, callbackId, token, pollTimeoutMs, onError}
function TChannelClient(channelName, handler, options) {
  options = options || {};
  var self = this;
  function randomId() {
    return Math.random().toString(36).slice(2) + Date.now().toString(36);
  }
  var base = (options.urlPath || "").replace(/\/+$/, "") + "/ds/rest/DSAdmin/";
  var clientId = options.clientId || randomId();
  var callbackId = options.callbackId || "cb" + randomId();
  var token = options.token || randomId();
  var tail = [channelName, clientId, callbackId, token].map(encodeURIComponent).join("/");
  var closed = false;
  var delay = 500;
  var source = null;
  var lastResponse = null;

  function deliver(message) {
    if (!message || message.data === undefined)
      return;
    delay = 500;
    var response = handler(message.data, message);
    if (message.notify)
      lastResponse = response === undefined ? null : response;
  }
  function failed(error) {
    if (closed)
      return;
    if (options.onError)
      options.onError(error);
    setTimeout(start, delay);
    delay = Math.min(delay * 2, 30000);
  }
  function poll() {
    if (closed)
      return;
    var request = new XMLHttpRequest();
    var url = base + "ConsumeClientChannelTimeout/" + tail + "/" + (options.pollTimeoutMs || 25000);
    // A notification's answer goes back with the next poll.
    request.open(lastResponse === null ? "GET" : "POST", url, true);
    request.onload = function () {
      if (closed)
        return;
      var reply = null;
      try {
        reply = JSON.parse(request.responseText);
      } catch (e) {}
      if (request.status !== 200 || !reply || !isArray(reply.result))
        return failed(new Error("channel poll answered " + request.status));
      if (reply.result[0] && reply.result[0].closed)
        return;
      deliver(reply.result[0]);
      poll();
    };
    request.onerror = function () {
      failed(new Error("channel poll failed"));
    };
    var body = lastResponse === null ? null : JSON.stringify([lastResponse]);
    lastResponse = null;
    request.send(body);
  }
  function start() {
    if (closed)
      return;
    if (typeof EventSource !== "function" || options.longPoll)
      return poll();
    source = new EventSource(base + "ConsumeClientChannel/" + tail);
    function onEvent(event) {
      try {
        deliver(JSON.parse(event.data));
      } catch (e) {}
    }
    source.addEventListener("broadcast", onEvent);
    source.addEventListener("notify", onEvent);
    source.onerror = function () {
      // EventSource reconnects by itself with Last-Event-ID; once it gives up, we do.
      if (source.readyState === 2) {
        source = null;
        failed(new Error("event stream closed"));
      }
    };
  }
  this.clientId = clientId;
  this.callbackId = callbackId;
  this.close = function () {
    closed = true;
    if (source)
      source.close();
    var request = new XMLHttpRequest();
    request.open("GET", base + "CloseClientChannel/" +
      [channelName, clientId, token].map(encodeURIComponent).join("/"), true);
    request.send();
  };
  start();
}
// [/channel-client]
