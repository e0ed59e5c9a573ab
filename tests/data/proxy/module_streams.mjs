// Runs a generated module client against a recorded fetch: node module_streams.mjs MODULE
// Prints one JSON line: the requests the client made and what its calls resolved to.
import { pathToFileURL } from "node:url";

const requests = [];
globalThis.fetch = async (url, init) => {
  const body = init.body;
  requests.push({
    url,
    method: init.method,
    contentType: (init.headers || {})["Content-Type"] || null,
    body: body instanceof Blob ? "blob:" + (await body.text()) : body === null ? null : String(body),
  });
  if (url.includes("/Invoice/")) {
    return new Response(new Uint8Array([37, 80, 68, 70]), {
      status: 200,
      headers: { "Content-Type": "application/pdf", Pragma: "dssession=1.2.3,dssessionexpires=1000" },
    });
  }
  if (url.includes("/Invoice404/")) {
    return new Response('{"error":"No invoice 9"}', { status: 404 });
  }
  return new Response('{"result":["ok"]}', { status: 200 });
};

const { TFiles } = await import(pathToFileURL(process.argv[2]).href);
const files = new TFiles();
const invoice = await files.Invoice(7);
const photo = await files.updatePhoto("me", new Blob(["PNG"], { type: "image/png" }));
const scan = await files.Scan(new Blob(["page"]), 300);
const failure = await files.Invoice404(9).then(
  () => "resolved",
  (error) => error.message
);
console.log(
  JSON.stringify({
    invoice: { type: invoice.type, bytes: [...new Uint8Array(await invoice.arrayBuffer())] },
    photo,
    scan,
    failure,
    requests,
  })
);
