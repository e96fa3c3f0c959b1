/*
 * Checks the payload rules by encoding typed records to JSON and comparing the exact text of the
 * error that validateObjectPayload returns. Most tests hand ExpectRules one valid fixture and a
 * table of small mutations, each with the message it must cause or an empty string when the change
 * is allowed. ExpectRules first proves that the fixture passes, then applies each mutation to a
 * copy of its own, so cases share no state and their order does not matter. Syntax, type and id
 * errors are tested with raw payload strings instead, since a typed record cannot produce them
 * all.
 */
#include "knowledge/validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/strings.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge {
namespace {

using namespace knowledge::testing;

// Takes a record through the same path as a stored object: encode, then validate the text. A
// mutation is therefore judged by what is left of it after encoding and decoding, not by the value
// in memory. T needs an id member and an EncodePayload overload or instance.
template <class T>
Error ValidationCheck(std::string_view type, const T& v) {
  Result<std::string> payload = EncodePayload(v);
  // A record that cannot be encoded returns the encoder's error, so the comparison in ExpectRules
  // fails and shows that text instead of a rule's message.
  if (!payload) return payload.error();
  // The payload's id is trimmed before it is compared but the object id is not, so the object id
  // is trimmed here to make the two agree.
  return validateObjectPayload(type, strings::TrimSpace(v.id), *payload);
}

// One row of a rule table: a change to a valid record and the outcome it must have. The message is
// given without the "type/id: " prefix, which ExpectRules adds.
template <class T>
struct RuleCase {
  // Both views point at text owned elsewhere. That text, a literal or a string such as run_msg,
  // must live until ExpectRules returns.
  std::string_view name;
  std::function<void(T&)> mutate;
  std::string_view want;  // the rule's message, "" when the mutation is allowed
};

// Runs a table against one fixture. Because the fixture is valid at the start, an error in a case
// comes from its mutation alone. A mutation that breaks two rules shows which rule is checked
// first.
template <class T>
void ExpectRules(std::string_view type, const T& valid, const std::vector<RuleCase<T>>& cases) {
  // If the fixture itself fails, the cases would prove nothing, so the helper stops here. A fatal
  // assertion leaves this function only; the calling test goes on to its next table.
  ASSERT_TRUE(ValidationCheck(type, valid).ok()) << type << ": " << ValidationCheck(type, valid).Text();
  for (const RuleCase<T>& c : cases) {
    // A fresh copy for each case keeps one mutation from leaking into the next.
    T v = valid;
    c.mutate(v);
    // For type "claim", id "claim-1" and a message "m" this gives "claim/claim-1: m". An empty
    // message stays empty, without a prefix, because a successful check has empty text. The id is
    // read after the mutation, so a case that changed it would still get the right prefix.
    const std::string want =
        c.want.empty() ? std::string() : std::string(type) + "/" + std::string(strings::TrimSpace(v.id)) + ": " + std::string(c.want);
    // The whole text is compared, so a change of wording, colon or order in a message breaks the
    // case.
    EXPECT_EQ(ValidationCheck(type, v).Text(), want) << type << ": " << c.name;
  }
}

// Covers each fixture with its type name, including types whose rule tables are short. A new
// object type needs a line here as well as a fixture.
TEST(ValidateObjectPayload, EveryFixturePasses) {
  EXPECT_TRUE(ValidationCheck("source", ValidSource()).ok());
  EXPECT_TRUE(ValidationCheck("snapshot", ValidSnapshot()).ok());
  EXPECT_TRUE(ValidationCheck("evidence_span", ValidEvidenceSpan()).ok());
  EXPECT_TRUE(ValidationCheck("knowledge_item", ValidKnowledgeItem()).ok());
  EXPECT_TRUE(ValidationCheck("wiki_page", ValidWikiPage()).ok());
  EXPECT_TRUE(ValidationCheck("wiki_revision", ValidWikiRevision()).ok());
  EXPECT_TRUE(ValidationCheck("claim", ValidClaim()).ok());
  EXPECT_TRUE(ValidationCheck("entity", ValidEntity()).ok());
  EXPECT_TRUE(ValidationCheck("relation", ValidRelation()).ok());
  EXPECT_TRUE(ValidationCheck("derivation_run", ValidDerivationRun()).ok());
  EXPECT_TRUE(ValidationCheck("claim_conflict", ValidClaimConflict()).ok());
  EXPECT_TRUE(ValidationCheck("alias_rule", ValidAliasRule()).ok());
  EXPECT_TRUE(ValidationCheck("knowledge_schema", ValidKnowledgeSchema()).ok());
  EXPECT_TRUE(ValidationCheck("knowledge_event", ValidKnowledgeEvent()).ok());
  EXPECT_TRUE(ValidationCheck("wiki_lint_report", ValidWikiLintReport()).ok());
  EXPECT_TRUE(ValidationCheck("knowledge_set", ValidKnowledgeSet()).ok());
  EXPECT_TRUE(ValidationCheck("candidate", ValidCandidate()).ok());
  EXPECT_TRUE(ValidationCheck("context_receipt", ValidContextReceipt()).ok());
  EXPECT_TRUE(ValidationCheck("policy_grant", ValidPolicyGrant()).ok());
  EXPECT_TRUE(ValidationCheck("policy_decision", ValidPolicyDecision()).ok());
  EXPECT_TRUE(ValidationCheck("deletion_job", ValidDeletionJob()).ok());
  EXPECT_TRUE(ValidationCheck("migration_journal", ValidMigrationJournal()).ok());
  EXPECT_TRUE(ValidationCheck("ai_raw_audit", ValidAIRawAudit()).ok());
  EXPECT_TRUE(ValidationCheck("compilation_run", ValidCompilationRun()).ok());
  EXPECT_TRUE(ValidationCheck("compilation_receipt", ValidCompilationReceipt()).ok());
  EXPECT_TRUE(ValidationCheck("compilation_rollback", ValidCompilationRollback()).ok());
}

// Fixes the order of the checks before the rules of a type. "nothing/x" holds both bad JSON and an
// unknown type and must report the JSON. Text after the value, a leading byte order mark and a
// trailing NUL each make the payload invalid JSON. The payload null decodes to an empty record, so
// it fails at the id, whereas [] fails in the decoder. Type names are matched with their case, so
// "Claim" is unsupported.
TEST(ValidateObjectPayload, SyntaxTypeAndIdentity) {
  // The cases build their payloads from this valid text, which keeps the id or the syntax as the
  // single thing that is wrong.
  const std::string snap = *EncodePayload(ValidSnapshot());
  struct Case {
    std::string_view type, id;
    // Owned rather than a view, because several payloads are joined together as temporaries and
    // one contains a NUL byte that has to be counted in the length.
    std::string payload;
    std::string_view want;
  } cases[] = {
      {"claim", "claim-1", "{", "claim/claim-1 has invalid JSON"},
      {"nothing", "x", "[1,]", "nothing/x has invalid JSON"},
      {"snapshot", "s", snap + " x", "snapshot/s has invalid JSON"},
      {"snapshot", "s", "\xEF\xBB\xBF" + snap, "snapshot/s has invalid JSON"},
      {"snapshot", "s", snap + std::string(1, '\0'), "snapshot/s has invalid JSON"},
      {"Claim", "claim-1", "{}", R"(Claim/claim-1: unsupported object type "Claim")"},
      {"snapshot", "snapshot-1", "null", R"(snapshot/snapshot-1: payload id "" does not match object id "snapshot-1")"},
      {"snapshot", "snapshot-1", "[]",
       R"(snapshot/snapshot-1: json: cannot unmarshal array into field "Snapshot" of type object)"},
      {"snapshot", "snapshot-1", R"({"id":"snapshot-1","version":"1"})",
       R"(snapshot/snapshot-1: json: cannot unmarshal string into field "version" of type int64)"},
      {"snapshot", "snapshot-2", snap, R"(snapshot/snapshot-2: payload id "snapshot-1" does not match object id "snapshot-2")"},
      // The payload's id is trimmed, the id it is stored under is not.
      {"snapshot", " snapshot-1", snap, R"(snapshot/ snapshot-1: payload id "snapshot-1" does not match object id " snapshot-1")"},
      {"snapshot", "snapshot-1", strings::Replace(snap, "\"snapshot-1\"", "\" snapshot-1 \"", 1), ""},
      // Repeated keys: the last wins, "ID" matches "id".
      {"snapshot", "snapshot-9", strings::Replace(snap, "{", R"({"ID":"x",)", 1) + "", 
       R"(snapshot/snapshot-9: payload id "snapshot-1" does not match object id "snapshot-9")"},
      {"snapshot", "snapshot-9", snap.substr(0, snap.size() - 1) + R"(,"ID":"snapshot-9"})", ""},
  };
  // The last two cases differ in where "ID" stands. Placed in front, its "x" is overwritten by the
  // later "snapshot-1", which does not match "snapshot-9". Placed at the end, after substr has cut
  // off the closing brace, "snapshot-9" overwrites the earlier id and the payload passes.
  for (const Case& c : cases) EXPECT_EQ(validateObjectPayload(c.type, c.id, c.payload).Text(), c.want) << c.payload;
}

TEST(ValidateObjectPayload, SourceRules) {
  // The message names the first bad operation in the list: "read" passes, "Send" is reported and
  // "x" is not reached. The asset size is one byte over 64 MiB, 67108865. Swapping the times puts
  // the creation a day after the update. In the last case both the title and the text status are
  // wrong, and the title rule answers because it runs first.
  ExpectRules<Source>("source", ValidSource(), {
      {"type", [](Source& v) { v.type = "PDF"; }, "source requires a supported type, title, and lineageId"},
      {"blank title", [](Source& v) { v.title = " "; }, "source requires a supported type, title, and lineageId"},
      {"conversation", [](Source& v) { v.type = "conversation"; }, "conversation and message sources require exact sessionPath identity"},
      {"conversation with session", [](Source& v) { v.type = "message"; v.session_path = "/s.jsonl"; }, ""},
      {"times", [](Source& v) { v.updated_at = Time(); }, "source timestamps are invalid"},
      {"order", [](Source& v) { std::swap(v.created_at, v.updated_at); }, "source timestamps are invalid"},
      {"operation", [](Source& v) { v.authorized_ops = {"read", "Send", "x"}; }, R"(source has unsupported authorized operation "Send")"},
      {"processing", [](Source& v) { v.processing_status = "done"; }, "source has unsupported processing status"},
      {"text", [](Source& v) { v.text_status = "none"; }, "source has unsupported text status"},
      {"coverage", [](Source& v) { v.coverage.units_compiled = 4; }, "source has invalid processing coverage"},
      {"failed unit", [](Source& v) { v.coverage.failed_units = {3}; }, "source has invalid failed unit"},
      {"asset", [](Source& v) { v.managed_asset->byte_size = 64 * 1024 * 1024 + 1; }, "managed source asset metadata is invalid"},
      {"asset digest upper case", [](Source& v) { v.managed_asset->content_digest = std::string(64, 'A'); }, ""},
      {"asset prefix", [](Source& v) { v.managed_asset->id = "file-1"; }, "managed source asset metadata is invalid"},
      {"superseded repeat", [](Source& v) { v.superseded_managed_asset_ids = {"asset-0", "asset-0"}; }, "source has invalid superseded managed asset metadata"},
      {"superseded current", [](Source& v) { v.superseded_managed_asset_ids = {"asset-1"}; }, "source has invalid superseded managed asset metadata"},
      {"two rules: the first in order", [](Source& v) { v.title = ""; v.text_status = "x"; }, "source requires a supported type, title, and lineageId"},
  });
}

TEST(ValidateObjectPayload, SnapshotAndEvidenceRules) {
  // Two hash failures are kept apart. A digest of 63 characters fails the shape check. An
  // upper-case digest has 64 hex digits and passes that check, but fails the comparison with the
  // computed lower-case digest.
  ExpectRules<Snapshot>("snapshot", ValidSnapshot(), {
      {"version", [](Snapshot& v) { v.version = 0; }, "snapshot requires sourceId, content hash, version, and observedAt"},
      {"hash length", [](Snapshot& v) { v.content_hash.pop_back(); }, "snapshot requires sourceId, content hash, version, and observedAt"},
      {"upper case digest", [](Snapshot& v) { v.content_hash = strings::ToUpper(v.content_hash); }, "snapshot content hash does not match content"},
      {"other content", [](Snapshot& v) { v.content += "!"; }, "snapshot content hash does not match content"},
  });
  // A line_end of 0 is accepted even with line_start 5, while 3 is below the start and is refused.
  // For aggregate evidence the role must be exactly "mixed": " Mixed" fails although trimming and
  // lower-casing would make it equal. Without the aggregate flag "mixed" is refused altogether.
  ExpectRules<EvidenceSpan>("evidence_span", ValidEvidenceSpan(), {
      {"empty range", [](EvidenceSpan& v) { v.end = v.start; }, "evidence requires snapshotId, a valid span hash, and a non-empty range"},
      {"negative start", [](EvidenceSpan& v) { v.start = -1; }, "evidence requires snapshotId, a valid span hash, and a non-empty range"},
      {"line end 0", [](EvidenceSpan& v) { v.line_start = 5; v.line_end = 0; }, ""},
      {"line end below", [](EvidenceSpan& v) { v.line_start = 5; v.line_end = 3; }, "evidence line range is invalid"},
      {"role", [](EvidenceSpan& v) { v.speaker_role = "bot"; }, R"(evidence has unsupported speaker role "bot")"},
      {"mixed without aggregate", [](EvidenceSpan& v) { v.speaker_role = "mixed"; }, R"(evidence has unsupported speaker role "mixed")"},
      {"aggregate Mixed", [](EvidenceSpan& v) { v.aggregate = true; v.speaker_role = " Mixed"; }, "aggregate evidence requires mixed speaker role"},
      {"aggregate mixed", [](EvidenceSpan& v) { v.aggregate = true; v.speaker_role = "mixed"; }, ""},
      {"aggregate without role", [](EvidenceSpan& v) { v.aggregate = true; v.speaker_role = ""; }, "aggregate evidence requires mixed speaker role"},
  });
}

TEST(ValidateObjectPayload, ItemPageRevisionClaimRules) {
  // The saved reference case works because the fixture's capture mode is "user_saved"; kind and
  // assertion state complete the forbidden combination. The superseded rule is tested both ways: a
  // superseded item needs a successor, and a current item may not have one.
  ExpectRules<KnowledgeItem>("knowledge_item", ValidKnowledgeItem(), {
      {"kind", [](KnowledgeItem& v) { v.kind = "Fact"; }, "knowledge item requires kind, captureMode, title, and body"},
      {"state", [](KnowledgeItem& v) { v.lifecycle_state = "Active"; }, "knowledge item has an unsupported state"},
      {"saved reference", [](KnowledgeItem& v) { v.kind = "reference"; v.assertion_state = "user_confirmed"; }, "a user-saved reference must not imply the assistant content was confirmed as fact"},
      {"no evidence", [](KnowledgeItem& v) { v.evidence_ids.clear(); }, "active non-user-authored knowledge requires evidence"},
      {"user authored without evidence", [](KnowledgeItem& v) { v.evidence_ids.clear(); v.assertion_state = "user_authored"; }, ""},
      {"superseded", [](KnowledgeItem& v) { v.validity_state = "superseded"; }, "superseded knowledge requires supersededBy"},
      {"superseded by when current", [](KnowledgeItem& v) { v.superseded_by = "knowledge-2"; }, "supersededBy is only valid for superseded knowledge"},
      {"validity bounds", [](KnowledgeItem& v) { std::swap(v.valid_from, v.valid_to); }, "validTo precedes validFrom"},
      {"times", [](KnowledgeItem& v) { v.created_at = Time(); }, "knowledge item timestamps are invalid"},
  });
  // The slug with a NUL is built with a length of 3, since a plain C string would end after the a
  // and give the valid slug "a". The state message has a colon after "wiki page", which the one
  // for knowledge items lacks.
  ExpectRules<WikiPage>("wiki_page", ValidWikiPage(), {
      {"revision", [](WikiPage& v) { v.current_revision_id = " "; }, "wiki page requires slug, title, body, and currentRevisionId"},
      {"slash", [](WikiPage& v) { v.slug = "a/b"; }, "wiki page slug is invalid"},
      {"nul", [](WikiPage& v) { v.slug = std::string("a\0b", 3); }, "wiki page slug is invalid"},
      {"spaces", [](WikiPage& v) { v.slug = " a"; }, "wiki page slug is invalid"},
      {"state", [](WikiPage& v) { v.support_state = "x"; }, "wiki page: has an unsupported state"},
      {"kind", [](WikiPage& v) { v.page_kind = "Topic"; }, R"(wiki page has unsupported page kind "Topic")"},
      {"mode", [](WikiPage& v) { v.management_mode = "manual"; }, R"(wiki page has unsupported management mode "manual")"},
      {"source", [](WikiPage& v) { v.source_ids.clear(); }, "active non-user-authored wiki page requires a source"},
      {"times", [](WikiPage& v) { v.updated_at = Time(); }, "wiki page timestamps are invalid"},
  });
  // The parent rule is tied to the revision number: revision 1 with a parent and revision 2
  // without one both fail.
  ExpectRules<WikiRevision>("wiki_revision", ValidWikiRevision(), {
      {"editor", [](WikiRevision& v) { v.editor = ""; }, "wiki revision requires pageId, revision number, title, body, editor, and timestamp"},
      {"first with parent", [](WikiRevision& v) { v.parent_revision_id = "revision-0"; }, "first wiki revision cannot have a parent"},
      {"second without parent", [](WikiRevision& v) { v.revision = 2; }, "subsequent wiki revision requires a parent"},
  });
  // Unlike knowledge items, an active claim needs evidence even when it is user-authored, so that
  // case must fail here. In the role case "user" passes and "mixed", the second entry, is the one
  // reported.
  ExpectRules<Claim>("claim", ValidClaim(), {
      {"value", [](Claim& v) { v.value = ""; }, "claim requires pageId, subject, predicate, and value"},
      {"state", [](Claim& v) { v.conflict_state = "Clear"; }, "claim: has an unsupported state"},
      {"evidence", [](Claim& v) { v.evidence_ids.clear(); v.assertion_state = "user_authored"; }, "active claim requires immutable evidence, including user edits"},
      {"superseded", [](Claim& v) { v.validity_state = "superseded"; }, "superseded claim requires supersededBy"},
      {"superseded by", [](Claim& v) { v.superseded_by = "claim-2"; }, "supersededBy is only valid for superseded claims"},
      {"bounds", [](Claim& v) { v.valid_from = kFixtureT2; v.valid_to = kFixtureT1; }, "claim validTo precedes validFrom"},
      {"times", [](Claim& v) { v.updated_at = Time(); }, "claim timestamps are invalid"},
      {"mixed role", [](Claim& v) { v.speaker_roles = {"user", "mixed"}; }, R"(claim has unsupported speaker role "mixed")"},
  });
}

TEST(ValidateObjectPayload, OtherContentRules) {
  ExpectRules<Entity>("entity", ValidEntity(), {
      {"kind", [](Entity& v) { v.kind = ""; }, "entity requires canonicalName, kind, and valid timestamps"},
  });
  // The three confidence, state and timestamp conditions share one message, so the first two are
  // told apart only by the case name printed on failure.
  ExpectRules<Relation>("relation", ValidRelation(), {
      {"same ends", [](Relation& v) { v.to_id = v.from_id; }, "relation requires distinct endpoints and a type"},
      {"confidence", [](Relation& v) { v.confidence = 1.5; }, "relation confidence, state, or timestamp is invalid"},
      {"state", [](Relation& v) { v.state = "maybe"; }, "relation confidence, state, or timestamp is invalid"},
  });
  // The external case sets a provider and leaves the model empty, which shows that one of the two
  // is not enough.
  ExpectRules<DerivationRun>("derivation_run", ValidDerivationRun(), {
      {"outputs", [](DerivationRun& v) { v.output_ids = std::vector<std::string>{}; }, "derivation requires inputs, processor identity, outputs, output hash, and replay level"},
      {"external", [](DerivationRun& v) { v.replay_level = "non_reproducible_external"; v.provider = "p"; }, "external derivation requires provider and model"},
      {"times", [](DerivationRun& v) { std::swap(v.started_at, v.finished_at); }, "derivation timestamps are invalid"},
  });
  // A resolution text alone does not complete a resolved conflict; the last case adds resolved_at
  // and passes.
  ExpectRules<ClaimConflict>("claim_conflict", ValidClaimConflict(), {
      {"one claim twice", [](ClaimConflict& v) { v.claim_ids = std::vector<std::string>{"claim-1", " claim-1 "}; }, "claim conflict requires two claims, evidence, reason, state, and valid timestamps"},
      {"clear", [](ClaimConflict& v) { v.state = "clear"; }, "claim conflict requires two claims, evidence, reason, state, and valid timestamps"},
      {"resolved", [](ClaimConflict& v) { v.state = "resolved"; v.resolution = "kept one"; }, "resolved claim conflict requires resolution and timestamp"},
      {"resolved whole", [](ClaimConflict& v) { v.state = "resolved"; v.resolution = "kept one"; v.resolved_at = kFixtureT2; }, ""},
  });
  // A missing list, not just an empty one, has to be caught, so the optional is cleared here.
  ExpectRules<AliasRule>("alias_rule", ValidAliasRule(), {
      {"aliases", [](AliasRule& v) { v.aliases = std::nullopt; }, "alias rule requires canonical term, aliases, author, and timestamps"},
  });
  // Appending the vector's own first element is well defined, even when the vector has to grow,
  // and gives two rules for the kind "topic". "draft" is refused because a schema has two accepted
  // lifecycle states, active and archived.
  ExpectRules<KnowledgeSchema>("knowledge_schema", ValidKnowledgeSchema(), {
      {"hash", [](KnowledgeSchema& v) { v.prompt_template_hash = "x"; }, "knowledge schema requires versioned editorial, evidence, conflict, review, and lint rules"},
      {"draft", [](KnowledgeSchema& v) { v.lifecycle_state = "draft"; }, "knowledge schema must be active or archived"},
      {"duplicate kind", [](KnowledgeSchema& v) { v.page_rules->push_back(v.page_rules->front()); }, "knowledge schema contains an invalid or duplicate page rule"},
      {"lint severity", [](KnowledgeSchema& v) { v.lint_rules->front().severity = "fatal"; }, "knowledge schema contains an invalid lint rule"},
      {"times", [](KnowledgeSchema& v) { v.updated_at = Time(); }, "knowledge schema timestamps are invalid"},
  });
  ExpectRules<KnowledgeEvent>("knowledge_event", ValidKnowledgeEvent(), {
      {"kind", [](KnowledgeEvent& v) { v.kind = "edited"; }, "knowledge event requires kind, summary, and timestamp"},
  });
  // The two scores sit just outside the range, one step beyond 100 and one below 0.
  ExpectRules<WikiLintReport>("wiki_lint_report", ValidWikiLintReport(), {
      {"101", [](WikiLintReport& v) { v.health_score = 101; }, "wiki lint report has invalid schema, score, status, counts, or timestamp"},
      {"-1", [](WikiLintReport& v) { v.health_score = -1; }, "wiki lint report has invalid schema, score, status, counts, or timestamp"},
      {"finding", [](WikiLintReport& v) { v.findings[0].severity = "note"; }, "wiki lint report contains an invalid finding"},
  });
}

TEST(ValidateObjectPayload, GovernanceRules) {
  // A set must have something to find: a blank query fails with nothing pinned, while an empty
  // query passes once a page is pinned. The fixture's materialized object makes sequence 0
  // invalid.
  ExpectRules<KnowledgeSet>("knowledge_set", ValidKnowledgeSet(), {
      {"nothing to find", [](KnowledgeSet& v) { v.query = " "; }, "knowledge set requires a name and query, pinned knowledge, or source"},
      {"pins alone", [](KnowledgeSet& v) { v.query = ""; v.pinned_page_ids = {"wiki-1"}; }, ""},
      {"materialised at 0", [](KnowledgeSet& v) { v.last_evaluated_sequence = 0; }, "materialized knowledge set requires an evaluated sequence"},
      {"stale", [](KnowledgeSet& v) { v.evaluation_state = "stale"; }, "knowledge set evaluation state is invalid"},
      {"coverage", [](KnowledgeSet& v) { v.evaluation_coverage = -0.5; }, "knowledge set evaluation coverage is invalid"},
      {"times", [](KnowledgeSet& v) { v.created_at = Time(); }, "knowledge set timestamps are invalid"},
  });
  // "candidate" is a known type and gets a message of its own, whereas "Claim" fails as an unknown
  // type because of its capital letter. Setting resolved_at without a resolution breaks the last
  // rule.
  ExpectRules<Candidate>("candidate", ValidCandidate(), {
      {"empty proposal", [](Candidate& v) { v.proposed_object.bytes.clear(); }, "candidate proposal, risk, reason, or timestamp is invalid"},
      {"unknown type", [](Candidate& v) { v.proposed_type = "Claim"; }, "candidate proposal, risk, reason, or timestamp is invalid"},
      {"candidate", [](Candidate& v) { v.proposed_type = "candidate"; }, "candidate cannot propose another candidate"},
      {"workflow", [](Candidate& v) { v.workflow = "manual"; }, R"(candidate has unsupported workflow "manual")"},
      {"resolved", [](Candidate& v) { v.resolved_at = kFixtureT2; }, "resolved candidate requires a resolution"},
  });
  ExpectRules<ContextReceipt>("context_receipt", ValidContextReceipt(), {
      {"sequence", [](ContextReceipt& v) { v.commit_sequence = 0; }, "context receipt requires query, commit sequence, entries, and timestamp"},
      {"entry hash", [](ContextReceipt& v) { v.entries->front().content_hash = "abc"; }, "context receipt contains an invalid entry"},
      {"entry stage", [](ContextReceipt& v) { v.entries->front().stage = "Sent"; }, "context receipt contains an invalid entry"},
  });
  // The grant is given on 1 March 2026, so an expiry on 1 February comes too early. An expiry at
  // the very moment of the grant passes, which marks the limit of the rule.
  ExpectRules<PolicyGrant>("policy_grant", ValidPolicyGrant(), {
      {"epoch", [](PolicyGrant& v) { v.epoch = 0; }, "policy grant requires operations, grantor, timestamp, and epoch"},
      {"operation", [](PolicyGrant& v) { v.operations = std::vector<std::string>{"send", "write"}; }, R"(policy grant contains unsupported operation "write")"},
      {"expiry", [](PolicyGrant& v) { v.expires_at = Time::Date(2026, 2, 1, 0, 0, 0, 0); }, "policy grant expires before it was granted"},
      {"expiry at grant", [](PolicyGrant& v) { v.expires_at = v.granted_at; }, ""},
  });
  // Grants are needed for an allow decision only, so the same empty list passes once allowed is
  // false. The manifest rule applies to the fixture because its operation is "send".
  ExpectRules<PolicyDecision>("policy_decision", ValidPolicyDecision(), {
      {"reason", [](PolicyDecision& v) { v.reason = ""; }, "policy decision requires operation, reason, epoch, and timestamp"},
      {"grants", [](PolicyDecision& v) { v.grant_ids.clear(); }, "allow decision requires at least one grant"},
      {"deny without grants", [](PolicyDecision& v) { v.grant_ids.clear(); v.allowed = false; }, ""},
      {"send manifest", [](PolicyDecision& v) { v.manifest_hash = ""; }, "allow send decision requires manifest hash, provider, and model"},
  });
  // The phases "verified" and "failed" each demand a further field that the fixture leaves unset,
  // so changing the phase alone is enough to break them.
  ExpectRules<DeletionJob>("deletion_job", ValidDeletionJob(), {
      {"barrier", [](DeletionJob& v) { v.barrier_sequence = 0; }, "deletion job scope, barrier, phase, or timestamps are invalid"},
      {"verified", [](DeletionJob& v) { v.phase = "verified"; }, "verified deletion requires verification evidence"},
      {"failed", [](DeletionJob& v) { v.phase = "failed"; }, "failed deletion requires an error"},
      {"assets", [](DeletionJob& v) { v.managed_asset_ids = {"asset-9", "asset-9"}; }, "deletion job has invalid managed source asset scope"},
  });
  ExpectRules<MigrationJournal>("migration_journal", ValidMigrationJournal(), {
      {"phase", [](MigrationJournal& v) { v.phase = "done"; }, "migration journal requires legacy reference/hash, operation, phase, and timestamp"},
      {"complete", [](MigrationJournal& v) { v.phase = "complete"; }, "completed migration must be verified"},
  });
  // The run id and the attempt must agree. With a run, 0 and 3 are refused and 2 is accepted;
  // without a run, 1 and -1 are refused and the fixture's unset attempt passes.
  ExpectRules<AIRawAudit>("ai_raw_audit", ValidAIRawAudit(), {
      {"algorithm", [](AIRawAudit& v) { v.algorithm = "aes-256-gcm"; }, "AI raw audit requires policy identity, encrypted payload, hash, algorithm, and timestamp"},
      {"run with attempt 3", [](AIRawAudit& v) { v.run_id = "compilation-1"; v.attempt = 3; }, "AI raw audit has invalid compilation run attempt identity"},
      {"run with attempt 0", [](AIRawAudit& v) { v.run_id = "compilation-1"; }, "AI raw audit has invalid compilation run attempt identity"},
      {"attempt without run", [](AIRawAudit& v) { v.attempt = 1; }, "AI raw audit has invalid compilation run attempt identity"},
      {"negative attempt", [](AIRawAudit& v) { v.attempt = -1; }, "AI raw audit has invalid compilation run attempt identity"},
      {"run with attempt 2", [](AIRawAudit& v) { v.run_id = "compilation-1"; v.attempt = 2; }, ""},
  });
  ExpectRules<KnowledgeCompilationReceipt>("compilation_receipt", ValidCompilationReceipt(), {
      {"units", [](KnowledgeCompilationReceipt& v) { v.failed_units.clear(); }, "compilation receipt has invalid identity, status, coverage, model, counts, or commit"},
  });
  // The rollback operation id and rolled_back_at must be set together: the id alone fails, both
  // pass. The first object is the one marked as created, so giving it a previous payload
  // contradicts the mark. Adding it a second time breaks the rule against repeated objects.
  ExpectRules<CompilationRollback>("compilation_rollback", ValidCompilationRollback(), {
      {"lifecycle", [](CompilationRollback& v) { v.rollback_operation_id = "op-2"; }, "compilation rollback has invalid identity, objects, or lifecycle"},
      {"undone", [](CompilationRollback& v) { v.rollback_operation_id = "op-2"; v.rolled_back_at = kFixtureT2; }, ""},
      {"twice", [](CompilationRollback& v) { v.objects->push_back(v.objects->front()); }, "compilation rollback contains an invalid object observation"},
      {"created with previous", [](CompilationRollback& v) { v.objects->front().previous.bytes = "{}"; }, "compilation rollback contains an invalid object observation"},
      {"receipt", [](CompilationRollback& v) { v.objects->front().type = "compilation_receipt"; }, "compilation rollback contains an invalid object observation"},
  });
}

TEST(ValidateObjectPayload, CompilationRunRules) {
  // Kept as a named string because the table holds views of it, which must stay valid until
  // ExpectRules has finished.
  const std::string run_msg = "knowledge compilation run requires exact manifest, model, sources, and timestamps";
  // The fixture is a committed run, so moving to another state means clearing what belongs to the
  // end. "running" passes after the cursor, finished_at and knowledge_changed are cleared; with
  // finished_at left in place it fails. In the early finish case the run is updated on 2 March at
  // 10:00 but finished on 1 March at 22:00, after its creation yet before its update. Moving the
  // cursor's expiry by one second breaks the hash, while the same instant at an offset of 3600
  // seconds does not.
  ExpectRules<KnowledgeCompilationRun>("compilation_run", ValidCompilationRun(), {
      {"window", [](KnowledgeCompilationRun& v) { v.input_end = v.input_start; }, run_msg},
      {"total", [](KnowledgeCompilationRun& v) { v.input_total = 0; }, run_msg},
      {"inputs", [](KnowledgeCompilationRun& v) { v.inputs.push_back(v.inputs[0]); }, "knowledge compilation run inputs do not match its exact window"},
      {"input source", [](KnowledgeCompilationRun& v) { v.inputs[0].source_id = "source-2"; }, "knowledge compilation run contains invalid exact input metadata"},
      {"input unit", [](KnowledgeCompilationRun& v) { v.inputs[0].unit_index = 2; }, "knowledge compilation run contains invalid exact input metadata"},
      {"text evidence", [](KnowledgeCompilationRun& v) { v.inputs[0].evidence_ids = std::nullopt; }, "knowledge compilation text input requires exact evidence"},
      {"image", [](KnowledgeCompilationRun& v) { v.inputs[0].mode = "image"; }, "knowledge compilation image input requires an exact asset"},
      {"image with asset", [](KnowledgeCompilationRun& v) { v.inputs[0].mode = "image"; v.inputs[0].asset_id = "asset-1"; }, ""},
      {"pdf page", [](KnowledgeCompilationRun& v) { v.inputs[0].mode = "rendered_pdf_page"; v.inputs[0].asset_id = "asset-1"; }, "knowledge compilation PDF input requires an exact asset page"},
      {"mode", [](KnowledgeCompilationRun& v) { v.inputs[0].mode = "audio"; }, "knowledge compilation run input mode is invalid"},
      {"running with end", [](KnowledgeCompilationRun& v) { v.state = "running"; v.cursor.reset(); }, "non-terminal knowledge compilation run has terminal state"},
      {"running", [](KnowledgeCompilationRun& v) { v.state = "running"; v.cursor.reset(); v.finished_at.reset(); v.knowledge_changed = false; }, ""},
      {"failed", [](KnowledgeCompilationRun& v) { v.state = "failed"; v.knowledge_changed = false; }, "failed knowledge compilation run requires a safe error code"},
      {"cancelled", [](KnowledgeCompilationRun& v) { v.state = "cancelled"; }, "cancelled knowledge compilation run has invalid result"},
      {"committed without cursor", [](KnowledgeCompilationRun& v) { v.cursor.reset(); }, "committed knowledge compilation run has invalid result"},
      {"state", [](KnowledgeCompilationRun& v) { v.state = "done"; }, "knowledge compilation run state is invalid"},
      {"finished early", [](KnowledgeCompilationRun& v) { v.updated_at = kFixtureT2; v.finished_at = kFixtureT1.Add(std::chrono::hours(12)); }, "knowledge compilation run finished before its last update"},
      {"expiry changed after hashing", [](KnowledgeCompilationRun& v) { v.cursor->expires_at = v.cursor->expires_at.Add(std::chrono::seconds(1)); }, "knowledge compilation run cursor is invalid"},
      {"expiry in another zone", [](KnowledgeCompilationRun& v) { v.cursor->expires_at = v.cursor->expires_at.In(3600); }, ""},
      {"next index", [](KnowledgeCompilationRun& v) {
         // The window ends at 1, so a cursor that points to 2 would skip an input.
         v.cursor->next_input_index = 2;
         // Hashing again after the change keeps the hash correct, so the refusal comes from the
         // index and not from a stale hash.
         v.cursor->cursor_hash = compilationCursorHash(*v.cursor);
       }, "knowledge compilation run cursor is invalid"},
      {"upper-case cursor hash", [](KnowledgeCompilationRun& v) { v.cursor->cursor_hash = strings::ToUpper(v.cursor->cursor_hash); }, "knowledge compilation run cursor is invalid"},
  });
}

// Shows both parts of the role test: spaces and case are ignored, and "mixed" depends on the flag.
// An empty role is refused even with the flag set, so a caller that accepts a missing role has to
// test for that before the call.
TEST(ValidKnowledgeSpeakerRole, TrimmedAndLowerCased) {
  EXPECT_TRUE(validKnowledgeSpeakerRole(" Assistant ", false));
  EXPECT_FALSE(validKnowledgeSpeakerRole("mixed", false));
  EXPECT_TRUE(validKnowledgeSpeakerRole("MIXED", true));
  EXPECT_FALSE(validKnowledgeSpeakerRole("", true));
}

}  // namespace
}  // namespace kestrune::knowledge
