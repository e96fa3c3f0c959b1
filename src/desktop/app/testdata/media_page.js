// Loads workspace media the way the page does and reports what came back.
async function run() {
  const u = await kestrune.call("Urls");
  const r = {};
  const got = await fetch(u.png);
  r.get = [got.status, got.headers.get("content-type"), (await got.arrayBuffer()).byteLength];
  r.csp = got.headers.get("content-security-policy");
  r.again = (await fetch(u.png)).status;
  r.post = (await fetch(u.png, {method: "POST", body: "x"})).status;
  const part = await fetch(u.pdf, {headers: {Range: "bytes=0-3"}});
  r.range = [part.status, await part.text()];
  const head = await fetch(u.pdf, {method: "HEAD"});
  r.head = [head.status, (await head.text()).length];
  const since = await fetch(u.pdf, {headers: {"If-Modified-Since": head.headers.get("last-modified")}, cache: "no-store"});
  r.since = since.status;
  r.name = (await fetch(u.cjk)).headers.get("content-disposition");
  const gone = await fetch(u.expired);
  r.gone = [gone.status, gone.headers.get("content-security-policy")];
  const img = new Image();
  r.img = await new Promise((resolve) => {
    img.onload = () => resolve([img.naturalWidth, img.naturalHeight]);
    img.onerror = () => resolve("error");
    img.src = u.png;
  });
  // An SVG with script, shown as a document of the program's own origin.
  const frame = document.createElement("iframe");
  await new Promise((resolve) => {
    frame.onload = resolve;
    frame.src = u.svg;
    document.body.appendChild(frame);
  });
  await new Promise((resolve) => setTimeout(resolve, 300));
  r.copy = await kestrune.call("Copy");
  await kestrune.call("Report", r);
}
run().catch((e) => kestrune.call("Report", {error: String(e)}));
