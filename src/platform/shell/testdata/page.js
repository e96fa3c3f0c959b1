// Drives the window from inside the page and reports what it saw.
const results = {};

async function echoTable() {
  const payloads = [
    "héllo ✓ 😀 \u00e9",
    "line\u2028sep\u2029para</script><!--",
    "x".repeat(4 << 20),
    {a: [1, {b: null, c: [true, false, 1.5]}], "k\u2028": "v", e: ""},
  ];
  results.echo = [];
  for (const p of payloads) {
    const got = await kestrune.call("Echo", p);
    results.echo.push(JSON.stringify(got) === JSON.stringify(p));
  }
  try {
    await kestrune.call("Fail");
    results.fail = "resolved";
  } catch (e) {
    results.fail = e instanceof Error ? e.message : "not an Error: " + e;
  }
}

async function events() {
  const got = [];
  const done = new Promise((resolve) => {
    kestrune.on("tick", (p) => {
      got.push(p);
      if (got.length === 1000) resolve();
    });
  });
  await kestrune.call("EmitTicks", 1000);
  await done;
  results.events = got.every((p, i) => p.n === i && p.text === "<&>\u2028" + i);
}

// Events that came before anyone listened to their kind: the ones the window sent
// before the page was loaded, ones sent while the page ran, and more of one kind
// than are held. Each is heard once a listener is there, in order.
async function heldEvents() {
  const early = [];
  kestrune.on("early", (p) => early.push(p.n));
  const marked = () => new Promise((resolve) => {
    const off = kestrune.on("marker", () => { off(); resolve(); });
  });
  let mark = marked();
  await kestrune.call("EmitBeforeListeners", "later", 0, 5);
  await mark;
  const a = [], b = [];
  kestrune.on("later", (p) => a.push(p.n));
  kestrune.on("later", (p) => b.push(p.n));
  mark = marked();
  await kestrune.call("EmitBeforeListeners", "later", 5, 7);
  await mark;
  mark = marked();
  await kestrune.call("EmitBeforeListeners", "many", 0, 600);
  await mark;
  const many = [];
  kestrune.on("many", (p) => many.push(p.n));
  // A kind whose listeners all went is not held for a later one.
  const gone = [];
  kestrune.on("gone", (p) => gone.push(p.n))();
  mark = marked();
  await kestrune.call("EmitBeforeListeners", "gone", 0, 2);
  await mark;
  kestrune.on("gone", (p) => gone.push(p.n));
  await new Promise((resolve) => setTimeout(resolve, 0));
  results.held = {early, a, b, many: [many.length, many[0], many[many.length - 1]], gone};
}

async function blockingCall() {
  const blocked = kestrune.call("Block");
  let during = 0;
  for (let i = 0; i < 5; i++) {
    if ((await kestrune.call("Echo", i)) === i) during++;
  }
  await kestrune.call("Release");
  results.block = [await blocked, during];
}

async function scheme() {
  const r200 = await fetch("/data.txt");
  results.s200 = [r200.status, r200.headers.get("content-type"), await r200.text()];
  const r206 = await fetch("/data.txt", {headers: {Range: "bytes=2-4"}});
  results.s206 = [r206.status, r206.headers.get("content-range"), await r206.text()];
  results.s404 = (await fetch("/missing")).status;
  results.s405 = (await fetch("/media/x", {method: "POST", body: "x"})).status;
}

async function foreignFrame(url) {
  const frame = document.createElement("iframe");
  const outcome = new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective), {once: true});
    // A frame that loads has had its chance at the handler; give its script a moment.
    frame.addEventListener("load", () => setTimeout(() => resolve("loaded"), 500), {once: true});
    setTimeout(() => resolve("neither refused nor loaded"), 5000);
  });
  frame.src = url;
  document.body.appendChild(frame);
  results.frame = await outcome;
}

async function navigation(config) {
  // Nothing but web addresses goes to the browser; none of these leaves the page.
  for (const url of config.hostile) {
    location.href = url;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  // A script cannot open windows at all.
  results.popup = window.open(config.popup);
  location.href = config.elsewhere;
  results.opened = await kestrune.call("WaitOpened", 1);
  results.href = location.href;
}

(async () => {
  try {
    const config = await kestrune.call("Config");
    await echoTable();
    await events();
    await heldEvents();
    await blockingCall();
    await scheme();
    await foreignFrame(config.foreign);
    await navigation(config);
  } catch (e) {
    results.error = String(e);
  }
  await kestrune.call("Report", results);
})();
