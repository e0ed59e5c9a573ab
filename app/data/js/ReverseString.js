// Home page: reverses the typed text through TServerMethods1.ReverseString.
"use strict";

(function () {
  var form = document.getElementById("reverseForm");
  var field = document.getElementById("valueField");
  var button = document.getElementById("reverseButton");
  var result = document.getElementById("result");
  var error = document.getElementById("error");

  function showError(message) {
    error.textContent = message;
  }

  if (typeof TServerMethods1 !== "function") {
    showError("The server functions script did not load; reload the page to try again.");
    button.disabled = true;
    return;
  }
  var methods = new TServerMethods1({ urlPath: form.dataset.urlpath });

  form.addEventListener("submit", function (event) {
    event.preventDefault();
    var value = field.value;
    button.disabled = true;
    showError("");
    methods.ReverseString(value, function (reply, status) {
      button.disabled = false;
      if (reply && isArray(reply.result)) {
        result.textContent = reply.result[0] == null ? "" : String(reply.result[0]);
        return;
      }
      result.textContent = "";
      var message = reply && reply.error != null ? String(reply.error) : JSON.stringify(reply);
      showError("The server could not reverse the text (status " + status + "): " + message);
    });
  });
})();
