// The AI wiki change set: the one JSON object a model must answer with when it
// organises knowledge (pages to create, update, keep or skip, with readable blocks
// and evidence-backed claims, relations between them, and an account of the input it
// read). A model's answer is untrusted text, so it is decoded strictly (exact keys,
// none unknown or repeated, one value) and checked against the confirmed input
// manifest: its coverage names part of the manifest (the window the model was sent),
// its claims and relations cite only evidence of that coverage, it carries no internal
// identifiers or hidden control characters, and it stays within fixed limits.
//
//   AIWikiChangeSet set = TRY(compile::ParseAIWikiChangeSet(answer, manifest));
//
// Parsing writes nothing and keeps no state; any task may call it without a lock.
// A normalised change set re-encodes (EncodeAIWikiChangeSet) to text that parses to
// itself, which is how later steps bind what they authorise to what they apply.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "knowledge/compile/manifest_records.h"
#include "knowledge/compile/synthesis_request.h"

namespace kestrune::knowledge::compile {

inline constexpr size_t kMaxAIWikiAnswerBytes = 524288;
inline constexpr size_t kMaxAIWikiPages = 32;
inline constexpr size_t kMaxAIWikiRelations = 256;
inline constexpr size_t kMaxAIWikiBlocks = 64;
inline constexpr size_t kMaxAIWikiClaims = 64;
inline constexpr size_t kMaxAIWikiPageCharacters = 60000;

inline constexpr std::string_view kAIWikiCreate = "create";
inline constexpr std::string_view kAIWikiUpdate = "update";
inline constexpr std::string_view kAIWikiUnchanged = "unchanged";
inline constexpr std::string_view kAIWikiSkipped = "skipped";

struct AIWikiBlock {
  std::string kind;
  std::string heading;
  std::string text;
  std::vector<int64_t> claim_indexes;

  bool operator==(const AIWikiBlock&) const = default;
};

struct AIWikiPageChange {
  std::string action;
  std::string target_page_id;
  std::string page_kind;
  std::string title;
  std::string summary;
  std::vector<std::string> tags;
  std::vector<std::string> project_ids;
  std::vector<AIWikiBlock> blocks;
  std::vector<AIWikiClaimProposal> claims;
  std::string change_summary;

  bool operator==(const AIWikiPageChange&) const = default;
};

struct AIWikiRelationProposal {
  std::string from_title;
  std::string type;
  std::string to_title;
  std::vector<std::string> evidence_ids;

  bool operator==(const AIWikiRelationProposal&) const = default;
};

struct CompilationCoverage {
  std::vector<std::string> source_ids;
  std::vector<std::string> evidence_ids;
  int64_t processed_units = 0;
  int64_t total_units = 0;
  std::vector<int64_t> failed_units;

  bool operator==(const CompilationCoverage&) const = default;
};

struct AIWikiChangeSet {
  std::vector<AIWikiPageChange> pages;
  std::vector<AIWikiRelationProposal> relations;
  CompilationCoverage coverage;

  bool operator==(const AIWikiChangeSet&) const = default;
};

void to_json(Json& j, const AIWikiBlock& v);
Error FromJson(const Json& j, AIWikiBlock* out);
void to_json(Json& j, const AIWikiPageChange& v);
Error FromJson(const Json& j, AIWikiPageChange* out);
void to_json(Json& j, const AIWikiRelationProposal& v);
Error FromJson(const Json& j, AIWikiRelationProposal* out);
void to_json(Json& j, const CompilationCoverage& v);
Error FromJson(const Json& j, CompilationCoverage* out);
void to_json(Json& j, const AIWikiChangeSet& v);
Error FromJson(const Json& j, AIWikiChangeSet* out);

// The record encoding that hashes and re-parses use: keys in table order, qualifier
// keys ascending, empty always-written lists as null, times in their own offset.
Result<std::string> EncodeAIWikiChangeSet(const AIWikiChangeSet& set);

// Decodes exactly one change set value from text, strictly; the rest of the text is
// it did not read starts at *consumed, for the trailing-data check. Errors are the decoder's own
// words, unwrapped.
Error decodeAIWikiChangeSetStrict(std::string_view text, AIWikiChangeSet* out, size_t* consumed);

// Decodes and validates a model's answer against the confirmed manifest; the
// normalised change set, or an empty one and an error saying what is wrong.
Result<AIWikiChangeSet> ParseAIWikiChangeSet(std::string_view raw, const CompilationInputManifest& manifest);

// The sources and evidence a change set may speak of: the manifest's sources, and
// the evidence of its input units from those sources.
struct CompilationBoundary {
  std::set<std::string, std::less<>> sources;
  std::set<std::string, std::less<>> evidence;
};
CompilationBoundary manifestCompilationBoundary(const CompilationInputManifest& manifest);

inline const Error kErrEvidenceOutsideManifest = Error::New("evidence is outside the confirmed manifest");
// kErrEvidenceOutsideManifest at the first id not in evidence; an empty list passes.
Error validateManifestEvidenceIDs(std::span<const std::string> ids,
                                  const std::set<std::string, std::less<>>& evidence);

// The whole-set checks, normalising set in place.
Error validateAIWikiChangeSet(AIWikiChangeSet& set, const CompilationInputManifest& manifest);
// One page's checks; its own texts are already trimmed; blocks and claims are
// normalised in place.
Error validateAIWikiPageChange(AIWikiPageChange& page, const std::set<std::string, std::less<>>& evidence);
// The coverage's lists normalised in place, then checked to lie inside boundary: at
// least one of its sources, evidence only of the units of the sources it names, and
// between one unit and as many as the manifest holds. Whether it is exactly the
// window sent is the output authorisation's test, against the "send" decision.
Error validateCompilationCoverage(CompilationCoverage& coverage, const CompilationBoundary& boundary,
                                  const CompilationInputManifest& manifest);

// Text that names an internal object id or holds a hidden control or directional
// character; the empty text is safe.
bool unsafeModelText(std::string_view text);
// A heading that only says where the text came from ("Sources", "证据", ...).
bool forbiddenProvenanceHeading(std::string_view heading);

// Trimmed entries, blanks dropped, each at its first occurrence; always a list.
std::vector<std::string> trimUniqueStrings(std::span<const std::string> list);

// The validation code a parse error's words give, for the record of a failed
// attempt: "evidence_boundary_invalid", "structured_output_limit" or
// "structured_output_invalid".
std::string AIWikiChangeSetValidationCode(const Error& err);

}  // namespace kestrune::knowledge::compile
