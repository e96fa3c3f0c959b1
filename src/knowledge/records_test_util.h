// One codec per object type, for tests and fuzz targets that drive every record
// through the same steps: the record's payload read and written again, its Json tree
// by either decoder, and its empty instance.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "knowledge/records.h"

namespace kestrune::knowledge::testing {

struct RecordCodec {
  std::string_view type;
  // DecodePayload then EncodePayload.
  Result<std::string> (*round_trip)(std::string_view payload);
  // The payload of the record's empty instance.
  Result<std::string> (*empty)();
  // The Json tree of the record DecodePayload reads from payload.
  Result<Json> (*text_tree)(std::string_view payload);
  // The Json tree of the record that FromJson reads from ParseJson(payload).
  Result<Json> (*parsed_tree)(std::string_view payload);
  // Reads payload into a fresh record, by DecodePayload and by FromJson over
  // ParseJson, and drops it.
  Error (*decode)(std::string_view payload);
  Error (*decode_parsed)(std::string_view payload);
  // The id DecodePayload reads from payload.
  Result<std::string> (*id_of)(std::string_view payload);
};

template <class T>
constexpr RecordCodec CodecOf(std::string_view type) {
  return RecordCodec{
      type,
      [](std::string_view payload) -> Result<std::string> {
        T v;
        TRY(DecodePayload(payload, &v));
        return EncodePayload(v);
      },
      []() -> Result<std::string> { return EncodePayload(T{}); },
      [](std::string_view payload) -> Result<Json> {
        T v;
        TRY(DecodePayload(payload, &v));
        return Json(v);
      },
      [](std::string_view payload) -> Result<Json> {
        const Json parsed = TRY(ParseJson(payload));
        T v;
        TRY(FromJson(parsed, &v));
        return Json(v);
      },
      [](std::string_view payload) -> Error {
        T v;
        return DecodePayload(payload, &v);
      },
      [](std::string_view payload) -> Error {
        const Json parsed = TRY(ParseJson(payload));
        T v;
        return FromJson(parsed, &v);
      },
      [](std::string_view payload) -> Result<std::string> {
        T v;
        TRY(DecodePayload(payload, &v));
        return v.id;
      },
  };
}

// In the order of the type table.
inline constexpr std::array<RecordCodec, 26> kRecordCodecs = {
    CodecOf<Source>("source"),
    CodecOf<Snapshot>("snapshot"),
    CodecOf<KnowledgeItem>("knowledge_item"),
    CodecOf<WikiPage>("wiki_page"),
    CodecOf<WikiRevision>("wiki_revision"),
    CodecOf<KnowledgeSchema>("knowledge_schema"),
    CodecOf<WikiLintReport>("wiki_lint_report"),
    CodecOf<KnowledgeEvent>("knowledge_event"),
    CodecOf<ClaimConflict>("claim_conflict"),
    CodecOf<Claim>("claim"),
    CodecOf<Entity>("entity"),
    CodecOf<EvidenceSpan>("evidence_span"),
    CodecOf<DerivationRun>("derivation_run"),
    CodecOf<Relation>("relation"),
    CodecOf<KnowledgeSet>("knowledge_set"),
    CodecOf<Candidate>("candidate"),
    CodecOf<ContextReceipt>("context_receipt"),
    CodecOf<PolicyGrant>("policy_grant"),
    CodecOf<PolicyDecision>("policy_decision"),
    CodecOf<DeletionJob>("deletion_job"),
    CodecOf<MigrationJournal>("migration_journal"),
    CodecOf<AIRawAudit>("ai_raw_audit"),
    CodecOf<AliasRule>("alias_rule"),
    CodecOf<KnowledgeCompilationRun>("compilation_run"),
    CodecOf<KnowledgeCompilationReceipt>("compilation_receipt"),
    CodecOf<CompilationRollback>("compilation_rollback"),
};

}  // namespace kestrune::knowledge::testing
