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

inline const std::string& SimplifiedOnly() {
  static const std::string chars = [] {
    std::vector<std::pair<std::string, std::string>> pairs;
#define KESTRUNE_LANG_PAIR(name, en, cn, tw) pairs.emplace_back(cn, tw);
    KESTRUNE_SHOWN_TEXTS(KESTRUNE_LANG_PAIR)
#undef KESTRUNE_LANG_PAIR
    // The page's entries: an English key, then its Simplified and Traditional forms.
    const std::regex entry(R"re(\[\s*"((?:[^"\\]|\\.)*)",\s*"((?:[^"\\]|\\.)*)",?\s*\])re");
    for (const auto& f : std::filesystem::recursive_directory_iterator(KESTRUNE_FRONTEND_DIR "/src")) {
      if (f.path().extension() != ".ts") continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::sregex_iterator m(text.begin(), text.end(), entry), end; m != end; ++m) pairs.emplace_back((*m)[1], (*m)[2]);
    }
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

}  // namespace kestrune::frontend::testing
