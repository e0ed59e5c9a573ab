// A client made by openapi-typescript and openapi-fetch from the description; the test
// compiles it with tsc --strict and runs it against the program.
//
//   node fetch-client.js http://127.0.0.1:PORT
//
// Prints one JSON line of what it saw.
// [fetch-client]
import createClient, { type Middleware } from "openapi-fetch";
import type { paths } from "./openapi.js";

declare const process: { argv: string[] };
const origin = process.argv[2];

// The session: taken from the first reply's Pragma header, then sent as the `sid`
// query field, the description's security scheme.
let session: string | undefined;
const sessions: Middleware = {
  onRequest({ request }) {
    if (!session) return request;
    const url = new URL(request.url);
    url.searchParams.set("sid", session);
    return new Request(url, request);
  },
  onResponse({ response }) {
    const named = /dssession=([^,]+)/.exec(response.headers.get("Pragma") ?? "");
    if (named) session = named[1];
    return response;
  },
};

// Asking for JSON gets the replies labelled application/json.
const client = createClient<paths>({
  baseUrl: `${origin}/ds/rest`,
  headers: { Accept: "application/json" },
});
client.use(sessions);

const reversed = await client.POST("/TServerMethods1/%22ReverseString%22", {
  body: { _parameters: ["true"] },
});
const first = session;
const echoed = await client.POST("/TServerMethods1/%22EchoString%22", {
  body: { _parameters: ["007"] },
});
// A failed call (one input too many, which the types refuse): the error envelope, typed
// as the description declares it.
const failed = await client.POST("/TServerMethods1/%22EchoString%22", {
  body: { _parameters: ["a", "b"] } as unknown as { _parameters: [string] },
});
const failure = typeof failed.error === "object" && "error" in failed.error ? failed.error.error : null;
const closed = await client.GET("/CloseSession/");
const afterClose = await client.POST("/TServerMethods1/%22EchoString%22", {
  body: { _parameters: ["x"] },
});

console.log(
  JSON.stringify({
    reversed: reversed.data?.result[0],
    echoed: echoed.data?.result[0],
    sameSession: first !== undefined && first === session,
    failedStatus: failed.response.status,
    failure,
    closedStatus: closed.response.status,
    afterCloseStatus: afterClose.response.status,
    label: echoed.response.headers.get("Content-Type"),
  })
);
// [/fetch-client]
