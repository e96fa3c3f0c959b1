/*
 * Decides which claims must wait for review, renders a page's blocks as Markdown, checks who spoke
 * the evidence, and builds the relations and input lists that are stored with a page. Claim
 * positions link the first two steps: the renderer leaves out each block that names a held-back
 * position. The wording checks run on normalized text, so the phrase tables must be kept in that
 * form. Only the provenance check reads the store, and nothing here writes to it.
 */
#include "knowledge/compile/change_set_pages.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "knowledge/helpers.h"
#include "knowledge/ids.h"

namespace kestrune::knowledge::compile {
namespace {

// Compared with the whole normalized subject, so "user" matches but "user account" does not. An
// entry with capitals or double blanks would never match.
constexpr std::array<std::string_view, 13> kIdentitySubjects = {
    "我", "本人", "用户", "当前用户", "本用户",       "我的账号",  "我的账户",
    "i",  "me",   "my",   "user",     "current user", "my account"};

// Searched for anywhere in the claim's text, so "authorize" also catches "authorized". Some
// Chinese phrases appear with and without a blank because normalizing shortens a run of blanks to
// one but does not remove it.
constexpr std::array<std::string_view, 19> kSensitivePhrases = {
    "用户偏好",      "用户 偏好",  "我的偏好",  "个人偏好",   "用户身份", "用户 身份", "账号权限",
    "账户权限",      "用户 权限",  "允许所有",  "永久允许",   "授权模型", "发送密码",  "user preference",
    "user identity", "permission", "authorize", "credential", "password"};

// Returns views into the text, which must outlive them. There is always at least one line, and a
// closing line break adds an empty one.
std::vector<std::string_view> PageLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

void AddBlockParts(const AIWikiBlock& block, std::vector<std::string>& parts) {
  if (block.kind == "quote") {
    std::string quoted = "> ";
    // Each line break is followed by a new mark, so "a\nb" becomes "> a\n> b" and later lines stay
    // inside the quote.
    for (char c : block.text) quoted += c == '\n' ? std::string("\n> ") : std::string(1, c);
    parts.push_back(std::move(quoted));
  } else if (block.kind == "bullet_list") {
    for (std::string_view line : PageLines(block.text)) {
      // Only one dash in the very first column is dropped: "--twice" gives "- -twice", and "
      // -keep" gives "- -keep".
      if (line.starts_with('-')) line.remove_prefix(1);
      parts.push_back("- " + strings::Trimmed(line));
    }
  } else if (block.kind == "numbered_list") {
    int k = 0;
    // Numbers start at 1 in each block, and a number already in the text stays: "2. two" as the
    // second line becomes "2. 2. two".
    for (std::string_view line : PageLines(block.text))
      parts.push_back(Sprintf("%d. %s", ++k, strings::Trimmed(line)));
  } else {
    parts.push_back(block.text);
  }
}

// The id covers only the two ends and the type, so building the same link again with other
// evidence or at another time gives the same id.
Relation IntrinsicRelation(const std::string& from, std::string_view type, const std::string& to,
                           std::vector<std::string> evidence, const Time& created_at) {
  Relation r;
  const std::array<std::string_view, 3> parts{from, type, to};
  r.id = stableID("relation", parts);
  r.from_id = from;
  r.type = std::string(type);
  r.to_id = to;
  r.evidence_ids = std::move(evidence);
  r.confidence = 1.0;
  r.state = "confirmed";
  r.created_at = created_at;
  return r;
}

}  // namespace

bool highImpactAIWikiClaim(const AIWikiClaimProposal& claim) {
  const std::string subject = normalizeText(claim.subject);
  if (std::ranges::find(kIdentitySubjects, subject) != kIdentitySubjects.end()) return true;
  // Joined with blanks so that a phrase may span two fields: the subject "account user" with the
  // predicate "preference" contains "user preference".
  const std::string text = normalizeText(claim.subject + " " + claim.predicate + " " + claim.value);
  return std::ranges::any_of(kSensitivePhrases,
                             [&](std::string_view phrase) { return text.find(phrase) != std::string::npos; });
}

std::string renderAIWikiBlocks(const std::vector<AIWikiBlock>& blocks, const std::set<int64_t>* held_back) {
  std::vector<std::string> parts;
  for (const AIWikiBlock& block : blocks) {
    // One held-back claim is enough to drop the block with its heading, even if it also states
    // ordinary claims.
    if (held_back != nullptr &&
        std::ranges::any_of(block.claim_indexes, [&](int64_t i) { return held_back->contains(i); }))
      continue;
    if (!block.heading.empty()) parts.push_back("## " + block.heading);
    AddBlockParts(block, parts);
  }
  std::string body;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) body += "\n\n";
    body += parts[i];
  }
  return strings::Trimmed(body);
}

Result<ClaimProvenance> changeSetClaimProvenance(Service& service,
                                                 const std::vector<std::string>& evidence_ids) {
  Store& store = service.store();
  std::vector<std::string> sources, roles;
  bool user = false, assistant = false;
  for (const std::string& id : evidence_ids) {
    EvidenceSpan span;
    TRY(store.Get("evidence_span", id, &span));
    Snapshot snapshot;
    TRY(store.Get("snapshot", span.snapshot_id, &snapshot));
    sources.push_back(snapshot.source_id);
    if (!span.speaker_role.empty() && span.speaker_role != "mixed") roles.push_back(span.speaker_role);
    user = user || span.speaker_role == "user";
    assistant = assistant || span.speaker_role == "assistant";
  }
  // A "mixed" span counts as neither speaker. Next to assistant evidence it does not help, but
  // alone it passes and adds no role.
  if (assistant && !user)
    return Fail(Error::New("assistant-only evidence cannot become durable synthesized knowledge"));
  return ClaimProvenance{uniqueStrings(sources), uniqueStrings(roles)};
}

std::vector<Relation> changeSetIntrinsicRelations(const std::vector<Claim>& claims, const Time& created_at,
                                                  const WikiPage& page, const WikiRevision& revision) {
  std::vector<Relation> relations;
  // A source that no claim cites still gets its relation, with an empty evidence list.
  for (const std::string& source : page.source_ids) {
    std::vector<std::string> evidence;
    for (const Claim& claim : claims) {
      if (std::ranges::find(claim.source_ids, source) != claim.source_ids.end())
        evidence.insert(evidence.end(), claim.evidence_ids.begin(), claim.evidence_ids.end());
    }
    relations.push_back(
        IntrinsicRelation(page.id, "derived_from", source, uniqueStrings(evidence), created_at));
  }
  relations.push_back(
      IntrinsicRelation(page.id, "has_revision", revision.id, revision.evidence_ids, created_at));
  for (const Claim& claim : claims)
    relations.push_back(
        IntrinsicRelation(page.id, "contains_claim", claim.id, claim.evidence_ids, created_at));
  // A page's first revision has no parent and so replaces nothing.
  if (!revision.parent_revision_id.empty())
    relations.push_back(
        IntrinsicRelation(revision.id, "supersedes_revision", revision.parent_revision_id, {}, created_at));
  return relations;
}

DerivationInputs compilationDerivationInputs(const CompilationInputManifest& manifest) {
  std::vector<std::string> snapshots, evidence;
  if (manifest.inputs) {
    for (const CompilationSourceInput& unit : *manifest.inputs) {
      snapshots.push_back(unit.snapshot_id);
      if (unit.evidence_ids)
        evidence.insert(evidence.end(), unit.evidence_ids->begin(), unit.evidence_ids->end());
    }
  }
  return DerivationInputs{uniqueStrings(snapshots), uniqueStrings(evidence)};
}

}  // namespace kestrune::knowledge::compile
