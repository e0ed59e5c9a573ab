// Test page: one form per server method of the proxy (JSProxyClassList), with the
// parameter types the server reports through DSAdmin.DescribeMethod.
"use strict";

(function () {
  var container = document.getElementById("classes");
  var loadError = document.getElementById("loadError");
  var connectionInfo = { urlPath: container.dataset.urlpath || "" };
  var STRING_TYPES = ["string", "widestring", "ansistring", "unicodestring", "char", "widechar"];

  if (typeof JSProxyClassList !== "object" || JSProxyClassList === null) {
    loadError.textContent =
      "The server functions script did not load; reload the page to try again.";
    return;
  }

  function element(tag, attributes, children) {
    var node = document.createElement(tag);
    Object.keys(attributes || {}).forEach(function (name) {
      if (name === "text") node.textContent = attributes[name];
      else node.setAttribute(name, attributes[name]);
    });
    (children || []).forEach(function (child) {
      node.appendChild(typeof child === "string" ? document.createTextNode(child) : child);
    });
    return node;
  }

  // The generated functions are written as "function(A, B) {": their parameter names are
  // the method's in and in/out parameters, in order.
  function declaredParameters(fn) {
    var match = /^[^(]*\(([^)]*)\)/.exec(Function.prototype.toString.call(fn));
    if (!match) return [];
    return match[1]
      .split(",")
      .map(function (name) {
        return name.trim();
      })
      .filter(Boolean);
  }

  // Text fields of string parameters are sent as typed; other types are read as JSON when
  // they parse, so that numbers, booleans and objects reach the server as such.
  function argumentValue(text, type) {
    if (!type || STRING_TYPES.indexOf(type.toLowerCase()) >= 0) return text;
    if (text.trim() === "") return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      return text;
    }
  }

  function idPart(text) {
    return String(text).replace(/[^A-Za-z0-9_-]/g, "_");
  }

  function MethodForm(className, instance, methodName) {
    var self = this;
    this.instance = instance;
    this.methodName = methodName;
    this.parameters = declaredParameters(instance[methodName]).map(function (name) {
      return { name: name, type: null, input: null, typeLabel: null };
    });
    this.hasURL = typeof instance[methodName + "_URL"] === "function";

    var baseId = "m-" + idPart(className) + "-" + idPart(methodName);
    this.signature = element("span", { class: "signature", text: this.signatureText(null) });
    this.summary = element("summary", {}, [
      element("span", { class: "name", text: methodName }),
      this.signature,
    ]);

    var fields = this.parameters.map(function (parameter) {
      var inputId = baseId + "-" + idPart(parameter.name);
      parameter.input = element("input", {
        id: inputId,
        name: parameter.name,
        type: "text",
        spellcheck: "false",
        autocomplete: "off",
      });
      parameter.typeLabel = element("span", { class: "type" });
      parameter.input.addEventListener("input", function () {
        self.showURL();
      });
      return element("div", { class: "param" }, [
        element("label", { for: inputId }, [parameter.name + " ", parameter.typeLabel]),
        parameter.input,
      ]);
    });
    var paramBlock = fields.length
      ? element("div", { class: "params" }, fields)
      : element("p", { class: "no-params", text: "No parameters." });

    this.button = element("button", { type: "submit", text: "Invoke" });
    this.urlLink = element("a", { class: "url" });
    this.urlLine = element("p", { class: "call-url" }, ["URL: ", this.urlLink]);
    this.urlLine.hidden = !this.hasURL;
    this.reply = element("div", { class: "reply", "aria-live": "polite" });

    var form = element("form", { "data-method": methodName }, [
      paramBlock,
      this.button,
      this.urlLine,
      this.reply,
    ]);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      self.invoke();
    });

    this.node = element("details", { class: "method", id: baseId }, [this.summary, form]);
    this.showURL();
  }

  MethodForm.prototype.signatureText = function (description) {
    if (!description) {
      return "(" + this.parameters.map(function (p) { return p.name; }).join(", ") + ")";
    }
    var names = Object.keys(description).filter(function (name) {
      return name !== "Result";
    });
    var list = names
      .map(function (name) {
        var info = description[name] || {};
        var direction =
          info.direction && info.direction !== "In" ? info.direction.toLowerCase() + " " : "";
        return direction + name + ": " + info.type;
      })
      .join(", ");
    var result = description.Result ? ": " + description.Result.type : "";
    return "(" + list + ")" + result;
  };

  // description: {param: {"direction": ..., "type": ...}, ..., "Result": {...}}
  MethodForm.prototype.describe = function (description) {
    if (!description || typeof description !== "object") return;
    this.parameters.forEach(function (parameter) {
      var info = description[parameter.name];
      if (!info) return;
      parameter.type = info.type;
      parameter.typeLabel.textContent = info.type;
    });
    this.signature.textContent = this.signatureText(description);
  };

  MethodForm.prototype.values = function () {
    return this.parameters.map(function (parameter) {
      return argumentValue(parameter.input.value, parameter.type);
    });
  };

  MethodForm.prototype.showURL = function () {
    if (!this.hasURL) return;
    var url = this.instance[this.methodName + "_URL"].apply(this.instance, this.values());
    this.urlLink.textContent = url;
    this.urlLink.href = url;
  };

  MethodForm.prototype.invoke = function () {
    var self = this;
    this.button.disabled = true;
    this.reply.textContent = "";
    var values = this.values();
    values.push(function (reply, status) {
      self.button.disabled = false;
      self.showReply(reply, status);
    });
    this.instance[this.methodName].apply(this.instance, values);
  };

  MethodForm.prototype.showReply = function (reply, status) {
    var failed = !(status >= 200 && status < 300);
    var statusText = status ? "Status " + status : "No answer";
    this.reply.replaceChildren(
      element("span", { class: "status " + (failed ? "failed" : "ok"), text: statusText }),
      element("pre", { class: "json", text: JSON.stringify(reply) })
    );
  };

  function classSection(className, methodNames, openMethods) {
    var Constructor = window[className];
    if (typeof Constructor !== "function") return null;
    var instance = new Constructor(connectionInfo);
    var headingId = "c-" + idPart(className);
    var list = element("div", { class: "class-list" });
    var forms = [];
    methodNames.forEach(function (methodName) {
      if (typeof instance[methodName] !== "function") return;
      var form = new MethodForm(className, instance, methodName);
      form.node.open = openMethods;
      forms.push(form);
      list.appendChild(form.node);
    });
    var section = element("section", { class: "server-class", "aria-labelledby": headingId }, [
      element("h2", { id: headingId, text: className }),
      list,
    ]);
    return { className: className, node: section, forms: forms };
  }

  function describeAll(sections) {
    if (typeof DSAdmin !== "function") return;
    var admin = new DSAdmin(connectionInfo);
    sections.forEach(function (section) {
      section.forms.forEach(function (form) {
        admin.DescribeMethod(section.className + "." + form.methodName, function (reply) {
          if (!reply || !isArray(reply.result) || !reply.result[0]) return;
          var byAlias = reply.result[0];
          var alias = Object.keys(byAlias)[0];
          form.describe(alias === undefined ? null : byAlias[alias]);
        });
      });
    });
  }

  // The page's own class comes first and opened; the built-in classes follow.
  var ownClass = container.dataset.classname;
  var classNames = Object.keys(JSProxyClassList).sort(function (a, b) {
    return (b === ownClass) - (a === ownClass);
  });
  var sections = classNames
    .map(function (className) {
      return classSection(className, JSProxyClassList[className] || [], className === ownClass);
    })
    .filter(Boolean);
  sections.forEach(function (section) {
    container.appendChild(section.node);
  });
  describeAll(sections);
})();
