// The field tables of the change set records and their strict reader: keys matched
// exactly, a key outside the table or given twice refused at every level (but the
// free keys of "qualifiers"), integers only when whole and within 64 bits. Refusing
// a repeated key keeps every later re-parse and hash from depending on which copy a
// reader would keep.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <type_traits>

#include "base/format.h"
#include "base/json_table.h"
#include "base/json_text.h"
#include "base/json_tokens.h"
#include "base/timeutil.h"
#include "knowledge/compile/change_set.h"

namespace kestrune::knowledge::compile {

// The order of a table is the order in which the keys are written, and the strict reader further
// down walks the same tables, so a field added here is both encoded and accepted. An empty kEmpty
// field leaves its key out, while an empty kNull list still shows as null: the golden test expects
// a skipped page with no "tags" key but with "blocks":null and "claims":null.
constexpr auto kAIWikiBlockFields =
    json::Fields(json::Field{"kind", &AIWikiBlock::kind},
                 json::Field{"heading", &AIWikiBlock::heading, json::Omit::kEmpty},
                 json::Field{"text", &AIWikiBlock::text},
                 json::Field{"claimIndexes", &AIWikiBlock::claim_indexes, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(AIWikiBlock, kAIWikiBlockFields, "AIWikiBlock")

constexpr auto kAIWikiPageChangeFields = json::Fields(
    json::Field{"action", &AIWikiPageChange::action},
    json::Field{"targetPageId", &AIWikiPageChange::target_page_id, json::Omit::kEmpty},
    json::Field{"pageKind", &AIWikiPageChange::page_kind}, json::Field{"title", &AIWikiPageChange::title},
    json::Field{"summary", &AIWikiPageChange::summary},
    json::Field{"tags", &AIWikiPageChange::tags, json::Omit::kEmpty},
    json::Field{"projectIds", &AIWikiPageChange::project_ids, json::Omit::kEmpty},
    json::Field{"blocks", &AIWikiPageChange::blocks, json::Omit::kNull},
    json::Field{"claims", &AIWikiPageChange::claims, json::Omit::kNull},
    json::Field{"changeSummary", &AIWikiPageChange::change_summary, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(AIWikiPageChange, kAIWikiPageChangeFields, "AIWikiPageChange")

constexpr auto kAIWikiRelationFields =
    json::Fields(json::Field{"fromTitle", &AIWikiRelationProposal::from_title},
                 json::Field{"type", &AIWikiRelationProposal::type},
                 json::Field{"toTitle", &AIWikiRelationProposal::to_title},
                 json::Field{"evidenceIds", &AIWikiRelationProposal::evidence_ids, json::Omit::kNull});
KESTRUNE_JSON_RECORD(AIWikiRelationProposal, kAIWikiRelationFields, "AIWikiRelationProposal")

constexpr auto kCompilationCoverageFields =
    json::Fields(json::Field{"sourceIds", &CompilationCoverage::source_ids, json::Omit::kNull},
                 json::Field{"evidenceIds", &CompilationCoverage::evidence_ids, json::Omit::kNull},
                 json::Field{"processedUnits", &CompilationCoverage::processed_units},
                 json::Field{"totalUnits", &CompilationCoverage::total_units},
                 json::Field{"failedUnits", &CompilationCoverage::failed_units, json::Omit::kNull});
KESTRUNE_JSON_RECORD(CompilationCoverage, kCompilationCoverageFields, "CompilationCoverage")

constexpr auto kAIWikiChangeSetFields =
    json::Fields(json::Field{"pages", &AIWikiChangeSet::pages, json::Omit::kNull},
                 json::Field{"relations", &AIWikiChangeSet::relations, json::Omit::kNull},
                 json::Field{"coverage", &AIWikiChangeSet::coverage});
KESTRUNE_JSON_RECORD(AIWikiChangeSet, kAIWikiChangeSetFields, "AIWikiChangeSet")

Result<std::string> EncodeAIWikiChangeSet(const AIWikiChangeSet& set) {
  return Marshal(Json(set));
}

namespace {

// The claim keys as the claim record writes them; the round-trip tests hold the two
// tables together.
constexpr auto kStrictClaimFields =
    json::Fields(json::Field{"subject", &AIWikiClaimProposal::subject},
                 json::Field{"predicate", &AIWikiClaimProposal::predicate},
                 json::Field{"value", &AIWikiClaimProposal::value},
                 json::Field{"qualifiers", &AIWikiClaimProposal::qualifiers},
                 json::Field{"evidenceIds", &AIWikiClaimProposal::evidence_ids},
                 json::Field{"validFrom", &AIWikiClaimProposal::valid_from},
                 json::Field{"validTo", &AIWikiClaimProposal::valid_to});

// These overloads pick a table by pointer type alone and never read the pointer. They must stand
// above StrictMember, because argument-dependent lookup does not search an unnamed namespace and a
// later overload would not be found. A record type without one fails to compile.
const auto& StrictFieldsOf(const AIWikiBlock*) {
  return kAIWikiBlockFields;
}
const auto& StrictFieldsOf(const AIWikiPageChange*) {
  return kAIWikiPageChangeFields;
}
const auto& StrictFieldsOf(const AIWikiClaimProposal*) {
  return kStrictClaimFields;
}
const auto& StrictFieldsOf(const AIWikiRelationProposal*) {
  return kAIWikiRelationFields;
}
const auto& StrictFieldsOf(const CompilationCoverage*) {
  return kCompilationCoverageFields;
}
const auto& StrictFieldsOf(const AIWikiChangeSet*) {
  return kAIWikiChangeSetFields;
}

// StrictObject and StrictMember call each other, one level deeper for each nested record, so one
// of them has to be declared first.
template <class T>
Error StrictMember(json::Tokenizer& tok, const json::Token& t, std::string_view key, T* out);

// Expects the opening brace to be consumed already and reads through the closing one. A key that
// is absent is no error and leaves its member as it was; a failure part way leaves out partly
// filled, which is why the caller passes a fresh local.
template <class R, class... F>
Error StrictObject(json::Tokenizer& tok, R* out, const std::tuple<F...>& table) {
  static constexpr size_t kN = sizeof...(F);
  // Keeps the order of the table, so the index found here also selects the field in the fold
  // below: "summary" in the page table is 4 in both.
  const std::array<std::string_view, kN> keys =
      std::apply([](const auto&... field) { return std::array<std::string_view, kN>{field.key...}; }, table);
  std::array<bool, kN> seen{};
  while (tok.More()) {
    const json::Token k = TRY(tok.Next());
    const size_t at = static_cast<size_t>(std::find(keys.begin(), keys.end(), k.text) - keys.begin());
    // Has to come before the seen test, since kN is one past the end of that array.
    if (at == kN) return Errorf("json: unknown field %q", std::string(k.text));
    if (seen[at]) return Errorf("json: repeated field %q", std::string(k.text));
    seen[at] = true;
    const json::Token v = TRY(tok.Next());
    Error err;
    size_t i = 0;
    // The members differ in type, so no run-time index can reach them. The fold counts i upward
    // instead: for at = 2 it passes 0 and 1, decodes field 2, and the false after the comma stops
    // it. The result travels in err because the fold yields just a bool.
    std::apply(
        [&](const auto&... field) {
          (void)((i++ == at ? (err = StrictMember(tok, v, field.key, &(out->*field.member)), false) : true) &&
                 ...);
        },
        table);
    TRY(std::move(err));
  }
  TRY(tok.Next());  // the closing brace
  return {};
}

// Takes a value whose first token t has been read and consumes the rest of it. Lists, maps and
// records are built in a local and moved out at the end, so a failure inside one leaves *out
// untouched.
template <class T>
Error StrictMember(json::Tokenizer& tok, const json::Token& t, std::string_view key, T* out) {
  namespace td = json::text_detail;
  // Null is accepted for every type, at every level, and means the default: an empty string, 0, no
  // list, an empty record. Inside a list it still adds an element, so [null] for evidence ids
  // gives one empty string.
  if (t.kind == json::TokenKind::kNull) {
    *out = T{};
    return {};
  }
  if constexpr (td::IsOpt<T>::value) {
    // Null was handled above, so the optional is set from here on: [] gives an empty list that is
    // present, null gives none.
    typename T::value_type v{};
    TRY(StrictMember(tok, t, key, &v));
    *out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t.kind != json::TokenKind::kString) return td::Mismatch(t, key, "string", json::ValueKind::kText);
    out->assign(t.text);
    return {};
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return td::ReadInt64(t, key, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    return td::ReadTime(t, key, out);
  } else if constexpr (td::IsVec<T>::value) {
    if (t.kind != json::TokenKind::kBeginArray) return td::Mismatch(t, key, "array", json::ValueKind::kList);
    T items;
    while (tok.More()) {
      const json::Token e = TRY(tok.Next());
      typename T::value_type v{};
      // Elements are read under the key of the list, so an error names the field and not a
      // position.
      TRY(StrictMember(tok, e, key, &v));
      items.push_back(std::move(v));
    }
    TRY(tok.Next());
    *out = std::move(items);
    return {};
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (t.kind != json::TokenKind::kBeginObject)
      return td::Mismatch(t, key, "object", json::ValueKind::kObject);
    T items;
    while (tok.More()) {
      std::string name(TRY(tok.Next()).text);
      // The names are free, so there is no table to check against and the entries read so far
      // serve instead. The comparison is exact: "id" and "ID" may stand together, "id" twice may
      // not.
      if (items.contains(name)) return Errorf("json: repeated field %q", name);
      const json::Token v = TRY(tok.Next());
      std::string value;
      TRY(StrictMember(tok, v, name, &value));
      items.emplace(std::move(name), std::move(value));
    }
    TRY(tok.Next());
    *out = std::move(items);
    return {};
  } else {
    if (t.kind != json::TokenKind::kBeginObject)
      return td::Mismatch(t, key, "object", json::ValueKind::kObject);
    T v{};
    // Whatever type is left counts as a record, and the type of out selects its table.
    TRY(StrictObject(tok, &v, StrictFieldsOf(out)));
    *out = std::move(v);
    return {};
  }
}

}  // namespace

// Reads one value from the start of text and sets consumed to the position after it; what follows
// is left for the caller to judge. On failure neither output is written. A bare null passes as an
// empty change set, so the rules on content have to be applied afterwards.
Error decodeAIWikiChangeSetStrict(std::string_view text, AIWikiChangeSet* out, size_t* consumed) {
  json::Tokenizer tok(text);
  AIWikiChangeSet set;
  const json::Token first = TRY(tok.Next());
  TRY(StrictMember(tok, first, "AIWikiChangeSet", &set));
  *consumed = tok.Offset();
  *out = std::move(set);
  return {};
}

}  // namespace kestrune::knowledge::compile
