// Uses the types openapi-typescript makes from the description; tsc --strict checks it.
// [openapi-types]
import type { components, paths } from "./openapi.js";

type Reverse = paths["/TServerMethods1/%22ReverseString%22"]["post"];
type Reply = Reverse["responses"][200]["content"]["application/json"];
type Failure = Reverse["responses"][500]["content"]["application/json"];

export const body: Reverse["requestBody"]["content"]["application/json"] = { _parameters: ["abc"] };
export const reply: Reply = { result: ["cba"] };
export const failure: Failure = { error: "TServerMethods1.X method not found in the server method list" };
export const error: components["schemas"]["CallError"] = failure;
export const session: Reverse["parameters"]["header"] = { Pragma: "dssession=1.2.3" };
// [/openapi-types]
