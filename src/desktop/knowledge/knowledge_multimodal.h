// The exact material of one knowledge model call: a compilation manifest of the
// tab's sources, its PDF sources rendered to page images when the model reads
// images and a renderer is there, the window of units that fits the budget, one
// material span per unit (the verified text, or a "verified image handle" line for
// an image) and the images themselves as data URLs. Every image is checked to read
// in its declared format and to be the very bytes the manifest names; documents and
// page copies are wiped once used.
//
//   auto payload = TRY(PrepareDesktopKnowledgeCompilationPayload(service, budget, cursor, renderer.get(), request));
//   // payload.material is what the model reads, payload.images go with the user message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "desktop/knowledge/knowledge_pdf_pages.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/compile/material_records.h"
#include "knowledge/protected.h"
#include "knowledge/service.h"

namespace kestrune::desktop {

struct DesktopKnowledgeCompilationPayload {
  knowledge::compile::CompilationInputManifest manifest;
  knowledge::compile::CompilationInputWindow window;  // empty when the manifest has no inputs
  knowledge::compile::AISynthesisMaterial material;   // empty when the manifest has no inputs
  std::vector<std::string> images;                    // data URLs of the window's image units, in order
};

// What tests watch or replace: the byte buffers as they are wiped, and the clock of
// the window's cursor (unset: the system's).
struct CompilationPayloadSeams {
  knowledge::ByteClearObserver clear_observer;
  const Clock* clock = nullptr;
};

Result<DesktopKnowledgeCompilationPayload> PrepareDesktopKnowledgeCompilationPayload(
    knowledge::Service& service, int64_t token_budget, const std::optional<knowledge::CompilationCursor>& cursor,
    KnowledgePDFPageRenderer* renderer, knowledge::compile::CompilationManifestRequest request,
    const CompilationPayloadSeams& seams = {});
// The payload of the window at cursor of a manifest prepared for an earlier window of
// the same organisation. A window continues the manifest it started from, not a new
// one: every commit between two windows moves the store's sequence, which the
// manifest's hash covers, so a manifest prepared anew never matches the cursor. The
// manifest must still describe the store (its sources, their snapshots and assets,
// the policy epoch); its PDF pages are rendered again and must come out the same.
Result<DesktopKnowledgeCompilationPayload> ContinueDesktopKnowledgeCompilationPayload(
    knowledge::Service& service, int64_t token_budget, const knowledge::CompilationCursor& cursor,
    KnowledgePDFPageRenderer* renderer, const knowledge::compile::CompilationInputManifest& manifest,
    const CompilationPayloadSeams& seams = {});

// "data:<type>;base64,<bytes>", the type trimmed and lower-cased.
std::string CompilationImageDataURL(std::string_view media_type, std::string_view bytes);
// The content of an image span: which source, unit or page, and evidence it stands for.
std::string DesktopCompilationImageHandle(const knowledge::CompilationSourceInput& unit);
// The trimmed, non-blank strings, each once, in first-occurrence order.
std::vector<std::string> UniqueDesktopStrings(std::span<const std::string> list);
// The first non-blank string, trimmed; "" when there is none.
std::string FirstDesktopString(std::span<const std::string> list);

}  // namespace kestrune::desktop
