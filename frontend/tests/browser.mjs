// Drives the built page in Chromium against a test build of the back end: the page
// comes from one loopback server, the bound methods and events from the window
// shell's loopback transport. Started once by a C++ browser test, it reads from its
// input one line per run, the path of a JSON file:
//   {chromium, chromiumArgs, page, bridge, bridgeScript, screenshot, waitTurnEnds, actions, holdCalls,
//    holdAnswers, readySelector, noticeMs}
// prints "ready" once the page listens for events, and at the end of the run one JSON
// line: {calls, errors, observed, results, sent}, or {failed} with the step that gave
// up. Each entry of sent holds the call's name, its arguments and the text of its
// answer. It ends when its input does.
//
// One browser serves the runs, each in a context of its own: a fresh profile, as a
// newly started browser has, without paying for that start (and for loading this
// runner) again at every load. Other switches start another browser.
import fs from "node:fs";
import readline from "node:readline";
import { createRequire } from "node:module";

// Required, not imported: an import of the package's CommonJS bundle from here has
// node scan all of its text for the names it exports first, a third of the
// runner's start.
const { chromium } = createRequire(import.meta.url)("playwright-core");

// A step waits for what it needs this long: far above what two loaded cores under
// the sanitizers take, and inside the runner's bound for a whole run.
const STEP_MS = 240000;

// Each new context opens a browser window whose omnibox popups (web pages of the
// browser's own, in a renderer of their own) load and keep animating while the page
// lives: most of a load's CPU on a small machine, for a view no test sees.
const QUIET_FEATURES = ["WebUIOmniboxPopup", "WebUIOmniboxAimPopup"];
// Joins that list with playwright's own (see chromium.sh).
const CHROMIUM = new URL("./chromium.sh", import.meta.url).pathname;

let browser = null;
let browserKey = "";
async function browserFor(cfg) {
  const key = JSON.stringify([cfg.chromium, cfg.chromiumArgs ?? []]);
  if (browser && key === browserKey && browser.isConnected()) return browser;
  if (browser) await browser.close().catch(() => {});
  browser = null;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    env: { ...process.env, KESTRUNE_CHROMIUM: cfg.chromium },
    headless: true,
    args: ["--no-sandbox", `--disable-features=${QUIET_FEATURES.join(",")}`, ...(cfg.chromiumArgs ?? [])],
    timeout: STEP_MS,  // its own default, 30 s, is short for a start beside a full build
  });
  browserKey = key;
  return browser;
}

try {
  for await (const line of readline.createInterface({ input: process.stdin })) {
    if (!line) continue;
    let result;
    try {
      result = await run(JSON.parse(fs.readFileSync(line, "utf8")));
    } catch (e) {
      // The stack goes to the test's log; the step and the page's text to its failure.
      process.stderr.write(`${e.stack ?? e}\n`);
      result = { failed: String(e.message ?? e) };
    }
    process.stdout.write(JSON.stringify(result) + "\n");
  }
} finally {
  if (browser) await browser.close().catch(() => {});
}

async function run(cfg) {
  // How many calls of each bound method the back end has answered, and the steps
  // waiting for a count: a step that needs the back end to have taken in a call, with
  // nothing on the page to show it, waits here.
  const answered = new Map();
  const answeredWaiters = new Set();
  // The calls of the methods in holdCalls wait here until a "release" step names them.
  // Those of holdAnswers go through until a "hold" step names them; from then on each
  // is answered by the back end at once, and its answer waits here for the page until
  // released ("releaseFirst" lets the oldest one go): a step can then see the page meet
  // an answer that comes later than what happened since it was given ("pass" lets the
  // later calls through and keeps those held).
  const held = new Map([...(cfg.holdCalls ?? []), ...(cfg.holdAnswers ?? [])].map((name) => [name, []]));
  const answersHeld = new Set(cfg.holdAnswers ?? []);
  const released = new Set(answersHeld);
  // How many calls of each held method were caught, and the steps waiting for a count:
  // a step that needs the page's call on its way (a panel's state asked for) waits
  // here, since the page may ask for it only once code it fetches first has come.
  const caught = new Map();
  const caughtWaiters = new Set();
  const state = { answered, answeredWaiters, held, released, caught, caughtWaiters };
  // A locale of the test's stands for the system's, as the window's engine takes it:
  // navigator.language and the default of dates and numbers written without one.
  const context = await (await browserFor(cfg)).newContext({
    viewport: cfg.window ? { width: cfg.window[0], height: cfg.window[1] } : { width: 1240, height: 720 },
    ...(cfg.locale ? { locale: cfg.locale } : {}),
  });
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const calls = [];
    const sent = [];
    const errors = [];
    const isCall = (r) => r.method() === "POST" && r.url() === cfg.bridge + "/call";
    const callName = (r) => JSON.parse(r.postData() ?? "{}").name;
    // The answers' texts, read as each call finishes: a test can search them for what
    // must never reach the page.
    const entries = new Map();
    const answers = [];
    page.on("request", (r) => {
      if (!isCall(r)) return;
      const body = JSON.parse(r.postData() ?? "{}");
      calls.push(body.name);
      const entry = { name: body.name, args: body.args ?? [] };
      sent.push(entry);
      entries.set(r, entry);
    });
    if (held.size > 0)
      await page.route(cfg.bridge + "/call", async (route) => {
        const name = callName(route.request());
        if (!held.has(name) || released.has(name)) return route.continue();
        if (answersHeld.has(name)) {
          const response = await route.fetch();
          // Released while the back end answered: the page has it at once.
          if (released.has(name)) return route.fulfill({ response });
          held.get(name).push(() => route.fulfill({ response }));
        } else {
          held.get(name).push(() => route.continue());
        }
        caught.set(name, (caught.get(name) ?? 0) + 1);
        for (const w of caughtWaiters) w();
      });
    page.on("requestfinished", (r) => {
      if (!isCall(r)) return;
      const name = callName(r);
      const entry = entries.get(r);
      if (entry)
        answers.push(
          r.response().then((res) => res?.text()).then((text) => (entry.answer = text ?? ""), () => {}),
        );
      answered.set(name, (answered.get(name) ?? 0) + 1);
      for (const w of answeredWaiters) w();
    });
    page.on("pageerror", (e) => errors.push(String(e)));
    // Hostile text that ran script would push here.
    await page.addInitScript({
      // Notices of information stay until closed unless the run says how long they
      // linger: a step reads them at the machine's pace, however slow. Those that
      // leave by themselves are kept for what the run observed.
      content: `window.__pwned = []; window.__kestruneLoopback = ${JSON.stringify(cfg.bridge)};
window.kestruneNoticeMs = ${JSON.stringify(cfg.noticeMs ?? 0)};
window.__noticesLeft = []; document.addEventListener("kestrune:notice-left", (e) => window.__noticesLeft.push(e.detail));
(${countAnswersInPage.toString()})(${JSON.stringify(cfg.bridge + "/call")});
(${keepFocusTrail.toString()})();\n${cfg.bridgeScript}`,
    });
    // The test's own, after the harness's and before the page's.
    if (cfg.initScript) await page.addInitScript({ content: cfg.initScript });
    await page.goto(cfg.page);
    // Attached is enough: the sign-in and onboarding views hide the workbench.
    await page.waitForSelector(cfg.readySelector ?? "#workbench", { state: "attached" });
    // The back end emits its events once the page listens.
    process.stdout.write("ready\n");
    if (cfg.waitTurnEnds > 0)
      await page.waitForFunction((n) => document.querySelectorAll(".turn-end").length >= n, cfg.waitTurnEnds);
    const results = [];
    // A list among the actions is its actions in place: a step a person takes in
    // two presses (a menu, then its item) is written as one.
    for (const [i, a] of (cfg.actions ?? []).flat(Infinity).entries()) {
      try {
        await act(page, a, results, state);
      } catch (e) {
        // Which step gave up, and what the page showed then, is what a failed run is read by.
        const shown = await page.evaluate(() => document.body?.innerText.slice(-1500) ?? "").catch(() => "");
        const trail = await page.evaluate(() => window.__focusTrail?.join("\n") ?? "").catch(() => "");
        // The last calls to the back end, with the start of each answer, in the order sent.
        await Promise.race([Promise.all(answers), new Promise((r) => setTimeout(r, 1000))]);
        const last = sent
          .slice(-12)
          .map((c) => `${c.name}(${JSON.stringify(c.args).slice(1, -1).slice(0, 80)}) -> ${c.answer === undefined ? "(no answer yet)" : c.answer.slice(0, 160)}`)
          .join("\n");
        if (cfg.screenshot)
          await page.screenshot({ path: cfg.screenshot.replace(/(\.png)?$/, "-failed.png"), fullPage: true }).catch(() => {});
        // The stack printed for it keeps the message it was made with.
        throw new Error(
          `step ${i + 1} ${JSON.stringify(a)}: ${e.message}\nthe page's text at the end:\n${shown}\nwhere the keyboard went last:\n${trail}\nthe last calls:\n${last}`,
        );
      }
    }
    // Images that would run script do so when they load or fail.
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (cfg.screenshot) await page.screenshot({ path: cfg.screenshot, fullPage: true });
    const observed = await page.evaluate(observe);
    await Promise.all(answers);
    return { calls, errors, observed, results, sent };
  } finally {
    await context.close().catch(() => {});
  }
}

async function act(page, a, results, state) {
  // A function of the caller's, given as source and run in the page with one argument.
  if (a.eval) results.push(await page.evaluate(new Function(`return (${a.eval[0]});`)(), a.eval[1]));
  for (const target of [a.fill?.[0], a.press?.[0], a.select?.[0], a.click, a.hover, a.rightClick, a.drag?.[0]])
    if (target) await reachable(page, target);
  if (a.fill) await page.fill(a.fill[0], a.fill[1]);
  if (a.press) await page.press(a.press[0], a.press[1]);
  // A key where the focus is, as a user walks the page with the keyboard.
  if (a.key) await page.keyboard.press(a.key);
  if (a.select) await page.selectOption(a.select[0], a.select[1]);
  // The window's size, as the person sets it: the page lays itself out anew.
  if (a.viewport) await page.setViewportSize({ width: a.viewport[0], height: a.viewport[1] });
  // A picture of the page as it is now, beside the one a run takes at its end.
  if (a.screenshot) await page.screenshot({ path: a.screenshot });
  // The pointer over the element, as a person moves it there.
  if (a.hover) await page.hover(a.hover);
  if (a.click) await page.click(a.click);
  if (a.rightClick) await page.click(a.rightClick, { button: "right" });
  // Presses the element's centre, moves the pointer by [dx, dy] in steps and lets go.
  if (a.drag) {
    const [selector, dx, dy] = a.drag;
    const box = await page.locator(selector).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 6 });
    await page.mouse.up();
  }
  if (a.waitFor) await page.waitForSelector(a.waitFor, { state: "attached" });
  // Until the element is in sight: the window keeps itself hidden until its start-up
  // look and its language's words are on it, and what it drew before then may not be
  // what a person is shown.
  if (a.waitShown) await page.waitForSelector(a.waitShown, { state: "visible" });
  // Until the page's Markdown renderer is in, which comes after its first frame: the
  // agent's events wait for it, so a step that times what they draw starts after it.
  if (a.waitRenderer) await page.waitForFunction(() => performance.getEntriesByName("kestrune:renderer").length > 0);
  if (a.waitGone) await page.waitForFunction((s) => !document.querySelector(s), a.waitGone);
  if (a.waitCount) await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length >= n, a.waitCount);
  // Until the page has said that many notices: shown now, or left by themselves.
  if (a.waitNotices !== undefined)
    await page.waitForFunction((n) => document.querySelectorAll(".notice span").length + window.__noticesLeft.length >= n, a.waitNotices);
  if (a.waitText) await page.waitForFunction(([s, t]) => [...document.querySelectorAll(s)].some((e) => e.textContent.includes(t)), a.waitText);
  if (a.waitValue) await page.waitForFunction(([s, t]) => document.querySelector(s)?.value.includes(t), a.waitValue);
  if (a.waitAnswered) {
    await waitCounted(state.answered, state.answeredWaiters, a.waitAnswered[0], a.waitAnswered[1], "waitAnswered", "answered");
    // The runner hears of an answer before the page has read it: the step ends once the
    // page has also handled it.
    const names = [a.waitAnswered[0]].flat();
    await page.waitForFunction(
      ([names, n]) => names.reduce((sum, m) => sum + (window.__handledAnswers.get(m) ?? 0), 0) >= n,
      [names, a.waitAnswered[1]],
    );
  }
  if (a.waitHeld) await waitCounted(state.caught, state.caughtWaiters, a.waitHeld[0], a.waitHeld[1], "waitHeld", "held");
  if (a.release) {
    state.released.add(a.release);
    for (const go of state.held.get(a.release) ?? []) await go();
    state.held.set(a.release, []);
  }
  // Later calls go through; those held stay held until released.
  if (a.pass) state.released.add(a.pass);
  if (a.releaseFirst) {
    const waiting = state.held.get(a.releaseFirst) ?? [];
    if (waiting.length === 0) throw new Error(`releaseFirst: no ${a.releaseFirst} is held`);
    await waiting.shift()();
  }
  // A method released once is held again from here on: a step can then come while the
  // page waits for a later answer of it (a view's redraw), its first having come.
  if (a.hold) {
    if (!state.held.has(a.hold)) throw new Error(`hold: ${a.hold} is not among the run's held calls`);
    state.released.delete(a.hold);
  }
  // A request of the runner's own, outside the page: a test's service that waits for
  // the page to reach a point is told so here.
  if (a.fetch) await fetch(a.fetch);
  // Clicks every match in place, as a user would, without leaving the page.
  if (a.clickAll)
    await page.evaluate((s) => document.querySelectorAll(s).forEach((e) => e.click()), a.clickAll);
}

// Waits until the element is out of every inert part of the page, as a person waits
// for a workbench that takes no input until its account check answers. The browser's
// own checks pass an inert field: its focus is refused without a word, and the text
// typed next goes wherever the focus was (the composer, say).
async function reachable(page, selector) {
  const e = await page.waitForSelector(selector, { state: "attached" });
  try {
    // One drawn anew in the meantime is found again by the step itself.
    await page.waitForFunction((el) => !el.isConnected || !el.closest("[inert]"), e);
  } finally {
    await e.dispose();
  }
}

// The last few elements the keyboard went to, each with the script that moved it
// there: a step that pressed a key where the focus no longer was is read by them.
function keepFocusTrail() {
  const trail = (window.__focusTrail = []);
  const name = (e) =>
    e instanceof Element
      ? e.tagName.toLowerCase() + (e.id ? "#" + e.id : "") + [...e.classList].map((c) => "." + c).join("")
      : String(e);
  const note = (what) => {
    const by = (new Error().stack ?? "").split("\n").slice(3, 7).map((l) => l.trim()).join(" < ");
    trail.push(`${Math.round(performance.now())} ms ${what}${by ? " by " + by : ""}`);
    if (trail.length > 8) trail.shift();
  };
  document.addEventListener("focusin", (e) => note(name(e.target)), true);
  // Left for nowhere: a blur, a closed window, or the element taken away.
  document.addEventListener("focusout", (e) => e.relatedTarget || note(`${name(e.target)} let go`), true);
}

// Runs in the page before its bridge: counts, by method, the answers whose handling
// by the page is over. The bridge reads each answer of the loopback transport through
// fetch; here that answer is read first and handed on as text already there, so what
// the bridge and the page do with it runs in the microtasks that follow, and a task
// queued now counts the answer after them.
function countAnswersInPage(callURL) {
  const handled = new Map();
  window.__handledAnswers = handled;
  const realFetch = window.fetch.bind(window);
  window.fetch = async (input, init) => {
    const res = await realFetch(input, init);
    if (String(input) !== callURL || init?.method !== "POST") return res;
    const name = JSON.parse(init.body).name;
    const text = await res.text();
    setTimeout(() => handled.set(name, (handled.get(name) ?? 0) + 1));
    return { ok: res.ok, status: res.status, text: () => Promise.resolve(text) };
  };
}

// Resolves once counts holds n calls of the method (or of the methods of a list,
// together): answered by the back end, or held on their way to it. Bounded as every
// step is.
function waitCounted(counts, waiters, name, n, step, what) {
  const names = Array.isArray(name) ? name : [name];
  const count = () => names.reduce((sum, m) => sum + (counts.get(m) ?? 0), 0);
  if (count() >= n) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`${step}: ${name} ${what} ${count()} times, not ${n}, within ${STEP_MS} ms`));
    }, STEP_MS);
    function check() {
      if (count() < n) return;
      clearTimeout(timer);
      waiters.delete(check);
      resolve();
    }
    waiters.add(check);
  });
}

function observe() {
  const all = (s) => [...document.querySelectorAll(s)];
  const stage = all("#stage *");
  return {
    pwned: window.__pwned,
    hrefs: all("#stage a").map((a) => a.getAttribute("href")),
    srcs: all("#stage img").map((i) => i.getAttribute("src")),
    handlers: stage.flatMap((e) => [...e.attributes].filter((x) => x.name.startsWith("on")).map((x) => `${e.tagName} ${x.name}`)),
    active: all("#stage script, #stage iframe, #stage object, #stage embed, #stage svg, #stage style, #stage form").map((e) => e.tagName),
    answers: all(".msg-assistant").map((e) => e.textContent.trim()),
    strong: all(".msg-assistant strong").map((e) => e.textContent),
    reasoning: all(".reasoning-body").map((e) => e.textContent),
    tools: all(".tool").map((e) => ({ name: e.dataset.tool, state: e.dataset.state, diff: e.querySelector(".tool-diff")?.textContent ?? "", output: e.querySelector(".tool-output")?.textContent ?? "", failed: !!e.querySelector(".tool-output.failed") })),
    turnEnds: all(".turn-end").map((e) => e.textContent),
    outcomes: all(".turn-end").map((e) => e.dataset.outcome),
    users: all(".conversation:not([hidden]) .msg-user:not(.msg-steer)").map((e) => e.textContent),
    steers: all(".msg-steer").map((e) => e.textContent),
    phases: all(".phase").map((e) => e.textContent),
    cards: all(".card").map((e) => ({ id: e.dataset.approval ?? e.dataset.question, answered: e.classList.contains("answered") })),
    activeTab: document.querySelector(".tab.active")?.dataset.tab ?? "",
    // What the page said: the notices still shown and those that left by themselves
    // (their time passed, or what they were about), in the order they came; not
    // those the run closed.
    notices: [
      ...all(".notice span").map((e) => ({ seq: Number(e.closest("[data-notice]")?.dataset.notice ?? Infinity), text: e.textContent })),
      ...window.__noticesLeft,
    ].sort((a, b) => a.seq - b.seq).map((n) => n.text),
    tabs: all(".tab").map((e) => e.dataset.tab),
    zoom: document.querySelector(".zoom-label")?.textContent ?? "",
    mode: document.querySelector("select[aria-label=Mode]")?.value ?? "",
    platform: document.body.dataset.platform ?? "",
    origin: location.origin,
    onboarding: !!document.querySelector("#onboarding"),
  };
}
