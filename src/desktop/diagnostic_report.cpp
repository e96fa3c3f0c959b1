/*
 * Turns a report kind and its detail text into a crash record, then into JSON. The detail is tried
 * as a schema 2 payload, whose fields are sanitized one by one; failing that, the whole text
 * becomes the message of a schema 1 record. Both ways start from BaseCrashReport and end by adding
 * the native context to the message.
 */
#include "desktop/diagnostic_report.h"

#include "base/format.h"
#include "base/strings.h"
#include "desktop/core/scrub.h"

namespace kestrune::desktop {

namespace {

bool KnownKind(std::string_view kind) {
  for (std::string_view k : {"bot", "crash", "feedback", "exception", "performance"})
    if (kind == k) return true;
  return false;
}

void FromPayload(const FrontendCrashPayload& p, CrashReport& r) {
  std::string_view kind = strings::TrimSpace(p.kind);
  // The payload's own kind wins over the caller's when it is known; otherwise the caller's stays.
  if (KnownKind(kind)) r.kind = kind;
  r.schema_version = 2;
  r.source = SanitizeCrashField(p.source, 32);
  r.label = SanitizeCrashField(p.label, 64);
  r.message = SanitizeCrashText(p.message, 16384);
  r.error_type = SanitizeCrashField(p.error_type, 128);
  r.error_message = SanitizeCrashText(p.error_message, 4096);
  r.stack = SanitizeCrashText(p.stack, 8192);
  r.component_stack = SanitizeCrashText(p.component_stack, 8192);
  r.top_frame = SanitizeCrashText(p.top_frame, 300);
  r.build_commit = SanitizeCrashField(p.build_commit, 64);
  r.channel = SanitizeCrashField(p.channel, 32);
  r.language = SanitizeCrashField(p.language, 64);
  r.view = SanitizeCrashText(p.view, 200);
  r.occurred_at = SanitizeCrashField(p.occurred_at, 64);
  r.breadcrumbs = SanitizeBreadcrumbs(p.breadcrumbs);
  // The fallbacks read fields of r that are already sanitized, so they must follow the assignments
  // above. Label "ui" with error message "boom" gives the message "[ui]", a blank line, then
  // "boom".
  if (r.top_frame.empty()) r.top_frame = TopFrameFromStack(r.stack);
  if (r.message.empty())
    r.message = SanitizeCrashText(Sprintf("[%s]\n\n%s", r.label, r.error_message), 16384);
  if (r.source.empty()) r.source = "frontend";
}

}  // namespace

Result<CrashReport> CrashReportFromDetail(std::string_view kind, std::string_view detail) {
  std::string_view trimmed_kind = strings::TrimSpace(kind);
  if (!KnownKind(trimmed_kind)) return Fail(Errorf("unknown report kind %q", kind));
  std::string_view trimmed = strings::TrimSpace(detail);
  if (trimmed.empty()) return Fail(Error::New("empty report"));
  CrashReport r = BaseCrashReport(trimmed_kind);
  FrontendCrashPayload payload;
  auto doc = ParseJson(trimmed);
  // FromJson returns an error, so the negation means it succeeded. A payload filled only in part
  // does no harm, as the legacy branch ignores it.
  bool schema2 = doc && doc->is_object() && !FromJson(*doc, &payload) && payload.schema_version == 2;
  if (!schema2) {
    r.schema_version = 1;
    r.source = "legacy";
    r.label = r.kind;
    r.message = SanitizeCrashText(detail, 16384);
  } else {
    FromPayload(payload, r);
  }
  // This comes after the branches because the payload may have changed r.kind.
  r.message = AppendNativeResourceContext(r.kind, r.message);
  return r;
}

Result<std::string> BuildDiagnosticReport(std::string_view kind, std::string_view detail) {
  CrashReport r = TRY(CrashReportFromDetail(kind, detail));
  std::string text = TRY(MarshalIndent(Json(r), "", "  "));
  return text + "\n";
}

}  // namespace kestrune::desktop
