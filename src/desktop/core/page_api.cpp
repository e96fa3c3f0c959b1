// The table of the page's methods, compiled from page_methods.def, and the checks the
// window's methods go through.
#include "desktop/core/page_api.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "desktop/core/page_rows.h"
#include "i18n/shown.h"

namespace kestrune::desktop::page {
namespace {

// What each record a method takes is called, in the interface's language; the rows
// name a record in English, and one without an entry here is said as its row names it.
constexpr const i18n::Text* kRecordWords[] = {
    &i18n::text::kPageRecordSettingsScope,
    &i18n::text::kPageRecordTrackedSubmission,
    &i18n::text::kPageRecordSettingsSnapshotRequest,
    &i18n::text::kPageRecordProtectedItemRequest,
    &i18n::text::kPageRecordProtectedCapabilityRequest,
    &i18n::text::kPageRecordMCPServer,
    &i18n::text::kPageRecordAIOrganizationRequest,
    &i18n::text::kPageRecordSkillSuggestion,
    &i18n::text::kPageRecordProvider,
    &i18n::text::kPageRecordProtectedArchiveRequest,
    &i18n::text::kPageRecordMemorySuggestion,
    &i18n::text::kPageRecordKnowledgeSearchRequest,
    &i18n::text::kPageRecordKnowledgeImportRequest,
    &i18n::text::kPageRecordKnowledgeCaptureRequest,
    &i18n::text::kPageRecordGraphRequest,
    &i18n::text::kPageRecordAppearanceRequest,
    &i18n::text::kPageRecordAliasRule,
    &i18n::text::kPageRecordAIWikiSynthesisRequest,
    &i18n::text::kPageRecordWikiPageUpdate,
    &i18n::text::kPageRecordWebKnowledgeImportRequest,
    &i18n::text::kPageRecordSettingsChange,
    &i18n::text::kPageRecordSensitiveSubmissionAuthorizationRequest,
    &i18n::text::kPageRecordProtectedSearchRequest,
    &i18n::text::kPageRecordProtectedSaveRequest,
    &i18n::text::kPageRecordProtectedHandleRequest,
    &i18n::text::kPageRecordProtectedActionRequest,
    &i18n::text::kPageRecordPreparedSubmissionRequest,
    &i18n::text::kPageRecordKnowledgeSetRequest,
    &i18n::text::kPageRecordKnowledgeDispatchRequest,
    &i18n::text::kPageRecordKnowledgeContextRequest,
    &i18n::text::kPageRecordConflictResolution,
    &i18n::text::kPageRecordConfirmationRequest,
    &i18n::text::kPageRecordClaimConflictVerdict,
    &i18n::text::kPageRecordCitedObjectsRequest,
    &i18n::text::kPageRecordBotSettingsSave,
    &i18n::text::kPageRecordFeishuWebhookConnection};

// The refusal of an argument that is not the record the method takes, with the record
// named as its entry where it has one, so that each language names it in its own words.
Error recordError(std::string_view what, int n) {
  for (const i18n::Text* t : kRecordWords)
    if (t->en == what) return i18n::SayError(i18n::text::kErrArgRecordFmt, n, *t);
  return i18n::SayError(i18n::text::kErrArgRecordFmt, n, what);
}

Error argError(const i18n::Text& text, int n) { return i18n::SayError(text, n); }

Error checkArg(const Param& p, const Json& args, size_t i) {
  const int n = int(i + 1);
  const bool present = args.is_array() && args.size() > i;
  const Json* v = present ? &args[i] : nullptr;
  switch (p.kind) {
    case Kind::kText:
    case Kind::kTab:
      if (v == nullptr || !v->is_string()) return argError(i18n::text::kErrArgTextFmt, n);
      return {};
    case Kind::kOptionalText:
      if (v != nullptr && !v->is_null() && !v->is_string()) return argError(i18n::text::kErrArgTextFmt, n);
      return {};
    case Kind::kFlag:
      if (v == nullptr || !v->is_boolean()) return argError(i18n::text::kErrArgFlagFmt, n);
      return {};
    case Kind::kWhole:
      if (v == nullptr || !v->is_number_integer()) return argError(i18n::text::kErrArgWholeFmt, n);
      return {};
    case Kind::kNumber:
      if (v == nullptr || !v->is_number()) return argError(i18n::text::kErrArgNumberFmt, n);
      return {};
    case Kind::kTexts:
      if (v == nullptr || !v->is_array() || !std::ranges::all_of(*v, [](const Json& t) { return t.is_string(); }))
        return argError(i18n::text::kErrArgTextsFmt, n);
      return {};
    case Kind::kRecord:
      if (v == nullptr || !v->is_object()) return recordError(p.what, n);
      return {};
    case Kind::kValue:
      return {};
  }
  return {};
}

std::string_view typeName(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "a text";
  if (v.is_boolean()) return "true or false";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  return "an object";
}

std::mutex misfits_mu;
std::vector<std::string> misfits;

}  // namespace

const Table& WorkbenchTable() {
  return kWorkbench;
}

std::span<const MethodRow> MethodRows() {
  return kWorkbench.rows;
}

const MethodRow* Find(const Table& table, std::string_view name) {
  for (const MethodRow& s : table.rows)
    if (s.name == name) return &s;
  return nullptr;
}

const MethodRow* Find(std::string_view name) {
  return Find(kWorkbench, name);
}

Error CheckArgs(const MethodRow& row, const Json& args) {
  for (size_t i = 0; i < row.count; ++i) TRY(checkArg(row.params[i], args, i));
  return {};
}

bool Fits(const MethodRow& row, const Json& result) {
  switch (row.result.shape) {
    case Shape::kNull:
      return result.is_null();
    case Shape::kText:
      return result.is_string();
    case Shape::kFlag:
      return result.is_boolean();
    case Shape::kNumber:
      return result.is_number();
    case Shape::kRecord:
      return result.is_object();
    case Shape::kList:
      return result.is_array();
    case Shape::kRecordOrNull:
      return result.is_object() || result.is_null();
    case Shape::kListOrNull:
      return result.is_array() || result.is_null();
  }
  return false;
}

std::string Signature(const MethodRow& row) {
  std::string out(row.name);
  out += '(';
  for (size_t i = 0; i < row.count; ++i) {
    const Param& p = row.params[i];
    if (i > 0) out += ", ";
    out += p.name;
    if (p.kind == Kind::kOptionalText) out += '?';
    out += ": ";
    out += p.ts;
  }
  out += "): ";
  out += row.result.ts;
  out += ';';
  return out;
}

Result<shell::Methods> Declared(const Table& table, shell::Methods bound) {
  std::vector<std::string> undeclared, unbound;
  for (const auto& [name, method] : bound)
    if (Find(table, name) == nullptr) undeclared.push_back(name);
  for (const MethodRow& s : table.rows)
    if (!bound.contains(s.name)) unbound.emplace_back(s.name);
  if (!undeclared.empty() || !unbound.empty()) {
    std::string why;
    if (!undeclared.empty())
      why = Sprintf("bound without a row in %s: ", table.file) + strings::Join(undeclared, ", ");
    if (!unbound.empty())
      why += (why.empty() ? "" : "; ") + std::string("declared but not bound: ") + strings::Join(unbound, ", ");
    return Fail(Error::New(why));
  }
  for (auto& [name, method] : bound) {
    const MethodRow* row = Find(table, name);
    method = [row, inner = std::move(method)](const Context& ctx, const Json& args) -> Result<Json> {
      if (!row->service_first) TRY(CheckArgs(*row, args));
      Result<Json> out = inner(ctx, args);
      if (out && !Fits(*row, *out)) {
        std::string line = Sprintf("%s: answered %s where %s was declared", row->name, typeName(*out), row->result.ts);
        log::Warn("desktop: a page method's answer is not its declared result", {{"misfit", line}});
        std::lock_guard lock(misfits_mu);
        misfits.push_back(std::move(line));
      }
      return out;
    };
  }
  return bound;
}

Result<shell::Methods> Declared(shell::Methods bound) {
  return Declared(kWorkbench, std::move(bound));
}

std::vector<std::string> TakeMisfits() {
  std::lock_guard lock(misfits_mu);
  return std::exchange(misfits, {});
}

}  // namespace kestrune::desktop::page
