// A caller of the classic proxy; the API tests type-check it with tsc --strict.
/// <reference path="./serverfunctions.d.ts" />

// [classic-call]
const proxy = new TServerMethods1();
const reply = proxy.EchoString("Hello");
if ("error" in reply) console.log(reply.error);
else console.log(reply.result);

proxy.ReverseString("abc", (answer, status) => {
  if ("result" in answer) console.log(answer.result[0], status);
});
// [/classic-call]
