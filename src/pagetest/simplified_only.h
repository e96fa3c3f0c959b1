// The check of a Traditional Chinese window for Simplified forms: the characters the
// catalogues write only in Simplified Chinese, and a page script that finds them among
// what the page shows.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "i18n/shown_texts.h"
#include "i18n/shown_texts_table.h"

namespace kestrune::frontend::testing {

// The characters that only Simplified Chinese writes: every character of the
// catalogues' Simplified forms (the page's and the back end's) that none of their
// Traditional forms holds. A Traditional window that shows one is showing a
// Simplified text: a fallback, or a text from outside the catalogues.
inline std::vector<char32_t> HanOf(const std::string& text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF)) out.push_back(c);
    i += n;
  }
  return out;
}

inline std::string Utf8Of(char32_t c) {
  std::string out;
  if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  }
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
  return out;
}

// The Simplified and Traditional forms of every entry of the catalogues: the back
// end's shown texts and the messages it shows, and the page's entries (an English key,
// then its two forms).
inline const std::vector<std::pair<std::string, std::string>>& CataloguePairs() {
  static const std::vector<std::pair<std::string, std::string>> pairs = [] {
    std::vector<std::pair<std::string, std::string>> out;
#define KESTRUNE_LANG_PAIR(name, en, cn, tw) out.emplace_back(cn, tw);
    KESTRUNE_SHOWN_TEXTS(KESTRUNE_LANG_PAIR)
#undef KESTRUNE_LANG_PAIR
    for (const auto& t : i18n::testing::kShownTexts) out.emplace_back(t.zh, t.tw);
    const std::regex entry(R"re(\[\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)",?\s*\])re");
    for (const auto& f : std::filesystem::recursive_directory_iterator(KESTRUNE_FRONTEND_DIR "/src")) {
      if (f.path().extension() != ".ts") continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::sregex_iterator m(text.begin(), text.end(), entry), end; m != end; ++m) out.emplace_back((*m)[1], (*m)[2]);
    }
    return out;
  }();
  return pairs;
}

inline const std::string& SimplifiedOnly() {
  static const std::string chars = [] {
    const auto& pairs = CataloguePairs();
    std::set<char32_t> simplified, traditional;
    for (const auto& [cn, tw] : pairs) {
      for (char32_t c : HanOf(cn)) simplified.insert(c);
      for (char32_t c : HanOf(tw)) traditional.insert(c);
    }
    std::string out;
    for (char32_t c : simplified)
      if (!traditional.contains(c)) out += Utf8Of(c);
    return out;
  }();
  return chars;
}

// The texts, placeholders, titles and labels shown now that hold a character only
// Simplified Chinese writes, once what the user and the model wrote is taken out:
// given the mask, in the whole page; given { mask, roots }, in what roots select.
inline const char* SimplifiedShown() {
  static const std::string script = std::string(R"js((arg) => {
  const mask = Array.isArray(arg) ? arg : arg.mask;
  const roots = Array.isArray(arg) ? [document.body] : [...document.querySelectorAll(arg.roots)];
  const simplified = new Set([...)js") + Json(SimplifiedOnly()).dump() + R"js(]);
  const strip = (s) => mask.reduce((t, m) => t.split(m).join(""), s);
  const shown = (el) => el && el.getClientRects().length > 0;
  const hits = (s) => [...strip(s)].filter((c) => simplified.has(c));
  const found = new Set();
  for (const root of roots) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || el.closest("script, style")) continue;
    const h = hits(n.textContent);
    if (h.length) found.add(`${el.className?.baseVal ?? el.className ?? el.tagName}: ${h.join("")} in ${n.textContent.trim().slice(0, 120)}`);
  }
  }
  for (const el of roots.flatMap((r) => [...r.querySelectorAll("[placeholder], [title], [aria-label]")])) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      if (v && hits(v).length) found.add(`${el.className?.baseVal ?? el.className} [${a}]: ${v}`);
    }
  }
  return [...found];
})js";
  return script.c_str();
}

// The Simplified forms of the entries whose Traditional form differs, and which no
// such entry writes as its Traditional form: shown whole in a Traditional window, such
// a text is the Simplified entry itself, even where every character of it is one that
// Traditional Chinese writes too (信息 for 資訊, 文件 for 檔案). An entry that writes
// both forms alike does not make one of them Traditional: the catalogue says how
// that Simplified text is written in Traditional Chinese where its forms differ.
inline const std::vector<std::string>& SimplifiedForms() {
  static const std::vector<std::string> forms = [] {
    // The page's entries are read from their source, so its escapes are undone.
    const auto unescaped = [](const std::string& s) {
      std::string out;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
          out += s[i];
          continue;
        }
        const char c = s[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
      }
      return out;
    };
    std::set<std::string> simplified, traditional;
    for (const auto& [cn, tw] : CataloguePairs())
      if (const std::string s = unescaped(cn), t = unescaped(tw); s != t && !HanOf(s).empty()) {
        simplified.insert(s);
        traditional.insert(t);
      }
    std::vector<std::string> out;
    for (const std::string& s : simplified)
      if (!traditional.contains(s)) out.push_back(s);
    return out;
  }();
  return forms;
}

// The texts, placeholders, titles and labels shown now that are, whole, the
// Simplified form of an entry (with its values in its placeholders), given the mask
// of what the user and the model wrote, which is never taken for one.
inline const char* SimplifiedFormsShown() {
  static const std::string script = std::string(R"js((mask) => {
  const forms = )js") + Json(SimplifiedForms()).dump() + R"js(;
  const hole = /\{\w+\}|%[sdvqtw]/;
  const escaped = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const exact = new Set();
  const patterns = [];
  for (const f of forms) {
    const pieces = f.trim().split(new RegExp(hole, "g"));
    if (pieces.length === 1) {
      exact.add(pieces[0]);
      continue;
    }
    if (!/\p{Script=Han}/u.test(pieces.join(""))) continue;
    const longest = pieces.reduce((a, b) => (b.length > a.length ? b : a), "");
    patterns.push({ form: f, longest, re: new RegExp("^" + pieces.map(escaped).join("[\\s\\S]+?") + "$", "u") });
  }
  const mine = new Set(mask);
  // A line the page puts together of entries ("普通 · 询问") is read by its parts too,
  // as its separators and punctuation part them: a space alone does not, as a Chinese
  // sentence has one around each Latin word.
  const parts = /\s*(?:[·•|，、：；。！？（）「」“”]|[,:;!?()"](?=\s|$))\s*/u;
  const words = (t) => mask.reduce((left, m) => left.split(m).join("·"), t).split(parts);
  const formOf = (s) => {
    const t = s.trim();
    if (!t || mine.has(t) || !/\p{Script=Han}/u.test(t)) return null;
    if (exact.has(t)) return t;
    const whole = patterns.find((p) => t.includes(p.longest) && p.re.test(t))?.form;
    return whole ?? words(t).find((w) => exact.has(w)) ?? null;
  };
  const shown = (el) => el && el.getClientRects().length > 0;
  const name = (el) => (typeof el.className === "string" ? el.className : el.className?.baseVal) || el.tagName;
  const found = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!shown(el) || el.closest("script, style")) continue;
    const f = formOf(n.textContent);
    if (f) found.add(`${name(el)}: “${n.textContent.trim()}” is the Simplified form “${f}”`);
  }
  // A text written in pieces (a value in its own element) is read whole too.
  for (const el of document.body.querySelectorAll("*")) {
    if (el.childNodes.length < 2 || !shown(el) || el.closest("script, style")) continue;
    const text = el.textContent ?? "";
    const f = text.length <= 400 ? formOf(text) : null;
    if (f) found.add(`${name(el)}: “${text.trim()}” is the Simplified form “${f}”`);
  }
  // A closed select shows its chosen option, which itself has no box.
  for (const el of document.querySelectorAll("select")) {
    const text = el.selectedOptions[0]?.textContent ?? "";
    const f = shown(el) ? formOf(text) : null;
    if (f) found.add(`${name(el)}: “${text.trim()}” is the Simplified form “${f}”`);
  }
  for (const el of document.querySelectorAll("[placeholder], [title], [aria-label]")) {
    if (!shown(el)) continue;
    for (const a of ["placeholder", "title", "aria-label"]) {
      const v = el.getAttribute(a);
      const f = v ? formOf(v) : null;
      if (f) found.add(`${name(el)} [${a}]: “${v}” is the Simplified form “${f}”`);
    }
  }
  return [...found];
})js";
  return script.c_str();
}

}  // namespace kestrune::frontend::testing
