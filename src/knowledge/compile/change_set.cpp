// Parsing and validation of a model's AI wiki change set against the confirmed
// input manifest. The vocabularies and the identifier pattern are built once and
// only read afterwards, so every function here is safe to call from any task.
#include "knowledge/compile/change_set.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {
namespace {

using StringSet = std::set<std::string, std::less<>>;

// Page kinds are matched exactly, including case, so "topic" passes and "Topic" does not. Each
// vocabulary here is a function-local static, built on the first call and handed out by reference
// without a copy.
const StringSet& PageKinds() {
  static const StringSet kinds{"reference", "topic", "entity", "project", "decision", "comparison"};
  return kinds;
}
const StringSet& BlockKinds() {
  static const StringSet kinds{"paragraph", "heading", "bullet_list", "numbered_list", "quote", "table"};
  return kinds;
}
// ValidateRelation looks a type up here after trimming it, so " part_of " is accepted and stored
// as "part_of", while a type outside the set fails the whole change set.
const StringSet& RelationTypes() {
  static const StringSet types{"mentions", "related_to", "part_of", "applies_to", "supersedes"};
  return types;
}
// The whole heading, once put through normalizeText, must equal an entry. A longer heading that
// merely contains one of these words, such as "source code layout", is not caught.
const StringSet& ProvenanceHeadings() {
  static const StringSet headings{"source",    "sources",    "citation", "citations", "evidence",
                                  "reference", "references", "来源",     "來源",      "证据",
                                  "證據",      "参考来源",   "參考來源"};
  return headings;
}

// An internal object id in model text would let the answer point at stored objects
// the user never saw; RE2's \b is the ASCII word boundary this needs.
const RE2& InternalIdentifierPattern() {
  // At least eight characters must follow the hyphen, which lets ordinary compounds through:
  // "run-time" has four and "claim-based" five, so both pass, while "claim-0123abcd" has eight and
  // matches. The closing \b makes a match end on a letter, digit or underscore, so a full stop
  // after an id does not hide it.
  static const RE2 pattern(
      "(?i)\\b(?:source|snapshot|evidence|wiki|revision|claim|entity|relation|derivation|candidate|receipt|"
      "run)-"
      "[a-z0-9][a-z0-9._:-]{7,}\\b");
  return pattern;
}

// Control characters would hide text from the person reading a page, and the
// override and isolates reorder what is shown against what is stored.
bool HiddenCharacter(char32_t r) {
  // Tab and newline are let through before the range test below, which would otherwise catch them.
  // Carriage return is not exempt, so text with CRLF line ends counts as holding a hidden
  // character.
  if (r == U'\t' || r == U'\n') return false;
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  return r == 0x202E || (r >= 0x2066 && r <= 0x2069);
}

void TrimInPlace(std::string& text) {
  text = strings::Trimmed(text);
}

// Sizes are measured in code points, not bytes, so that the page limit treats scripts alike: "证据"
// counts as 2 although it takes 6 bytes in UTF-8.
size_t Characters(std::string_view text) {
  return strings::RuneCount(text);
}

// The sets use std::less<>, so a string_view is looked up without building a temporary string.
bool Contains(const StringSet& set, std::string_view value) {
  return set.find(value) != set.end();
}

// Checks that the action and its target fit together. validateIdentifier returns an Error that
// tests true on failure, so a true result here means a malformed id. The target must already be
// trimmed, which validateAIWikiChangeSet does before the page checks run.
Error ValidateActionTarget(const AIWikiPageChange& page) {
  if (page.action == kAIWikiCreate) {
    if (!page.target_page_id.empty()) return Error::New("create action cannot target an existing page");
    return {};
  }
  if (page.action == kAIWikiUpdate || page.action == kAIWikiUnchanged) {
    if (page.target_page_id.empty() || validateIdentifier(page.target_page_id))
      return Errorf("%s action requires a valid target page", page.action);
    return {};
  }
  // A skipped page may name a target or leave it out, but one that is named must be well formed.
  if (page.action == kAIWikiSkipped) {
    if (!page.target_page_id.empty() && validateIdentifier(page.target_page_id))
      return Error::New("skipped action has an invalid target page");
    return {};
  }
  return Errorf("unsupported page action %q", page.action);
}

// Trims one block, checks it and adds its characters to count.
Error ValidateBlock(AIWikiBlock& block, size_t number, size_t claims, size_t& count) {
  // Trimming comes before the checks, so text made up of blanks counts as empty and the trimmed
  // form is the one that is kept.
  TrimInPlace(block.kind);
  TrimInPlace(block.heading);
  TrimInPlace(block.text);
  // Text is required for each kind, "heading" included, whereas the heading field may stay empty.
  if (!Contains(BlockKinds(), block.kind) || block.text.empty() || unsafeModelText(block.heading) ||
      unsafeModelText(block.text) || forbiddenProvenanceHeading(block.heading))
    return Errorf("block %d has unsafe or unsupported content", number);
  std::unordered_set<int64_t> seen;
  // Indexes are zero-based positions in the claims of the same page: with 3 claims, 0 to 2 are
  // valid, and 3, -1 or a repeated 1 fail. The negative test must come first, because the cast
  // would turn -1 into a huge unsigned number.
  for (int64_t index : block.claim_indexes) {
    if (index < 0 || static_cast<uint64_t>(index) >= claims || !seen.insert(index).second)
      return Errorf("block %d references an invalid claim index", number);
  }
  count += Characters(block.heading) + Characters(block.text);
  return {};
}

// Normalises one claim in place, checks it and adds its characters to the page's running count.
// The number is one-based and used just for messages, and evidence is the set of ids the claim may
// cite.
Error ValidateClaim(AIWikiClaimProposal& claim, size_t number, const StringSet& evidence, size_t& count) {
  TrimInPlace(claim.subject);
  TrimInPlace(claim.predicate);
  TrimInPlace(claim.value);
  // Done before the emptiness test, so a list holding nothing but blank ids is treated as no
  // evidence at all.
  claim.evidence_ids = trimUniqueStrings(claim.evidence_ids);
  if (claim.subject.empty() || claim.predicate.empty() || claim.value.empty() || claim.evidence_ids.empty() ||
      unsafeModelText(claim.subject) || unsafeModelText(claim.predicate) || unsafeModelText(claim.value))
    return Errorf("claim %d is incomplete or unsafe", number);
  // The interval is tested when both ends are present. Equal ends pass, and a claim with one end
  // missing is open on that side.
  if (claim.valid_from && claim.valid_to && claim.valid_to->Before(*claim.valid_from))
    return Errorf("claim %d has an invalid validity interval", number);
  if (Error err = validateManifestEvidenceIDs(claim.evidence_ids, evidence))
    return Errorf("claim %d: %w", number, err);
  // A qualifier needs a key that is not blank, but its value may be empty. Both count towards the
  // page size, so qualifiers cannot carry text past the limit.
  for (const auto& [key, value] : claim.qualifiers) {
    if (strings::Trimmed(key).empty() || unsafeModelText(key) || unsafeModelText(value))
      return Errorf("claim %d has an unsafe qualifier", number);
    count += Characters(key) + Characters(value);
  }
  count += Characters(claim.subject) + Characters(claim.predicate) + Characters(claim.value);
  return {};
}

// Endpoints are titles of pages in the same change set, not page ids. The titles set holds
// normalised titles, so both ends are normalised for the lookup while the relation keeps its
// trimmed spelling.
Error ValidateRelation(AIWikiRelationProposal& relation, size_t number, const StringSet& titles,
                       const StringSet& evidence) {
  TrimInPlace(relation.from_title);
  TrimInPlace(relation.type);
  TrimInPlace(relation.to_title);
  relation.evidence_ids = trimUniqueStrings(relation.evidence_ids);
  // Comparing the normalised forms also rejects a relation from a page to itself when its two
  // titles are merely spelled differently.
  const std::string from = normalizeText(relation.from_title);
  const std::string to = normalizeText(relation.to_title);
  if (relation.from_title.empty() || relation.to_title.empty() || from == to || !Contains(titles, from) ||
      !Contains(titles, to) || !Contains(RelationTypes(), relation.type) || relation.evidence_ids.empty())
    return Errorf("AI Wiki relation %d has invalid endpoints, type, or evidence", number);
  if (Error err = validateManifestEvidenceIDs(relation.evidence_ids, evidence))
    return Errorf("AI Wiki relation %d: %w", number, err);
  return {};
}

}  // namespace

std::vector<std::string> trimUniqueStrings(std::span<const std::string> list) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : list) {
    std::string trimmed = strings::Trimmed(entry);
    // The insert copies the string into seen, which leaves trimmed intact for the move below. For
    // {"b ", "a", "b"} the result is {"b", "a"}.
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    kept.push_back(std::move(trimmed));
  }
  return kept;
}

bool unsafeModelText(std::string_view text) {
  if (text.empty()) return false;
  if (RE2::PartialMatch(text, InternalIdentifierPattern())) return true;
  for (size_t pos = 0; pos < text.size();) {
    const strings::DecodedRune r = strings::DecodeRune(text, pos);
    if (HiddenCharacter(static_cast<char32_t>(r.rune))) return true;
    // Stepping by at least one byte guarantees that the loop ends, even if a decode reports a size
    // of zero.
    pos += std::max<size_t>(r.size, 1);
  }
  return false;
}

bool forbiddenProvenanceHeading(std::string_view heading) {
  return Contains(ProvenanceHeadings(), normalizeText(heading));
}

namespace {

// The evidence of the manifest's input units from sources.
StringSet ManifestUnitEvidence(const CompilationInputManifest& manifest, const StringSet& sources) {
  StringSet evidence;
  if (!manifest.inputs) return evidence;
  for (const CompilationSourceInput& input : *manifest.inputs) {
    // A unit counts only when its source is among the given ones, so narrowing the sources narrows
    // the evidence. Units without an evidence list add nothing.
    if (!Contains(sources, input.source_id) || !input.evidence_ids) continue;
    for (const std::string& id : *input.evidence_ids) {
      std::string trimmed = strings::Trimmed(id);
      if (!trimmed.empty()) evidence.insert(std::move(trimmed));
    }
  }
  return evidence;
}

}  // namespace

CompilationBoundary manifestCompilationBoundary(const CompilationInputManifest& manifest) {
  CompilationBoundary boundary;
  for (const std::string& id : manifest.source_ids) {
    std::string trimmed = strings::Trimmed(id);
    if (!trimmed.empty()) boundary.sources.insert(std::move(trimmed));
  }
  // The sources must be complete before this call, because it filters the input units by them.
  boundary.evidence = ManifestUnitEvidence(manifest, boundary.sources);
  return boundary;
}

// Ids are compared as they stand, and the evidence sets hold trimmed ids, so callers trim their
// lists first.
Error validateManifestEvidenceIDs(std::span<const std::string> ids, const StringSet& evidence) {
  for (const std::string& id : ids) {
    if (!Contains(evidence, id)) return kErrEvidenceOutsideManifest;
  }
  return {};
}

Error validateCompilationCoverage(CompilationCoverage& coverage, const CompilationBoundary& boundary,
                                  const CompilationInputManifest& manifest) {
  coverage.source_ids = trimUniqueStrings(coverage.source_ids);
  coverage.evidence_ids = trimUniqueStrings(coverage.evidence_ids);
  // A model is sent one window of the manifest at a time, so its coverage names the
  // sources and evidence of that window: part of the manifest, never beyond it, and
  // evidence only of the sources it covers. That it is exactly the window sent is
  // for the output authorisation, which holds the "send" decision.
  const StringSet sources(coverage.source_ids.begin(), coverage.source_ids.end());
  // The evidence is worked out again from the covered sources instead of being taken from the
  // boundary. If the manifest has sources A and B and the coverage names just A, an evidence id of
  // B fails here although the boundary contains it.
  const StringSet evidence = ManifestUnitEvidence(manifest, sources);
  auto inside = [](const std::vector<std::string>& list, const StringSet& set) {
    return std::ranges::all_of(list, [&](const std::string& id) { return Contains(set, id); });
  };
  if (sources.empty() || !inside(coverage.source_ids, boundary.sources) ||
      !inside(coverage.evidence_ids, evidence))
    return Error::New("AI Wiki coverage does not match the confirmed manifest");
  const int64_t inputs = manifest.inputs ? static_cast<int64_t>(manifest.inputs->size()) : 0;
  // Each unit must be accounted for: with 5 total and 3 processed, failed_units must hold exactly
  // 2 entries.
  const int64_t failed = static_cast<int64_t>(coverage.failed_units.size());
  // processed is at most total and failed is bounded by the answer's size, so the sum
  // cannot overflow once the first two tests hold. The units are the window's: at
  // least one, and no more than the manifest holds.
  if (coverage.total_units < 1 || coverage.total_units > inputs || coverage.processed_units < 0 ||
      coverage.processed_units > coverage.total_units ||
      coverage.total_units - coverage.processed_units != failed)
    return Error::New("AI Wiki coverage has invalid unit totals");
  // Failed units are zero-based within the window, so with 5 total units they run from 0 to 4.
  // Requiring them to be distinct stops a repeated unit from making the totals add up.
  std::unordered_set<int64_t> seen;
  for (int64_t unit : coverage.failed_units) {
    if (unit < 0 || unit >= coverage.total_units || !seen.insert(unit).second)
      return Error::New("AI Wiki coverage has invalid failed units");
  }
  return {};
}

Error validateAIWikiPageChange(AIWikiPageChange& page, const StringSet& evidence) {
  if (page.title.empty() || !Contains(PageKinds(), page.page_kind) || unsafeModelText(page.title) ||
      unsafeModelText(page.summary))
    return Error::New("page requires a safe title, summary, and supported kind");
  TRY(ValidateActionTarget(page));
  if (page.blocks.size() > kMaxAIWikiBlocks || page.claims.size() > kMaxAIWikiClaims)
    return Error::New("page exceeds block or claim limit");
  const bool writes = page.action == kAIWikiCreate || page.action == kAIWikiUpdate;
  // The summary and blocks are required just for pages that will be written, so an empty summary
  // is accepted on an unchanged or skipped page.
  if (writes && (page.summary.empty() || page.blocks.empty()))
    return Error::New("created or updated page requires summary and blocks");
  // An unchanged or skipped page may still carry blocks, but with no claims on the page any claim
  // index in them is out of range and fails in ValidateBlock.
  if (!writes && !page.claims.empty()) return Error::New("unchanged or skipped page cannot introduce claims");
  size_t count = Characters(page.title) + Characters(page.summary) + Characters(page.change_summary);
  for (size_t i = 0; i < page.blocks.size(); ++i)
    TRY(ValidateBlock(page.blocks[i], i + 1, page.claims.size(), count));
  for (size_t i = 0; i < page.claims.size(); ++i) TRY(ValidateClaim(page.claims[i], i + 1, evidence, count));
  // The count is complete only after the blocks and claims have been walked. A page of exactly
  // 60000 characters passes.
  if (count > kMaxAIWikiPageCharacters) return Error::New("page exceeds readable content limit");
  return {};
}

// The order matters: the boundary is needed to check the coverage, the coverage fixes which
// evidence may be cited, and the page titles must be gathered before relations can refer to them.
// Since the set is normalised along the way, a failure can leave it partly changed.
Error validateAIWikiChangeSet(AIWikiChangeSet& set, const CompilationInputManifest& manifest) {
  if (set.pages.empty() || set.pages.size() > kMaxAIWikiPages || set.relations.size() > kMaxAIWikiRelations)
    return Error::New("AI Wiki change set has invalid page or relation count");
  const CompilationBoundary boundary = manifestCompilationBoundary(manifest);
  if (boundary.sources.empty() || !manifest.inputs || manifest.inputs->empty())
    return Error::New("AI Wiki change set requires a non-empty confirmed input manifest");
  TRY(validateCompilationCoverage(set.coverage, boundary, manifest));
  // Claims and relations may cite only what the model says it read.
  const StringSet covered(set.coverage.evidence_ids.begin(), set.coverage.evidence_ids.end());
  StringSet titles;
  for (size_t i = 0; i < set.pages.size(); ++i) {
    AIWikiPageChange& page = set.pages[i];
    TrimInPlace(page.target_page_id);
    TrimInPlace(page.title);
    TrimInPlace(page.summary);
    TrimInPlace(page.change_summary);
    page.tags = trimUniqueStrings(page.tags);
    page.project_ids = trimUniqueStrings(page.project_ids);
    if (Error err = validateAIWikiPageChange(page, covered)) return Errorf("AI Wiki page %d: %w", i + 1, err);
    // Titles must be unique in normalised form because relations name pages by title, and two
    // pages with the same one would make an endpoint ambiguous.
    if (!titles.insert(normalizeText(page.title)).second)
      return Error::New("AI Wiki change set contains duplicate normalized page title");
  }
  for (size_t i = 0; i < set.relations.size(); ++i)
    TRY(ValidateRelation(set.relations[i], i + 1, titles, covered));
  return {};
}

Result<AIWikiChangeSet> ParseAIWikiChangeSet(std::string_view raw, const CompilationInputManifest& manifest) {
  // The size is tested in bytes before decoding, so an oversized answer is refused without being
  // parsed.
  if (raw.empty() || raw.size() > kMaxAIWikiAnswerBytes)
    return Fail(Error::New("AI Wiki change set has invalid size"));
  AIWikiChangeSet set;
  size_t consumed = 0;
  if (Error err = decodeAIWikiChangeSetStrict(raw, &set, &consumed))
    return Fail(Errorf("decode AI Wiki change set: %w", err));
  // Only JSON white space may follow; a second value is read on its own, so a stray
  // fence reads as bad trailing data and a second object as one object too many.
  json::Tokenizer trailing(raw.substr(consumed));
  if (trailing.PeekByte() != -1) {
    if (Error err = trailing.SkipValue(json::kMaxTokenizerDepth))
      return Fail(Errorf("decode trailing AI Wiki data: %w", err));
    return Fail(Error::New("AI Wiki change set contains trailing JSON"));
  }
  // Validation also trims the fields and removes duplicates from the lists, so the returned set
  // can differ from the raw answer.
  TRY(validateAIWikiChangeSet(set, manifest));
  return set;
}

// Classifies by searching the lower-cased message, so rewording an error can change its code.
// Evidence words are tested first: "page exceeds block or claim limit" gives the limit code, while
// "AI Wiki relation 3 has invalid endpoints, type, or evidence" gives the boundary code.
std::string AIWikiChangeSetValidationCode(const Error& err) {
  const std::string words = strings::ToLower(err.Text());
  auto has = [&](std::string_view word) { return words.find(word) != std::string::npos; };
  if (has("evidence") || has("manifest") || has("coverage")) return "evidence_boundary_invalid";
  if (has("limit") || has("count") || has("size")) return "structured_output_limit";
  return "structured_output_invalid";
}

}  // namespace kestrune::knowledge::compile
