// AI organisation of a tab's knowledge: the preview shows the person exactly what a
// knowledge model would be sent (the model, the sources, the evidence, the
// character count and a fingerprint of the whole request), and the organise call
// sends exactly that, refusing when its own fingerprint differs from the one the
// person accepted. The model's change set is validated with at most one bounded
// repair, every raw answer is kept only encrypted, and the result is committed
// through a compilation run whose every step is recorded.
//
//   auto preview = TRY(KnowledgePreviewAIOrganization(bridge, request));
//   request.expected_preview_manifest_hash = preview.preview_manifest_hash;
//   auto result = TRY(KnowledgeOrganizeTabKnowledgeWithAI(bridge, request));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "config/config.h"
#include "desktop/knowledge/knowledge_pdf_pages.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/compile/material_records.h"
#include "knowledge/protected.h"
#include "knowledge/records.h"
#include "provider/provider.h"

namespace kestrune::desktop {

// The kind of the refusal of a preview or an organisation that finds nothing left to
// organise: the page says so as what it means, never by reading the store's words.
inline constexpr std::string_view kNothingToOrganiseReply = "nothing-to-organise";

class KnowledgeDesktop;

struct DesktopKnowledgeAIOrganizeRequest {
  std::string tab_id;
  std::string session_path;
  std::string scope;
  std::string query;
  std::vector<std::string> source_ids;
  int64_t max_chars = 0;
  int64_t max_tokens = 0;
  std::string model_ref;
  std::optional<knowledge::CompilationCursor> cursor;
  std::string expected_preview_manifest_hash;
};

struct DesktopKnowledgeAIModelOption {
  std::string model_ref;
  std::string provider;
  std::string model;
  bool vision = false;
  std::string boundary;
};

struct DesktopKnowledgeAISourcePreview {
  std::string id;
  std::string title;
  std::string type;
  std::string processing_status;
  std::string text_status;
  knowledge::SourceCoverage coverage;
  std::vector<std::string> input_modes;
  std::vector<std::string> unavailable_reasons;
  std::vector<int64_t> skipped_units;
};

struct DesktopKnowledgeAIOrganizePreview {
  std::string provider;
  std::string model;
  std::string model_ref;
  std::string model_mode;
  std::string session_model_ref;
  bool differs_from_session = false;
  bool vision = false;
  std::string boundary;
  std::string config_fingerprint;
  std::vector<DesktopKnowledgeAIModelOption> model_options;
  std::vector<std::string> source_ids;
  std::vector<DesktopKnowledgeAISourcePreview> sources;
  int64_t source_count = 0;
  int64_t evidence_count = 0;
  int64_t character_count = 0;
  std::string project_id;
  std::string knowledge_set_id;
  std::string scope_label;
  std::string sensitivity;
  std::string preview_manifest_hash;
  knowledge::compile::CompilationInputManifest compilation_manifest;
  std::vector<knowledge::compile::CompilationUnavailableInput> unavailable;
  bool partial = false;
  std::optional<knowledge::CompilationCursor> next_cursor;
};

struct DesktopKnowledgeAIOrganizeResult {
  knowledge::KnowledgeCompilationReceipt receipt;
  std::string input_decision_id;
  std::string output_decision_id;
  std::string provider;
  std::string model;
  std::string model_ref;
  std::string model_mode;
  std::string run_id;
  std::string run_state;
  bool partial = false;
  std::optional<knowledge::CompilationCursor> next_cursor;
};

void to_json(Json& j, const DesktopKnowledgeAIOrganizeRequest& v);
Error FromJson(const Json& j, DesktopKnowledgeAIOrganizeRequest* out);
void to_json(Json& j, const DesktopKnowledgeAIModelOption& v);
void to_json(Json& j, const DesktopKnowledgeAISourcePreview& v);
void to_json(Json& j, const DesktopKnowledgeAIOrganizePreview& v);
void to_json(Json& j, const DesktopKnowledgeAIOrganizeResult& v);

// An organisation whose window was partial, kept by the bridge for its later
// windows: they continue this very manifest, and only for the tab and the request
// (model, scope, sources) that made it.
struct KeptKnowledgeAIContinuation {
  std::string tab_id;
  knowledge::compile::CompilationManifestRequest request;  // as made for the first window, before any page
  knowledge::compile::CompilationInputManifest manifest;
  knowledge::CompilationCursor cursor;  // the one that continues it
};
// How many organisations may wait for their next window at once; past it the one
// whose cursor lapses first goes.
inline constexpr size_t kMaxKeptKnowledgeAIContinuations = 16;

// What tests of the whole App replace; an unset part does what the program does.
struct AIOrganizationSeams {
  // The one deadline of both model calls of an organisation (0: 120 seconds).
  std::chrono::nanoseconds deadline{0};
  // The PDF renderer (unset: the process's self-tested one).
  std::function<std::shared_ptr<KnowledgePDFPageRenderer>()> renderer;
  // The clock of stale runs and of the window's cursor (unset: the system's).
  const Clock* clock = nullptr;
  knowledge::ByteClearObserver clear_observer;
};

inline constexpr std::chrono::seconds kKnowledgeAIDeadline{120};
// A run still open this long after its last move was abandoned by a call that
// failed between two moves: five times the deadline of its model calls.
inline constexpr std::chrono::minutes kStaleKnowledgeRunAge{10};
inline constexpr size_t kMaxKnowledgeAIAnswerBytes = 524288;
inline constexpr int kKnowledgeAIMaxOutputTokens = 3000;

Result<DesktopKnowledgeAIOrganizePreview> KnowledgePreviewAIOrganization(KnowledgeDesktop& bridge,
                                                                        const DesktopKnowledgeAIOrganizeRequest& request);
Result<DesktopKnowledgeAIOrganizeResult> KnowledgeOrganizeTabKnowledgeWithAI(
    KnowledgeDesktop& bridge, const DesktopKnowledgeAIOrganizeRequest& request);

// ---- The steps, for tests.
// The project of the scope ("global", "project", or blank for the tab's default).
Result<std::string> ResolveKnowledgeAIOrganizationScope(std::string_view scope, std::string_view tab_project);
// The token budget of a request: maxTokens, else a quarter of maxChars (at least 1).
int64_t KnowledgeAIOrganizationBudget(int64_t max_tokens, int64_t max_chars);
struct KnowledgeAIPrompts {
  std::string system;
  std::string user;
};
Result<KnowledgeAIPrompts> KnowledgeAIOrganizerPrompts(std::string_view goal, const knowledge::KnowledgeSchema& schema,
                                                       const knowledge::compile::AISynthesisMaterial& material);
KnowledgeAIPrompts KnowledgeAIRepairPrompts(const KnowledgeAIPrompts& prompts, std::string_view code);
// The raw answer of one model call, untrimmed, or why there is none.
Result<std::string> CollectKnowledgeAIResponse(const Context& ctx, provider::Provider& provider,
                                               const KnowledgeAIPrompts& prompts,
                                               const std::vector<std::string>& images);
std::string KnowledgeCompilationOperationID(std::string_view run_id, std::string_view manifest_hash);
// The configured chat models the person may pick, sorted by reference, and the
// tab's own model reference when it names one of them.
std::pair<std::vector<DesktopKnowledgeAIModelOption>, std::string> ConfiguredKnowledgeModelOptions(
    const config::Config& cfg, std::string_view tab_model_ref);

}  // namespace kestrune::desktop
