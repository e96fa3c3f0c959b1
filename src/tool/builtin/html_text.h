// Fetched web pages as readable, Markdown-like text: headings as "#" lines, links
// followed by their target, list items as "- " lines, table cells joined by " | ",
// preformatted blocks fenced with backquotes, scripts and styles dropped and the
// white space of running text collapsed.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::tool::builtin {

// Whether body's first 512 bytes, lower-cased, hold "<!doctype html" or "<html".
bool looksLikeHTML(std::string_view body);

// The text of an HTML document.
std::string htmlToText(std::string_view html);

// text with CR LF as LF, no blanks or tabs before a line feed, runs of blank lines
// cut to one, and surrounding white space trimmed.
std::string normalizeHTMLText(std::string_view text);

}  // namespace kestrune::tool::builtin
