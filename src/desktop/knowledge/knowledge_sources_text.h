// Text and section anchors of imported material: an HTML page becomes a plain text
// with Markdown-style headings, and a plain text's own Markdown headings divide it,
// so that evidence can later point at the part under one heading instead of the
// whole text. Pure functions: no files, no network, no shared state.
//
//   auto page = TRY(ExtractKnowledgeHTML(bytes, "notes.html"));  // page.title, .text, .anchors
//   auto anchors = StructuredTextAnchors(markdown);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/capture/records.h"

namespace kestrune::desktop {

struct KnowledgeHTMLText {
  std::string title;
  std::string text;
  std::vector<knowledge::capture::EvidenceAnchor> anchors;
};

// The page's title (the last non-empty "title" element, else fallback_title), its
// text built from headings and text blocks, and one anchor per section ("html/A /
// B"), or one for the whole text ("html/" and the title) when it has no section.
// Fails only when the parser gives up. Nesting depth costs heap, never stack.
Result<KnowledgeHTMLText> ExtractKnowledgeHTML(std::string_view html, std::string_view fallback_title);

// The sections of a text's Markdown headings ("section/A / B"), or one anchor
// "document" for a non-empty text without headings; none for an empty text.
std::vector<knowledge::capture::EvidenceAnchor> StructuredTextAnchors(std::string_view text);

// The texts that are not blank, trimmed, in order.
std::vector<std::string> NonEmptyHTMLStrings(const std::vector<std::string>& texts);

}  // namespace kestrune::desktop
