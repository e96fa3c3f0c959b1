// The workbench page in headless Chromium, each figure beside its floor in the same
// run:
//   conversation  N answered messages delivered as the window delivers events, until
//                 painted, and the scroll frames afterwards (the worst, how many took
//                 over 16 ms, the 95th percentile, and how often an answer's rendered
//                 markup was replaced: a finished answer rendered again), and one more
//                 message at the end of the long conversation, until painted (the
//                 median of a few); floor: the same messages as static HTML in the same
//                 page and styles.
//   stream        a long answer at a steady rate of tokens, prose and one long code
//                 block: frames per second, the worst frame, the mean frame in the
//                 last tenth of the stream (the first tenth's beside it: a frame that
//                 renders the answer from its start grows with it), the wait for the
//                 finished answer, the complete blocks of the answer that were taken
//                 away again while it streamed or as it finished (a finished block
//                 rendered again), and the changes made to the conversation outside a
//                 frame callback (events applied as they come, not once a frame);
//                 floor: the same tokens appended as plain text, a block of its own
//                 at each blank line, kept in view the same way.
//   flood         a stream of events at a high rate while keys are typed into the
//                 composer: the longest wait from a key press to its painted letter,
//                 and the changes made outside a frame (or idle) callback;
//                 floor: the same keys with no events.
//   boot          the first paint of the workbench's frame while the back end takes
//                 its time to answer the page's first calls; floor: a static page.
//   restore       the frame the page says it is drawn in (the window's cover goes on
//                 that word), fresh (a tab with nothing to restore) and with a restored
//                 conversation of forty turns (prose, lists and code) in its active
//                 tab, the median of a few loads, with the size of the first script
//                 beside it; floor: a static page's first frame.
//
//   node bench/frontend/page_bench.mjs [--dist DIR] [--chromium PATH] [--only NAME,...]
//        [--messages 2000,10000] [--tokens 50000] [--rate 1000] [--flood 30000]
//        [--flood-seconds 5] [--boot-delay 6000] [--loads 7] [--repeat 1] [--trace 1] [--json FILE]
//
// On a busy machine --repeat N keeps the best of N runs of each measurement, the
// floor's too. With --trace 1 the conversation's scroll frames are also measured
// from a Chromium trace of a run of their own: the CPU time the renderer's main
// thread spent on each frame (what other processes on the machine took from it does
// not count, as it does in the wall-clock figures), and the layout objects the
// frames laid out.
//
// DIR is the built page (build/test/src/frontend/dist by default). The page's bridge
// to the back end is a stand-in that answers the calls of its start and lets the
// script hand it events, as the window's bridge does.
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const { chromium } = createRequire(path.join(repo, "frontend/package.json"))("playwright-core");

const opts = parseArgs(process.argv.slice(2), {
  dist: path.join(repo, "build/test/src/frontend/dist"),
  chromium: "/usr/bin/chromium",
  only: "conversation,stream,flood,boot,restore",
  messages: "2000,10000",
  tokens: "50000",
  rate: "1000",
  flood: "30000",
  "flood-seconds": "5",
  "boot-delay": "6000",
  loads: "7",
  repeat: "1",
  trace: "",
  json: "",
});

function parseArgs(argv, defaults) {
  const out = { ...defaults };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (!(key in defaults)) throw new Error(`unknown option ${argv[i]}`);
    out[key] = argv[i + 1];
  }
  return out;
}

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".svg": "image/svg+xml" };

// Serves the built page, and one static page of our own for the boot floor.
function serve(dir) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/static.html") {
      res.writeHead(200, { "Content-Type": "text/html" });
      return res.end(`<!doctype html><html><body style="background:#1a1a2e;color:#ddd"><div id="workbench">Kestrune</div></body></html>`);
    }
    const file = path.join(dir, path.normalize(url.pathname).replace(/^\/+/, ""));
    if (!file.startsWith(dir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The stand-in bridge: the calls of the page's start get plain answers (after a delay
// for the boot case), every other call is refused as the back end refuses an unknown
// method, and window.__kestruneDispatch delivers events as the window's bridge does.
const BRIDGE = `(() => {
  const delay = window.__benchCallDelay || 0;
  const answers = {
    AccountRequired: false, NeedsOnboarding: false, ListTabs: [], Platform: "linux",
    GetDesktopZoomFactor: 1, ReplayPendingPrompts: null,
    ContextUsageForTab: { used: 0, window: 0 },
    ...(window.__benchAnswers || {}),
  };
  const handlers = new Map();
  const call = (name) => new Promise((resolve, reject) => {
    const answer = () => (name in answers ? resolve(answers[name]) : reject(new Error(name + " is not in the bench")));
    delay ? setTimeout(answer, delay) : answer();
  });
  const on = (event, handler) => {
    let set = handlers.get(event);
    if (!set) handlers.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  };
  const dispatch = (batch) => {
    for (const [name, payload] of batch)
      for (const h of handlers.get(name) ?? []) {
        try { h(payload); } catch (e) { console.error(e); }
      }
  };
  Object.defineProperty(window, "__kestruneDispatch", { value: dispatch });
  Object.defineProperty(window, "kestrune", { value: Object.freeze({ call, on }) });
})();`;

// In-page helpers every case uses: the end of the next painted frame (a message sent
// from a frame callback runs once that frame is rendered), and a frame recorder.
const HELPERS = `(() => {
  window.__painted = () => new Promise((r) => requestAnimationFrame(() => {
    const c = new MessageChannel();
    c.port1.onmessage = () => r(performance.now());
    c.port2.postMessage(0);
  }));
  window.__yield = () => new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
  // Records each frame: its start, and how long its work (callbacks, style, layout,
  // paint) held the main thread.
  window.__frames = () => {
    const frames = [];
    let on = true;
    const tick = (t) => {
      if (!on) return;
      const start = performance.now();
      const c = new MessageChannel();
      c.port1.onmessage = () => frames.push({ at: t, work: performance.now() - start });
      c.port2.postMessage(0);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    return { stop: () => { on = false; return frames; } };
  };
  // Watches what changes under root: how many times a change was made outside a frame
  // callback (events applied as they come rather than once a frame; what the page
  // renders in an idle callback is work it chose to do then, not an event), and how many
  // times an answer's rendered markup was taken away (a finished answer rendered
  // again; its first rendering replaces only its plain text). The changes a frame
  // callback made are taken as it returns; the observer hears only the others.
  const raf = window.requestAnimationFrame.bind(window);
  const afterCallback = new Set();
  window.requestAnimationFrame = (cb) => raf((t) => {
    try { cb(t); } finally { for (const f of afterCallback) f(); }
  });
  if (window.requestIdleCallback) {
    const ric = window.requestIdleCallback.bind(window);
    window.requestIdleCallback = (cb, o) => ric((d) => {
      try { cb(d); } finally { for (const f of afterCallback) f(); }
    }, o);
  }
  // A resize observer's callback is part of the frame as well: it runs after the frame's
  // callbacks and its layout, before the paint (the conversation keeps the reader's
  // place there, rendering what a change of size brought into view).
  const ResizeObserverOfPage = window.ResizeObserver;
  window.ResizeObserver = class extends ResizeObserverOfPage {
    constructor(cb) {
      super((entries, observer) => {
        try { cb(entries, observer); } finally { for (const f of afterCallback) f(); }
      });
    }
  };
  window.__changes = (root) => {
    let outside = 0;
    let rerendered = 0;
    const count = (records) => {
      for (const r of records) {
        const at = r.target.nodeType === 1 ? r.target : r.target.parentElement;
        if (at?.closest(".msg-assistant") && [...r.removedNodes].some((n) => n.nodeType === 1)) rerendered++;
      }
    };
    const seen = new MutationObserver((records) => {
      outside++;
      count(records);
    });
    const inFrame = () => count(seen.takeRecords());
    afterCallback.add(inFrame);
    seen.observe(root, { childList: true, subtree: true, characterData: true });
    return { stop: () => { afterCallback.delete(inFrame); count(seen.takeRecords()); seen.disconnect(); return { outside, rerendered }; } };
  };
})();`;

const summary = [];
function report(name, value, floor, unit, extra = "") {
  const ratio = floor ? value / floor : NaN;
  summary.push({ name, value, floor, unit, ratio, extra });
  const f = (x) => (typeof x === "number" ? x.toFixed(x >= 100 ? 0 : 2) : String(x));
  console.log(`${name.padEnd(44)} ${f(value).padStart(9)} ${unit.padEnd(6)} floor ${f(floor).padStart(9)}  x${isNaN(ratio) ? "-" : ratio.toFixed(2)}  ${extra}`);
}

const server = await serve(path.resolve(opts.dist));
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({ executablePath: opts.chromium, headless: true, args: ["--no-sandbox"] });
const cases = new Set(opts.only.split(","));
const repeat = Math.max(1, Number(opts.repeat));

// The best of the repeated runs of one measurement, field by field: the least time,
// the most frames per second; of the counts of what must not happen, the most.
const COUNTS = new Set(["outside", "replaced", "rerendered", "over16", "wheelOver16", "blocks", "cpuOver16"]);
async function best(run) {
  const runs = [];
  for (let i = 0; i < repeat; i++) runs.push(await run());
  if (typeof runs[0] === "number") return Math.min(...runs);
  const out = {};
  for (const k of Object.keys(runs[0])) {
    const all = runs.map((r) => r[k]);
    out[k] = typeof runs[0][k] !== "number" ? runs[0][k] : k === "fps" || COUNTS.has(k) ? Math.max(...all) : Math.min(...all);
  }
  return out;
}

async function open(callDelay = 0) {
  const page = await browser.newPage({ viewport: { width: 1240, height: 720 } });
  page.setDefaultTimeout(600000);
  page.on("pageerror", (e) => console.error("page error:", String(e)));
  await page.addInitScript({ content: `window.__benchCallDelay = ${callDelay};\n${BRIDGE}\n${HELPERS}` });
  await page.goto(`${base}/index.html`);
  await page.waitForFunction(() => document.querySelector("#workbench") && !document.querySelector("#workbench").hidden);
  // The agent's events wait for the Markdown renderer, which comes after the first frame.
  await page.waitForFunction(() => performance.getEntriesByName("kestrune:renderer").length > 0);
  return page;
}

// The traced figures of a scroll, where there are any.
const cpuOf = (r) => ("cpuWorst" in r ? { cpuWorst: r.cpuWorst, cpuOver16: r.cpuOver16, cpu95: r.cpu95, laid: r.laid } : {});

const ev = (kind, text) => (text === undefined ? { kind, tabId: "" } : { kind, tabId: "", text });

// The messages of a long conversation, three shapes in turn, each with the HTML the
// page shows for it: the floor is these messages as static HTML.
function messages(n) {
  const texts = [];
  const html = [];
  for (let i = 0; i < n; i++) {
    const end = `<div class="turn-end" data-outcome=""></div>`;
    let md, out;
    switch (i % 3) {
      case 0:
        md = `Answer ${i} with **bold**, \`code\` and a [link](https://example.com).`;
        out = `<p>Answer ${i} with <strong>bold</strong>, <code>code</code> and a <a href="https://example.com/" rel="noopener noreferrer">link</a>.</p>\n`;
        break;
      case 1:
        md = `Step ${i}:\n\n- first item\n- second item with *emphasis*\n\nDone.`;
        out = `<p>Step ${i}:</p>\n<ul>\n<li>first item</li>\n<li>second item with <em>emphasis</em></li>\n</ul>\n<p>Done.</p>\n`;
        break;
      default:
        md = `Code ${i}:\n\n\`\`\`go\nif err != nil {\n\treturn err\n}\n\`\`\``;
        out = `<p>Code ${i}:</p>\n<pre><code>if err != nil {\n\treturn err\n}\n</code></pre>\n`;
    }
    texts.push(md);
    html.push(`<div class="msg msg-assistant markdown">${out}</div>${end}`);
  }
  return { texts, html: html.join("") };
}

// Runs the scroll script under a Chromium trace; beside its own figures, the main
// thread's CPU time per frame (each frame's BeginMainFrame: its frame callbacks,
// style, layout and paint) and the layout objects those frames laid out.
async function tracedScroll(page, script) {
  await browser.startTracing(page, { categories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "cc"] });
  const got = await page.evaluate(script);
  const trace = JSON.parse(String(await browser.stopTracing()));
  const events = trace.traceEvents ?? trace;
  const main = events.find((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const on = events.filter((e) => e.ph === "X" && e.pid === main.pid && e.tid === main.tid);
  const frames = on.filter((e) => e.name === "ProxyMain::BeginMainFrame");
  const cpu = frames.map((f) => (f.tdur ?? f.dur) / 1000).sort((a, b) => b - a);
  const laid = on.filter((e) => e.name === "Layout" && frames.some((f) => e.ts >= f.ts && e.ts <= f.ts + f.dur));
  return { ...got, cpuWorst: cpu[0], cpuOver16: cpu.filter((c) => c > 16).length, cpu95: cpu[Math.floor(cpu.length * 0.05)],
           laid: laid.reduce((n, e) => n + (e.args?.beginData?.dirtyObjects ?? 0), 0) };
}

// Messages added one at a time at the end of a long conversation.
const MORE = 15;

async function conversation(n) {
  const { texts, html } = messages(n);
  const events = [];
  for (const t of texts) events.push(ev("turn_started"), ev("text", t), ev("turn_done"));
  const scroll = `async () => {
    const stage = document.querySelector("#stage");
    const changes = __changes(stage);
    const max = stage.scrollHeight - stage.clientHeight;
    // Jumps across the whole conversation (a dragged scroll bar), then a steady scroll
    // as a wheel gives; the two are told apart, since a jump lays out a stretch never
    // shown before and a wheel only the next few lines.
    const jumps = __frames();
    for (let k = 0; k <= 40; k++) { stage.scrollTop = max * (1 - ((k * 7) % 41) / 40); await __painted(); await __painted(); }
    const mid = stage.scrollTop = max / 2;
    await __painted(); await __painted();
    const jumpFrames = jumps.stop();
    const wheel = __frames();
    for (let k = 0; k < 120; k++) { stage.scrollTop = mid + k * 60; await __painted(); }
    const wheelFrames = wheel.stop();
    const { rerendered } = changes.stop();
    const sorted = (frames) => frames.map((f) => f.work).sort((a, b) => b - a);
    const work = sorted([...jumpFrames, ...wheelFrames]);
    const wheelWork = sorted(wheelFrames);
    return { worst: work[0], over16: work.filter((w) => w > 16).length, frames: work.length, p95: work[Math.floor(work.length * 0.05)], rerendered,
             wheel: wheelWork[0], wheelOver16: wheelWork.filter((w) => w > 16).length };
  }`;

  // The page: the events in batches of 32, as the window's drains hand them over.
  let same = true;
  const pageRun = async (batch, traced = false) => {
  const page = await open();
  const got = await page.evaluate(async ([events, batch]) => {
    const rec = __frames();
    const start = performance.now();
    for (let i = 0; i < events.length; i += batch) {
      window.__kestruneDispatch(events.slice(i, i + batch).map((e) => ["agent:event", e]));
      await __yield();
    }
    const end = await __painted();
    const frames = rec.stop();
    return { ms: end - start, worst: Math.max(...frames.map((f) => f.work)) };
  }, [events, batch]);
  // The rendered messages must be the floor's own markup, or the floor measures
  // something else.
  const shown = await page.evaluate(() => {
    const all = [...document.querySelectorAll("#stage .conversation .msg-assistant")];
    return all.slice(-3).map((e) => e.outerHTML);
  });
  const expected = html.match(/<div class="msg msg-assistant markdown">[\s\S]*?<\/div>(?=<div class="turn-end")/g).slice(-3);
  if (process.env.BENCH_DEBUG) console.log(JSON.stringify({ shown, expected }, null, 1));
  same &&= shown.every((s, i) => s.replace(/ class="msg msg-assistant markdown"[^>]*>/, ">").replace(/<\/?div[^>]*>/g, "") === expected[i].replace(/<\/?div[^>]*>/g, ""));
  const pageScroll = traced ? await tracedScroll(page, `(${scroll})()`) : await page.evaluate(`(${scroll})()`);
  const more = await page.evaluate(async ([texts, k]) => {
    const stage = document.querySelector("#stage");
    const times = [];
    for (let i = 0; i < k; i++) {
      stage.scrollTop = stage.scrollHeight;
      await __painted();
      const start = performance.now();
      window.__kestruneDispatch([["agent:event", { kind: "turn_started", tabId: "" }], ["agent:event", { kind: "text", tabId: "", text: texts[i % texts.length] }], ["agent:event", { kind: "turn_done", tabId: "" }]]);
      times.push((await __painted()) - start);
    }
    return times.sort((a, b) => a - b)[k >> 1];
  }, [texts.slice(0, 3), MORE]);
  await page.close();
  return { ms: got.ms, worst: got.worst, scroll: pageScroll.worst, scroll95: pageScroll.p95, over16: pageScroll.over16, rerendered: pageScroll.rerendered, more,
           wheel: pageScroll.wheel, wheelOver16: pageScroll.wheelOver16, ...cpuOf(pageScroll) };
  };
  const floorRun = async (traced = false) => {
  const page = await open();
  const ms = await page.evaluate(async (html) => {
    const conv = document.querySelector("#stage .conversation:not([hidden])");
    const start = performance.now();
    conv.insertAdjacentHTML("afterbegin", html);
    return (await __painted()) - start;
  }, html);
  const worst = traced ? await tracedScroll(page, `(${scroll})()`) : await page.evaluate(`(${scroll})()`);
  const more = await page.evaluate(async ([html, k]) => {
    const stage = document.querySelector("#stage");
    const conv = document.querySelector("#stage .conversation:not([hidden])");
    const times = [];
    for (let i = 0; i < k; i++) {
      stage.scrollTop = stage.scrollHeight;
      await __painted();
      const start = performance.now();
      conv.insertAdjacentHTML("beforeend", html);
      stage.scrollTop = stage.scrollHeight;
      times.push((await __painted()) - start);
    }
    return times.sort((a, b) => a - b)[k >> 1];
  }, [html.match(/<div class="msg msg-assistant markdown">[\s\S]*?<\/div><div class="turn-end"[^>]*><\/div>/)[0], MORE]);
  await page.close();
  return { ms, scroll: worst.worst, scroll95: worst.p95, over16: worst.over16, rerendered: worst.rerendered, more,
           wheel: worst.wheel, wheelOver16: worst.wheelOver16, ...cpuOf(worst) };
  };
  const got = await best(() => pageRun(32));
  // The same events handed over at once, as a page that opens on a long session
  // hears them.
  const once = await best(() => pageRun(events.length));
  const floor = await best(floorRun);
  const pageScroll = got.scroll;
  const floorScroll = floor.scroll;
  report(`conversation ${n} messages: render`, got.ms, floor.ms, "ms", same ? "" : "(markup differs from the floor's!)");
  report(`conversation ${n} messages: worst frame while rendering`, got.worst, NaN, "ms");
  report(`conversation ${n} messages at once: render`, once.ms, floor.ms, "ms");
  report(`conversation ${n} messages: worst scroll frame`, pageScroll, floorScroll, "ms", `(goal 16 ms; ${got.over16} frames over it, the floor ${floor.over16})`);
  report(`conversation ${n} messages: worst wheel scroll frame`, got.wheel, floor.wheel, "ms", `(goal 16 ms; ${got.wheelOver16} frames over it, the floor ${floor.wheelOver16})`);
  report(`conversation ${n} messages: 95th percentile scroll frame`, got.scroll95, floor.scroll95, "ms");
  report(`conversation ${n} messages: answers rendered again in scrolling`, got.rerendered, floor.rerendered, "", "(goal 0)");
  report(`conversation ${n} messages: one more message painted`, got.more, floor.more, "ms", `(median of ${MORE})`);
  if (!opts.trace) return;
  const gotCpu = await best(() => pageRun(32, true));
  const floorCpu = await best(() => floorRun(true));
  report(`conversation ${n} messages: scroll frame CPU, worst`, gotCpu.cpuWorst, floorCpu.cpuWorst, "ms",
         `(traced; ${gotCpu.cpuOver16} frames over 16 ms, the floor ${floorCpu.cpuOver16})`);
  report(`conversation ${n} messages: scroll frame CPU, 95th percentile`, gotCpu.cpu95, floorCpu.cpu95, "ms", "(traced)");
  report(`conversation ${n} messages: objects laid out in scroll frames`, gotCpu.laid, floorCpu.laid, "", "(traced)");
}

// Tokens of a long answer: prose in paragraphs with some inline Markdown, or one
// long code block that stays open until the end.
function tokens(kind, n) {
  const out = [];
  if (kind === "code") {
    out.push("```go\n");
    const words = ["if ", "err ", "!= ", "nil ", "{\n", "\treturn ", "fmt.Errorf(", "\"read %s: %w\", ", "name, err)", "\n}\n"];
    for (let i = 1; i < n; i++) out.push(words[i % words.length]);
    return out;
  }
  const words = ["The ", "parser ", "reads ", "each ", "**line** ", "and ", "`keeps` ", "what ", "it ", "needs", ". "];
  for (let i = 0; i < n; i++) out.push(i % 97 === 96 ? "\n\n" : words[i % words.length]);
  return out;
}

async function stream(kind, n, rate) {
  const toks = tokens(kind, n);
  const run = async (plain) => {
    const page = await open();
    const got = await page.evaluate(async ([toks, rate, plain]) => {
      const conv = document.querySelector("#stage .conversation:not([hidden])");
      // The floor: the text as it comes, a new block at each blank line, appended and
      // followed to the end once a frame.
      let sink = null;
      let due = "";
      let frame = 0;
      const flushPlain = () => {
        frame = 0;
        const parts = due.split("\n\n");
        due = "";
        parts.forEach((p, i) => {
          if (i > 0 || !sink) {
            sink = conv.appendChild(document.createElement("div"));
            sink.className = "msg msg-assistant";
            sink.style.whiteSpace = "pre-wrap";
          }
          if (p) sink.append(p);
        });
        conv.parentElement.scrollTop = conv.parentElement.scrollHeight;
      };
      const send = (e) => {
        if (!plain) return window.__kestruneDispatch([["agent:event", e]]);
        due += e.text ?? "";
        frame ||= requestAnimationFrame(flushPlain);
      };
      if (!plain) send({ kind: "turn_started", tabId: "" });
      const rec = __frames();
      const changes = __changes(conv);
      // Now and then, outside frames, the blocks of the answer that are complete (all
      // but its last): each must still be in the page at the end.
      const finished = new Set();
      const BLOCKS = "p, pre, ul, ol, blockquote, table, h1, h2, h3, h4, h5, h6, hr";
      const sample = () => {
        const a = [...conv.querySelectorAll(".msg-assistant")].pop();
        const blocks = a ? [...a.querySelectorAll(BLOCKS)].filter((b) => !b.parentElement.closest(BLOCKS)) : [];
        blocks.slice(0, -1).forEach((b) => finished.add(b));
      };
      const sampler = setInterval(sample, 200);
      const start = performance.now();
      let sent = 0;
      await new Promise((resolve) => {
        // Every few milliseconds the tokens due by now, each its own event, as the
        // window's drains deliver them.
        const tick = () => {
          const due = Math.min(toks.length, Math.floor(((performance.now() - start) * rate) / 1000));
          while (sent < due) send({ kind: "text", tabId: "", text: toks[sent++] });
          if (sent >= toks.length) return resolve();
          setTimeout(tick, 4);
        };
        tick();
      });
      const streamed = performance.now();
      if (!plain) send({ kind: "turn_done", tabId: "" });
      const end = await __painted();
      const frames = rec.stop();
      const { outside } = changes.stop();
      clearInterval(sampler);
      await __painted();
      const replaced = [...finished].filter((b) => !b.isConnected).length;
      const during = frames.filter((f) => f.at <= streamed);
      const tenth = Math.max(1, Math.floor(during.length / 10));
      const mean = (fs) => fs.reduce((s, f) => s + f.work, 0) / fs.length;
      return {
        outside,
        replaced,
        early: mean(during.slice(0, tenth)),
        late: mean(during.slice(-tenth)),
        blocks: finished.size,
        fps: (during.length * 1000) / (streamed - start),
        worst: Math.max(...during.map((f) => f.work)),
        end: end - streamed,
      };
    }, [toks, rate, plain]);
    await page.close();
    return got;
  };
  const got = await best(() => run(false));
  const floor = await best(() => run(true));
  report(`stream ${kind} ${n} tokens at ${rate}/s: frames/s`, got.fps, floor.fps, "fps");
  report(`stream ${kind} ${n} tokens: worst frame`, got.worst, floor.worst, "ms");
  report(`stream ${kind} ${n} tokens: mean frame, last tenth`, got.late, floor.late, "ms", `(first tenth ${got.early.toFixed(2)} ms, the floor ${floor.early.toFixed(2)} ms)`);
  report(`stream ${kind} ${n} tokens: finished blocks taken away`, got.replaced, floor.replaced, "", `(goal 0; of ${got.blocks} seen complete)`);
  report(`stream ${kind} ${n} tokens: finished answer painted`, got.end, floor.end, "ms");
  report(`stream ${kind} ${n} tokens: changes made outside a frame`, got.outside, floor.outside, "", "(goal 0: events are applied once a frame)");
}

async function flood(rate, seconds) {
  const run = async (events) => {
    const page = await open();
    await page.evaluate(() => {
      window.__floodChanges = __changes(document.querySelector("#stage"));
      window.__keys = [];
      const ta = document.querySelector("#composer textarea");
      ta.focus();
      ta.addEventListener("keydown", (e) => {
        const at = e.timeStamp;
        __painted().then((t) => window.__keys.push(t - at));
      });
    });
    const done = page.evaluate(async ([rate, seconds, events]) => {
      if (!events) return new Promise((r) => setTimeout(r, seconds * 1000));
      window.__kestruneDispatch([["agent:event", { kind: "turn_started", tabId: "" }]]);
      const start = performance.now();
      let sent = 0;
      let turn = 0;
      await new Promise((resolve) => {
        const tick = () => {
          const now = performance.now();
          const due = Math.floor(((now - start) * rate) / 1000);
          const batch = [];
          while (sent < due) {
            const i = sent++;
            // Mostly text deltas, with a tool's progress and now and then a whole turn.
            if (i % 50 === 49) batch.push(["agent:event", { kind: "tool_progress", tabId: "", tool: { id: `t${turn}`, name: "bash", output: `line ${i}\n` } }]);
            else if (i % 5000 === 4999) {
              batch.push(["agent:event", { kind: "turn_done", tabId: "" }], ["agent:event", { kind: "turn_started", tabId: "" }]);
              turn++;
            } else batch.push(["agent:event", { kind: "text", tabId: "", text: i % 40 === 39 ? "\n\n" : "word " }]);
          }
          if (batch.length) window.__kestruneDispatch(batch);
          if (now - start >= seconds * 1000) return resolve();
          setTimeout(tick, 4);
        };
        tick();
      });
      return sent;
    }, [rate, seconds, events]);
    const roundTrips = [];
    const until = Date.now() + seconds * 1000 - 300;
    while (Date.now() < until) {
      const t = Date.now();
      await page.keyboard.press("x");
      roundTrips.push(Date.now() - t);
      await new Promise((r) => setTimeout(r, 150));
    }
    await done;
    await page.evaluate(() => __painted());
    const keys = await page.evaluate(() => window.__keys);
    const { outside } = await page.evaluate(() => window.__floodChanges.stop());
    const typed = await page.evaluate(() => document.querySelector("#composer textarea").value.length);
    await page.close();
    return { worst: Math.max(...keys), presses: roundTrips.length, typed, worstTrip: Math.max(...roundTrips), outside };
  };
  const got = await best(() => run(true));
  const floor = await best(() => run(false));
  report(`flood ${rate} events/s: worst key to paint`, got.worst, floor.worst, "ms", `(goal 100 ms; ${got.typed}/${got.presses} keys shown; worst press round trip ${got.worstTrip} ms)`);
  report(`flood ${rate} events/s: changes made outside a frame`, got.outside, floor.outside, "", "(goal 0)");
}

async function boot(delay) {
  const run = async (url) => {
    const page = await browser.newPage({ viewport: { width: 1240, height: 720 } });
    await page.addInitScript({ content: `window.__benchCallDelay = ${delay};\n${BRIDGE}` });
    await page.goto(url, { waitUntil: "commit" });
    // The first frame that shows the workbench's frame: its element laid out with a size.
    const ms = await page.waitForFunction(() => {
      const w = document.querySelector("#workbench");
      const r = w && !w.hidden ? w.getBoundingClientRect() : null;
      return r && r.height > 0 && r.width > 0 ? performance.now() : false;
    }, null, { polling: "raf", timeout: 60000 });
    const at = await ms.jsonValue();
    await page.close();
    return at;
  };
  const got = await best(() => run(`${base}/index.html`));
  const floor = await best(() => run(`${base}/static.html`));
  report(`boot with start calls taking ${delay} ms: frame drawn`, got, floor, "ms", "(from navigation start)");
}

// The active tab of the restore case, and its newest history page: forty turns, each
// answer a paragraph, a list and a fenced code block, as the window's benchmark plants.
function restoreAnswers(restored) {
  const tab = {
    id: "tab_bench", sessionId: "s", bindingId: "b", scope: "global", workspaceRoot: "/tmp", workspaceName: "bench",
    topicId: "", topicTitle: "", label: "Bench", ready: true, running: false, cancellable: false, active: true,
    mode: "normal", collaborationMode: "default", toolApprovalMode: "ask", tokenMode: "normal", studentMode: false,
    skillProfile: "", ...(restored ? { sessionPath: "/tmp/bench.jsonl" } : {}),
  };
  const messages = [];
  for (let turn = 1; turn <= 40; turn++) {
    messages.push({ role: "user", content: `How does part ${turn} of the harbour work?` });
    messages.push({
      role: "assistant",
      content: `Part ${turn} keeps the **tide gauges** in step with the *harbour log*, so each reading is kept once.\n\n` +
        `- the gauge reads the level\n- the log keeps it\n- the chart shows it\n\n` +
        "```cpp\nint level(int reading) {\n  return reading * " + turn + ";\n}\n```\n\nEnd of answer " + turn + ".",
    });
  }
  const page = { messages, startTurn: 0, endTurn: 40, totalTurns: 40, hasOlder: false };
  return { ListTabs: [tab], HistoryPage: page, HistoryPageForTab: page };
}

async function restore(loads) {
  const run = async (url, answers) => {
    const page = await browser.newPage({ viewport: { width: 1240, height: 720 } });
    await page.addInitScript({ content: `window.__benchAnswers = ${JSON.stringify(answers)};\n${BRIDGE}` });
    await page.goto(url, { waitUntil: "commit" });
    // The first frame in which the page has said it is drawn (the static page: its
    // first frame with its element laid out).
    const ms = await page.waitForFunction(() => {
      const drawn = performance.getEntriesByName("kestrune:drawn")[0];
      if (drawn) return { at: performance.now(), mark: drawn.startTime, detail: drawn.detail };
      const w = document.querySelector("#workbench");
      return !window.__kestruneDrawnLater && w && w.getBoundingClientRect().height > 0 ? { at: performance.now() } : false;
    }, null, { polling: "raf", timeout: 60000 });
    const at = await ms.jsonValue();
    const script = await page.evaluate(() =>
      performance.getEntriesByType("resource").filter((e) => /\/assets\/workbench_main-.*\.js$/.test(e.name)).map((e) => e.decodedBodySize)[0] ?? 0);
    await page.close();
    return { ...at, script };
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const many = async (url, answers) => {
    const runs = [];
    for (let i = 0; i < loads; i++) runs.push(await run(url, answers));
    return runs;
  };
  const floor = median((await many(`${base}/static.html`, {})).map((r) => r.at));
  for (const restored of [false, true]) {
    const runs = await many(`${base}/index.html`, restoreAnswers(restored));
    const inView = runs.every((r) => r.detail?.lastInView !== false);
    report(`restore ${restored ? "40 turns" : "fresh"}: frame drawn`, median(runs.map((r) => r.at)), floor, "ms",
      `(from navigation start; the word at ${median(runs.map((r) => r.mark ?? 0)).toFixed(1)} ms; first script ${(runs[0].script / 1000).toFixed(1)} kB` +
      (restored ? `; the last message in view: ${inView}` : "") + ")");
  }
}

try {
  if (cases.has("restore")) await restore(Number(opts.loads));
  if (cases.has("conversation")) for (const n of opts.messages.split(",")) await conversation(Number(n));
  if (cases.has("stream"))
    for (const kind of ["prose", "code"]) await stream(kind, Number(opts.tokens), Number(opts.rate));
  if (cases.has("flood")) await flood(Number(opts.flood), Number(opts["flood-seconds"]));
  if (cases.has("boot")) await boot(Number(opts["boot-delay"]));
} finally {
  await browser.close();
  server.close();
}
if (opts.json) fs.writeFileSync(opts.json, JSON.stringify(summary, null, 2));
