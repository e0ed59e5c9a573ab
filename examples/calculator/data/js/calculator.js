// The calculator page: each form calls one TCalculator method through the generated proxy.
"use strict";

(function () {
  var error = document.getElementById("error");

  function showError(message) {
    error.textContent = message;
  }

  if (typeof TCalculator !== "function") {
    showError("The server functions script did not load; reload the page to try again.");
    return;
  }
  // [push-page]
  // The number of calls served, as the server pushes it.
  var served = document.getElementById("callsServed");
  new TChannelClient("calls", function (data) {
    served.textContent = String(data.served);
  });
  // [/push-page]

  // [proxy-call]
  var calculator = new TCalculator();

  // Calls a method asynchronously: the callback gets the reply envelope and the status.
  function call(method, args, output) {
    showError("");
    output.textContent = "";
    calculator[method].apply(calculator, args.concat(function (reply, status) {
      if (reply && isArray(reply.result)) {
        var value = reply.result[0];
        output.textContent = typeof value === "string" ? value : JSON.stringify(value);
        return;
      }
      var message = reply && reply.error != null ? String(reply.error) : JSON.stringify(reply);
      showError(method + " failed (status " + status + "): " + message);
    }));
  }
  // [/proxy-call]

  function onSubmit(id, handler) {
    document.getElementById(id).addEventListener("submit", function (event) {
      event.preventDefault();
      handler();
    });
  }

  function field(id) {
    return document.getElementById(id).value.trim();
  }

  onSubmit("addForm", function () {
    call("Add", [field("addA"), field("addB")], document.getElementById("addResult"));
  });

  onSubmit("divideForm", function () {
    call("Divide", [field("divideA"), field("divideB")], document.getElementById("divideResult"));
  });

  onSubmit("greetForm", function () {
    call("Greet", [field("greetName")], document.getElementById("greetResult"));
  });

  onSubmit("statsForm", function () {
    // Each item is sent as typed: the server tells which one is not a number.
    var values = field("statsValues").split(",").map(function (item) {
      var text = item.trim();
      var number = Number(text);
      return text !== "" && isFinite(number) ? number : text;
    });
    call("Stats", [values], document.getElementById("statsResult"));
  });
})();
