// The checks of a Chinese window for Latin words of the program's own, and of an
// English window for Chinese of the program's own, run in the page over what it shows.
#pragma once

namespace kestrune::frontend::testing {

// The program's words a Chinese text writes in Latin letters, for the checks of what
// the window says outside the page (its dialogs, its choosers' titles); the page's own
// check below allows the same three, with its reason. Longest first, as they are cut out.
inline constexpr const char* kLatinTermsInChinese[] = {"skills", "skill", "hooks"};

// The page's own Latin words in view, each with the class of the element it is in.
// mask holds what the person, the model and the test's configuration wrote.
inline constexpr const char* kLatinWordsShown = R"js((mask) => {
  // Names a Chinese text keeps as they are:
  const allowed = new Set([
    "Kestrune",                         // the program's name
    "MCP", "API", "URL", "HTTP", "HTTPS", "JSON", "TOML", "PDF", "Markdown", "Webhook",  // protocols and formats, named so in Chinese
    "https",                            // the scheme an address starts with, as it is typed
    "QQ", "Lark", "DeepSeek", "OpenAI", // the chat platforms and model services by their own names
    "YOLO",                             // the approval mode's name
    "Bash",                             // the tool's name, as rules write it
    "Enter", "Shift", "Esc", "Escape", "Ctrl", "Alt", "Tab",  // keys, as their caps say
    "shell", "bash", "git", "powershell", "pwsh",  // programs the person runs by these names
    "auto", "enforce", "off",           // values a setting takes, typed as the hint says them
    "ID", "AI", "Wiki", "token",        // terms Chinese interfaces write in Latin letters
    // The program's Chinese texts call skills and hooks so, as its message catalogue's
    // descriptions of /skill and /hooks do ("管理 skills", "列出生效的 hooks"): "skill"
    // for one, "skills" for several, "hooks" however many (kLatinTermsInChinese above names
    // them for the window's own checks). Any other spelling is English.
    "skill", "skills", "hooks",
  ]);
  // Names of more than one word.
  const names = ["Orvel Knowledge"];     // the knowledge engine's name
  // Paths, commands, settings keys, environment names, addresses and placeholders
  // like {name} are the program's data, written as they are typed.
  const data = [
    /[A-Za-z]+:\/\/\S+/g,                     // addresses
    /(?:~|\.{1,2}|\$\w+)?\/[\w.\/~$<>|:-]*/g, // paths and commands
    /\$\{?\w+\}?/g,                           // environment names
    /\b[\w-]+(?:[._][\w-]+)+\b/g,             // settings keys, file names, snake_case
    /(?<![\w.])\.[A-Za-z][\w-]*/g,            // a file whose name starts with a dot, as .env
    /(?<![\w-])--?[a-z][\w-]*/g,              // a command's options
    /\b[A-Z]\w*\([^()]*\)/g,                 // permission rules: Tool(words)
    /\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b/g,         // variables
    /<[^<>]*>/g,                              // placeholders of a usage
  ];
  const strip = (s) => {
    let t = [...mask, ...names].reduce((acc, m) => acc.split(m).join(" "), s);
    for (const re of data) t = t.replace(re, " ");
    return t;
  };
  const words = (s) => (strip(s).match(/[A-Za-z][A-Za-z'’]+/g) ?? []).filter((w) => !allowed.has(w));
  // The back end's description of /theme keeps "CLI" in Latin letters, as its message
  // catalogue gives it; anywhere else a Chinese text translates it.
  const keptInCommands = new Set(["CLI"]);
  const ofCommands = (el) => el.closest(".slash-description, .slash-hint, .capability-facts");
  const shown = (el) => el && el.getClientRects().length > 0;
  // What the person typed and the program's data shown as code, and the words a slash
  // command and its arguments are typed with.
  const theirs = (el) => el.closest("code, pre, kbd, input, textarea, .msg-user, .msg-assistant, .markdown, .tool-output, .slash-label");
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || el.closest("script, style") || theirs(el)) continue;
    const w = words(n.textContent).filter((word) => !(keptInCommands.has(word) && ofCommands(el)));
    if (w.length) found.add(`${el.className || el.tagName}: ${w.join(" ")} ← ${n.textContent.trim().slice(0, 120)}`);
  }
  for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      const w = v ? words(v) : [];
      if (w.length) found.add(`${el.className || el.tagName} [${a}]: ${w.join(" ")} ← ${v.slice(0, 120)}`);
    }
  }
  return [...found];
})js";

// Every text the page shows a person (text, placeholders, titles, labels) that holds
// Chinese once what the user and the model wrote is taken out of it, each with the
// class of the element it is in.
inline constexpr const char* kHanShown = R"js((mask) => {
  const han = /\p{Script=Han}/u;
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s);
  const shown = (el) => el && el.getClientRects().length > 0;
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || el.closest("script, style")) continue;
    const text = strip(n.textContent);
    if (han.test(text)) found.add(`${el.className || el.tagName}: ${text.trim().slice(0, 160)}`);
  }
  for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      if (v && han.test(strip(v))) found.add(`${el.className || el.tagName} [${a}]: ${v}`);
    }
  }
  return [...found];
})js";

}  // namespace kestrune::frontend::testing
