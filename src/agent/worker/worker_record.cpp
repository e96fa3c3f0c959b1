#include "agent/worker/worker_record.h"

#include <algorithm>

#include "agent/subagent/subagent_ref.h"
#include "base/random.h"
#include "base/strings.h"

namespace kestrune::agent {
namespace {

bool idChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Required texts are non-blank and carry no surrounding white space.
bool requiredText(std::string_view s) {
  return !s.empty() && strings::TrimSpace(s) == s;
}

Error getStringList(const Json& j, std::string_view key, std::vector<std::string>* out) {
  const Json* list = FindKeyFold(j, key);
  if (list == nullptr || list->is_null()) return {};
  TRY(ExpectType(*list, Json::value_t::array, key));
  std::vector<std::string> values;
  for (const Json& item : *list) {
    TRY(ExpectType(item, Json::value_t::string, key));
    values.push_back(item.get<std::string>());
  }
  *out = std::move(values);
  return {};
}

bool validStatus(std::string_view s) {
  return s == kWorkerIdle || s == kWorkerRunning || s == kWorkerDone || s == kWorkerFailed ||
         s == kWorkerInterrupted || s == kWorkerArchived;
}

Error validateExecutionIdentity(const PersistentWorker& w) {
  if (!validStatus(w.status)) return Errorf("unsupported worker status %q", w.status);
  if (w.status == kWorkerRunning) {
    if (strings::TrimSpace(w.active_run_token).empty()) return Error::New("running worker has no run token");
    return {};
  }
  if (!w.active_job_id.empty() || !w.active_run_token.empty() || !w.active_submission_id.empty() ||
      !w.active_run_owner.empty()) {
    return Errorf("terminal worker status %q retains active execution identity", w.status);
  }
  return {};
}

Error validateCapability(const WorkerCapabilityProfile& c) {
  auto normal = TRY(normalizeWorkerCapability(c.access, c.tools, c.max_steps, c.model, c.effort));
  if (normal != c) return Error::New("worker capability is not normalized");
  return {};
}

Error validateRecentSubmissions(const std::vector<std::string>& recent) {
  if (recent.size() > kMaxRecentWorkerSubmissions) {
    return Errorf("recent submission history exceeds %d entries", kMaxRecentWorkerSubmissions);
  }
  for (size_t i = 0; i < recent.size(); ++i) {
    auto normal = normalizeWorkerSubmissionID(recent[i]);
    if (!normal || normal->empty() || *normal != recent[i])
      return Errorf("recent submission id %q is invalid", recent[i]);
    if (std::find(recent.begin(), recent.begin() + i, recent[i]) != recent.begin() + i) {
      return Errorf("recent submission id %q is duplicated", recent[i]);
    }
  }
  return {};
}

}  // namespace

void to_json(Json& j, const WorkerCapabilityProfile& v) {
  j = Json::object();
  j["access"] = v.access;
  if (!v.tools.empty()) j["tools"] = v.tools;
  if (v.max_steps != 0) j["maxSteps"] = v.max_steps;
  if (!v.model.empty()) j["model"] = v.model;
  if (!v.effort.empty()) j["effort"] = v.effort;
}

void to_json(Json& j, const PersistentWorker& v) {
  j = Json::object();
  auto text = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  if (v.version != 0) j["version"] = v.version;
  j["id"] = v.id;
  text("ownerSession", v.owner_session);
  j["label"] = v.label;
  text("role", v.role);
  text("workspaceRoot", v.workspace_root);
  j["status"] = v.status;
  j["capability"] = v.capability;
  text("transcriptRef", v.transcript_ref);
  text("activeJobId", v.active_job_id);
  text("activeRunToken", v.active_run_token);
  text("activeSubmissionId", v.active_submission_id);
  if (!v.active_run_owner.empty()) j["activeRunOwner"] = v.active_run_owner;
  if (!v.recent_submission_ids.empty()) j["recentSubmissionIds"] = v.recent_submission_ids;
  text("lastTaskDescription", v.last_task_description);
  j["createdAt"] = v.created_at;
  j["updatedAt"] = v.updated_at;
}

Error FromJson(const Json& j, WorkerCapabilityProfile* out) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "capability");
  TRY(GetString(j, "access", &out->access));
  TRY(getStringList(j, "tools", &out->tools));
  TRY(GetInt(j, "maxSteps", &out->max_steps));
  TRY(GetString(j, "model", &out->model));
  TRY(GetString(j, "effort", &out->effort));
  return {};
}

Error FromJson(const Json& j, PersistentWorker* out) {
  if (!j.is_object()) return ExpectType(j, Json::value_t::object, "PersistentWorker");
  struct TextField {
    const char* key;
    std::string PersistentWorker::*field;
  };
  static constexpr TextField kTexts[] = {
      {"id", &PersistentWorker::id},
      {"ownerSession", &PersistentWorker::owner_session},
      {"label", &PersistentWorker::label},
      {"role", &PersistentWorker::role},
      {"workspaceRoot", &PersistentWorker::workspace_root},
      {"status", &PersistentWorker::status},
      {"transcriptRef", &PersistentWorker::transcript_ref},
      {"activeJobId", &PersistentWorker::active_job_id},
      {"activeRunToken", &PersistentWorker::active_run_token},
      {"activeSubmissionId", &PersistentWorker::active_submission_id},
      {"lastTaskDescription", &PersistentWorker::last_task_description},
  };
  TRY(GetInt(j, "version", &out->version));
  for (const auto& f : kTexts) TRY(GetString(j, f.key, &(out->*f.field)));
  if (const Json* cap = FindKeyFold(j, "capability"); cap && !cap->is_null())
    TRY(FromJson(*cap, &out->capability));
  if (const Json* owner = FindKeyFold(j, "activeRunOwner")) TRY(FromJson(*owner, &out->active_run_owner));
  TRY(getStringList(j, "recentSubmissionIds", &out->recent_submission_ids));
  TRY(GetTime(j, "createdAt", &out->created_at));
  TRY(GetTime(j, "updatedAt", &out->updated_at));
  return {};
}

Result<WorkerCapabilityProfile> normalizeWorkerCapability(std::string_view access,
                                                          const std::vector<std::string>& tools,
                                                          int64_t max_steps, std::string_view model,
                                                          std::string_view effort) {
  WorkerCapabilityProfile out;
  if (access.empty()) {
    out.access = kWorkerReadOnly;
  } else if (access == kWorkerReadOnly || access == kWorkerWriter) {
    out.access = access;
  } else {
    return Fail(Errorf("unsupported worker access %q", access));
  }
  if (max_steps < 0) return Fail(Error::New("worker max steps cannot be negative"));
  out.max_steps = max_steps;
  for (const std::string& tool : tools) {
    std::string name(strings::TrimSpace(tool));
    if (name.empty() || std::find(out.tools.begin(), out.tools.end(), name) != out.tools.end()) continue;
    out.tools.push_back(std::move(name));
  }
  std::sort(out.tools.begin(), out.tools.end());
  out.model = strings::TrimSpace(model);
  out.effort = strings::TrimSpace(effort);
  return out;
}

Result<std::string> normalizeWorkerSubmissionID(std::string_view id) {
  std::string_view trimmed = strings::TrimSpace(id);
  if (trimmed.size() > kMaxWorkerSubmissionIDBytes) {
    return Fail(Errorf("worker submission id exceeds %d bytes", kMaxWorkerSubmissionIDBytes));
  }
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so a byte test finds
  // exactly the control characters below U+0020 and DEL.
  for (unsigned char c : trimmed) {
    if (c < 0x20 || c == 0x7f) return Fail(Error::New("worker submission id contains control characters"));
  }
  return std::string(trimmed);
}

void rememberWorkerSubmission(PersistentWorker& worker, std::string_view id) {
  auto normal = normalizeWorkerSubmissionID(id);
  if (!normal || normal->empty()) return;
  auto& recent = worker.recent_submission_ids;
  std::erase(recent, *normal);
  recent.push_back(std::move(*normal));
  if (recent.size() > kMaxRecentWorkerSubmissions) {
    recent.erase(recent.begin(), recent.end() - kMaxRecentWorkerSubmissions);
  }
}

Error validatePersistentWorker(const PersistentWorker& w) {
  if (w.version != 1) return Errorf("unsupported worker metadata version %d", w.version);
  if (!validWorkerID(w.id)) return Errorf("invalid worker id %q", w.id);
  if (!requiredText(w.owner_session)) return Error::New("worker owner session is invalid");
  if (!requiredText(w.label)) return Error::New("worker label is invalid");
  TRY(validateExecutionIdentity(w));
  if (!w.transcript_ref.empty() && !validSubagentRef(w.transcript_ref)) {
    return Errorf("invalid subagent reference %q", w.transcript_ref);
  }
  if (w.created_at.IsZero() || w.updated_at.IsZero() || w.updated_at.Before(w.created_at)) {
    return Error::New("worker timestamps are invalid");
  }
  TRY(validateCapability(w.capability));
  if (auto active = normalizeWorkerSubmissionID(w.active_submission_id); !active) {
    return Errorf("active submission id is invalid: %w", active.error());
  }
  return validateRecentSubmissions(w.recent_submission_ids);
}

bool validPrefixedID(std::string_view id, std::string_view prefix) {
  if (!id.starts_with(prefix) || id.size() <= prefix.size()) return false;
  return std::all_of(id.begin(), id.end(), idChar);
}

std::string newWorkerID(const Clock& clock) {
  return newTimestampedID("wk_", 8, clock);
}

std::string newWorkerRunToken() {
  return RandomHex(16);
}

bool validWorkerID(std::string_view id) {
  return validPrefixedID(id, "wk_");
}

}  // namespace kestrune::agent
