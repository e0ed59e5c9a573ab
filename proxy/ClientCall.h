#pragma once
// How the browser clients call one server method over REST (request method, method
// segment, where the inputs travel) and how its values are typed for JSON Schema and
// TypeScript. The OpenAPI description and the typed clients share it, so they all
// describe the same wire.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/ProxyMetadata.h"

namespace proxy {

struct TClientCall {
  std::string Verb;     // "GET", "POST", "PUT" or "DELETE"
  std::string CallName; // the method segment of the URL
  // GET and DELETE put each input in a path segment, unless an input cannot travel there.
  bool InputsInPath = false;
  // A GET may instead post its inputs as {"_parameters":[...]} to the quoted method name,
  // which the server reads without typing them ("007" stays a string).
  bool QuotedBodyForm = false;
  // The input that travels as the request body, as bytes (an index into Inputs); -1: none.
  int StreamInput = -1;
  // Some output is a stream: a successful reply is its bytes rather than JSON.
  bool StreamOutput = false;
  std::vector<const TDSProxyParameter*> Inputs;  // in and in/out, in order
  std::vector<const TDSProxyParameter*> Outputs; // out, in/out and result, in order
};

TClientCall DescribeClientCall(const std::string& className, const TDSProxyMethod& method);

bool IsInputParameter(const TDSProxyParameter& parameter);
bool IsOutputParameter(const TDSProxyParameter& parameter);

// The name a client gives an output: the parameter's, or "result" for the result.
std::string OutputName(const TDSProxyParameter& parameter);

// JSON Schema (2020-12, as OpenAPI 3.1 uses it) of the parameter's value in JSON.
nlohmann::ordered_json JsonSchemaOf(const TDSProxyParameter& parameter);

// The TypeScript type of the same value. tableType names the declared table shape.
std::string TypeScriptTypeOf(const TDSProxyParameter& parameter, const std::string& tableType);

} // namespace proxy
