/*
 * Converts the research records to JSON and back, and formats validation errors as text. One
 * constexpr table per record pairs each JSON key with a struct member, and the same table serves
 * to_json and FromJson, so the two directions can't drift apart. Decoding a single record goes
 * through DecodeResearchRecord, which adds the rule for null; a list of tried directions is
 * decoded item by item on top of that. The validation types are only encoded here.
 */
#include "autoresearch/records.h"

#include "base/format.h"
#include "base/json_table.h"

namespace kestrune::autoresearch {
namespace {

// Go's Unmarshal of null into a struct leaves it alone; anything else must be an object.
template <class R, class Table>
Error DecodeResearchRecord(const Json& j, R* out, const Table& table, std::string_view what) {
  // Success with *out untouched: a fresh object keeps its defaults, but a reused one would keep
  // its old values.
  if (j.is_null()) return {};
  return json::Decode(j, out, table, what);
}

// A list that was never filled is written as null (Omit::kNever on an optional).
constexpr auto kAllowedOperationsFields = json::Fields(json::Field{"write", &AllowedOperations::write},
                                                       json::Field{"network", &AllowedOperations::network},
                                                       json::Field{"publish", &AllowedOperations::publish});

// The quoted keys are the stored format. A member can be renamed freely, but changing a key stops
// records written earlier from matching it.
constexpr auto kSuccessCriterionFields = json::Fields(
    json::Field{"id", &SuccessCriterion::id}, json::Field{"description", &SuccessCriterion::description},
    json::Field{"required", &SuccessCriterion::required},
    json::Field{"evidence_ids", &SuccessCriterion::evidence_ids});

constexpr auto kTaskDefinitionFields = json::Fields(
    json::Field{"task_id", &TaskDefinition::task_id}, json::Field{"goal", &TaskDefinition::goal},
    json::Field{"scope", &TaskDefinition::scope}, json::Field{"non_goals", &TaskDefinition::non_goals},
    json::Field{"allowed_operations", &TaskDefinition::allowed_operations},
    json::Field{"success_criteria", &TaskDefinition::success_criteria});

constexpr auto kProgressFields = json::Fields(
    json::Field{"status", &Progress::status}, json::Field{"iteration", &Progress::iteration},
    json::Field{"current_direction", &Progress::current_direction},
    json::Field{"stale_count", &Progress::stale_count}, json::Field{"pivot_count", &Progress::pivot_count},
    json::Field{"blocked_reason", &Progress::blocked_reason}, json::Field{"updated_at", &Progress::updated_at});

constexpr auto kDirectionTriedFields = json::Fields(
    json::Field{"fingerprint", &DirectionTried::fingerprint}, json::Field{"summary", &DirectionTried::summary},
    json::Field{"first_seen_iteration", &DirectionTried::first_seen_iteration},
    json::Field{"last_seen_iteration", &DirectionTried::last_seen_iteration},
    json::Field{"count", &DirectionTried::count});

// Only command and paths are left out when empty; the other keys are written even for an empty
// value.
constexpr auto kFindingFields = json::Fields(
    json::Field{"id", &Finding::id}, json::Field{"kind", &Finding::kind}, json::Field{"summary", &Finding::summary},
    json::Field{"source", &Finding::source}, json::Field{"command", &Finding::command, json::Omit::kEmpty},
    json::Field{"paths", &Finding::paths, json::Omit::kEmpty}, json::Field{"accepted", &Finding::accepted},
    json::Field{"created_at", &Finding::created_at});

// A heartbeat with an empty message, such as {"starting_turn", 0, "", time}, is written with
// status, iteration and created_at only. The zero iteration stays, as its field has no omit rule.
constexpr auto kHeartbeatFields =
    json::Fields(json::Field{"status", &Heartbeat::status}, json::Field{"iteration", &Heartbeat::iteration},
                 json::Field{"message", &Heartbeat::message, json::Omit::kEmpty},
                 json::Field{"created_at", &Heartbeat::created_at});

constexpr auto kValidationErrorFields =
    json::Fields(json::Field{"file", &ValidationError::file}, json::Field{"field", &ValidationError::field},
                 json::Field{"error", &ValidationError::error});

constexpr auto kValidationReportFields = json::Fields(json::Field{"valid", &ValidationReport::valid},
                                                      json::Field{"errors", &ValidationReport::errors});

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the record types and keep this signature.
void to_json(Json& j, const AllowedOperations& v) { json::Encode(j, v, kAllowedOperationsFields); }
void to_json(Json& j, const SuccessCriterion& v) { json::Encode(j, v, kSuccessCriterionFields); }
void to_json(Json& j, const TaskDefinition& v) { json::Encode(j, v, kTaskDefinitionFields); }
void to_json(Json& j, const Progress& v) { json::Encode(j, v, kProgressFields); }
void to_json(Json& j, const DirectionTried& v) { json::Encode(j, v, kDirectionTriedFields); }
void to_json(Json& j, const Finding& v) { json::Encode(j, v, kFindingFields); }
void to_json(Json& j, const Heartbeat& v) { json::Encode(j, v, kHeartbeatFields); }
void to_json(Json& j, const ValidationError& v) { json::Encode(j, v, kValidationErrorFields); }
void to_json(Json& j, const ValidationReport& v) { json::Encode(j, v, kValidationReportFields); }

// The returned Error is false on success, here and in the overloads below.
Error FromJson(const Json& j, AllowedOperations* out) {
  return DecodeResearchRecord(j, out, kAllowedOperationsFields, "allowed_operations");
}

Error FromJson(const Json& j, SuccessCriterion* out) {
  return DecodeResearchRecord(j, out, kSuccessCriterionFields, "success_criteria");
}

Error FromJson(const Json& j, TaskDefinition* out) { return DecodeResearchRecord(j, out, kTaskDefinitionFields, "task_spec"); }

Error FromJson(const Json& j, Progress* out) { return DecodeResearchRecord(j, out, kProgressFields, "progress"); }

Error FromJson(const Json& j, DirectionTried* out) {
  return DecodeResearchRecord(j, out, kDirectionTriedFields, "directions_tried");
}

// Appends to *out without clearing it, so callers should pass an empty vector. It stops at the
// first bad item and leaves the earlier ones in place: if the third of four fails, two have been
// added.
Error FromJson(const Json& j, std::vector<DirectionTried>* out) {
  if (j.is_null()) return {};
  // Must precede the loop, because iterating a JSON object visits its values and iterating a
  // scalar yields the scalar itself, so a wrong type would be read as items.
  TRY(ExpectType(j, Json::value_t::array, "directions_tried"));
  for (const Json& item : j) {
    // A new object for each item matters because a null item leaves it untouched: [null] adds one
    // default record instead of repeating data from the item before.
    DirectionTried d;
    TRY(FromJson(item, &d));
    out->push_back(std::move(d));
  }
  return {};
}

Error FromJson(const Json& j, Finding* out) { return DecodeResearchRecord(j, out, kFindingFields, "finding"); }

Error FromJson(const Json& j, Heartbeat* out) { return DecodeResearchRecord(j, out, kHeartbeatFields, "heartbeat"); }

// Gives the form Go prints for a slice of structs: no errors give "[]", and two give "[{a b c} {d
// e f}]". Values aren't quoted or escaped, so one that contains spaces can't be split back into
// its fields; the text is for reading, not parsing.
std::string FormatValidationErrors(const std::vector<ValidationError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += Sprintf("{%s %s %s}", errors[i].file, errors[i].field, errors[i].error);
  }
  return out + "]";
}

}  // namespace kestrune::autoresearch
