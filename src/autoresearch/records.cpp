#include "autoresearch/records.h"

namespace kestrune::autoresearch {
namespace {

Json StringsJson(const OptionalStrings& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// A list of strings as Go decodes it: absent or null stays unset, anything but an
// array of strings is an error.
Error GetStrings(const Json& object, std::string_view key, OptionalStrings* out) {
  const Json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return {};
  std::vector<std::string> items;
  TRY(kestrune::GetStrings(object, key, &items));
  *out = std::move(items);
  return {};
}

// Go's Unmarshal of null into a struct leaves it alone; anything else must be an object.
Result<bool> IsRecord(const Json& j, std::string_view what) {
  if (j.is_null()) return false;
  TRY(ExpectType(j, Json::value_t::object, what));
  return true;
}

Error FromJson(const Json& j, AllowedOperations* out) {
  if (!TRY(IsRecord(j, "allowed_operations"))) return {};
  TRY(GetBool(j, "write", &out->write));
  TRY(GetBool(j, "network", &out->network));
  TRY(GetBool(j, "publish", &out->publish));
  return {};
}

Error FromJson(const Json& j, SuccessCriterion* out) {
  if (!TRY(IsRecord(j, "success_criteria"))) return {};
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "description", &out->description));
  TRY(GetBool(j, "required", &out->required));
  TRY(GetStrings(j, "evidence_ids", &out->evidence_ids));
  return {};
}

}  // namespace

void to_json(Json& j, const AllowedOperations& v) {
  j = Json{{"write", v.write}, {"network", v.network}, {"publish", v.publish}};
}

void to_json(Json& j, const SuccessCriterion& v) {
  j = Json{{"id", v.id},
           {"description", v.description},
           {"required", v.required},
           {"evidence_ids", StringsJson(v.evidence_ids)}};
}

void to_json(Json& j, const TaskSpec& v) {
  j = Json{{"task_id", v.task_id},
           {"goal", v.goal},
           {"scope", StringsJson(v.scope)},
           {"non_goals", StringsJson(v.non_goals)},
           {"allowed_operations", v.allowed_operations},
           {"success_criteria", Json::array()}};
  for (const SuccessCriterion& c : v.success_criteria) j["success_criteria"].push_back(c);
}

void to_json(Json& j, const Progress& v) {
  j = Json{{"status", v.status},
           {"iteration", v.iteration},
           {"current_direction", v.current_direction},
           {"stale_count", v.stale_count},
           {"pivot_count", v.pivot_count},
           {"blocked_reason", v.blocked_reason},
           {"updated_at", v.updated_at}};
}

void to_json(Json& j, const DirectionTried& v) {
  j = Json{{"fingerprint", v.fingerprint},
           {"summary", v.summary},
           {"first_seen_iteration", v.first_seen_iteration},
           {"last_seen_iteration", v.last_seen_iteration},
           {"count", v.count}};
}

void to_json(Json& j, const Finding& v) {
  j = Json{{"id", v.id}, {"kind", v.kind}, {"summary", v.summary}, {"source", v.source}};
  if (!v.command.empty()) j["command"] = v.command;
  if (!v.paths.empty()) j["paths"] = v.paths;
  j["accepted"] = v.accepted;
  j["created_at"] = v.created_at;
}

void to_json(Json& j, const Heartbeat& v) {
  j = Json{{"status", v.status}, {"iteration", v.iteration}};
  if (!v.message.empty()) j["message"] = v.message;
  j["created_at"] = v.created_at;
}

void to_json(Json& j, const ValidationError& v) {
  j = Json{{"file", v.file}, {"field", v.field}, {"error", v.error}};
}

void to_json(Json& j, const ValidationReport& v) {
  j = Json{{"valid", v.valid}, {"errors", Json::array()}};
  for (const ValidationError& e : v.errors) j["errors"].push_back(e);
}

Error FromJson(const Json& j, TaskSpec* out) {
  if (!TRY(IsRecord(j, "task_spec"))) return {};
  TRY(GetString(j, "task_id", &out->task_id));
  TRY(GetString(j, "goal", &out->goal));
  TRY(GetStrings(j, "scope", &out->scope));
  TRY(GetStrings(j, "non_goals", &out->non_goals));
  if (const Json* ops = FindKeyFold(j, "allowed_operations")) TRY(FromJson(*ops, &out->allowed_operations));
  if (const Json* list = FindKeyFold(j, "success_criteria"); list && !list->is_null()) {
    TRY(ExpectType(*list, Json::value_t::array, "success_criteria"));
    out->success_criteria.clear();
    for (const Json& item : *list) {
      SuccessCriterion c;
      TRY(FromJson(item, &c));
      out->success_criteria.push_back(std::move(c));
    }
  }
  return {};
}

Error FromJson(const Json& j, Progress* out) {
  if (!TRY(IsRecord(j, "progress"))) return {};
  TRY(GetString(j, "status", &out->status));
  TRY(GetInt(j, "iteration", &out->iteration));
  TRY(GetString(j, "current_direction", &out->current_direction));
  TRY(GetInt(j, "stale_count", &out->stale_count));
  TRY(GetInt(j, "pivot_count", &out->pivot_count));
  TRY(GetString(j, "blocked_reason", &out->blocked_reason));
  TRY(GetTime(j, "updated_at", &out->updated_at));
  return {};
}

Error FromJson(const Json& j, std::vector<DirectionTried>* out) {
  if (j.is_null()) return {};
  TRY(ExpectType(j, Json::value_t::array, "directions_tried"));
  for (const Json& item : j) {
    DirectionTried d;
    if (TRY(IsRecord(item, "directions_tried"))) {
      TRY(GetString(item, "fingerprint", &d.fingerprint));
      TRY(GetString(item, "summary", &d.summary));
      TRY(GetInt(item, "first_seen_iteration", &d.first_seen_iteration));
      TRY(GetInt(item, "last_seen_iteration", &d.last_seen_iteration));
      TRY(GetInt(item, "count", &d.count));
    }
    out->push_back(std::move(d));
  }
  return {};
}

Error FromJson(const Json& j, Finding* out) {
  if (!TRY(IsRecord(j, "finding"))) return {};
  TRY(GetString(j, "id", &out->id));
  TRY(GetString(j, "kind", &out->kind));
  TRY(GetString(j, "summary", &out->summary));
  TRY(GetString(j, "source", &out->source));
  TRY(GetString(j, "command", &out->command));
  OptionalStrings paths;
  TRY(GetStrings(j, "paths", &paths));
  if (paths) out->paths = std::move(*paths);
  TRY(GetBool(j, "accepted", &out->accepted));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

Error FromJson(const Json& j, Heartbeat* out) {
  if (!TRY(IsRecord(j, "heartbeat"))) return {};
  TRY(GetString(j, "status", &out->status));
  TRY(GetInt(j, "iteration", &out->iteration));
  TRY(GetString(j, "message", &out->message));
  TRY(GetTime(j, "created_at", &out->created_at));
  return {};
}

std::string FormatValidationErrors(const std::vector<ValidationError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += Sprintf("{%s %s %s}", errors[i].file, errors[i].field, errors[i].error);
  }
  return out + "]";
}

}  // namespace kestrune::autoresearch
