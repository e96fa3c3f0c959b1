/*
 * Builds crash and diagnostic records, cleans their parts and converts them to and from JSON. The
 * field tables tie each JSON key to a struct member and say when an empty value is left out, so a
 * change of format is made in the tables. A report starts with BaseCrashReport; the caller then
 * fills in the failure, as WritePendingCrash does, with TopFrameFromStack picking the frame to
 * show.
 */
#include "desktop/core/crash_report.h"

#include "base/arch.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/core/build_settings.h"
#include "desktop/core/scrub.h"

namespace kestrune::desktop {

namespace {

using json::Field;
using json::Omit;

// The core count has no omit rule, so it is written even when it is 0; the other facts vanish when
// empty or 0.
constexpr auto kDeviceFields = json::Fields(
    Field{"osVersion", &DeviceInfo::os_version, Omit::kEmpty}, Field{"cpu", &DeviceInfo::cpu, Omit::kEmpty},
    Field{"cores", &DeviceInfo::cores}, Field{"ramGb", &DeviceInfo::ram_gb, Omit::kZero});

constexpr auto kBreadcrumbFields = json::Fields(Field{"t", &CrashBreadcrumb::t, Omit::kZero},
                                                Field{"cat", &CrashBreadcrumb::cat, Omit::kEmpty},
                                                Field{"msg", &CrashBreadcrumb::msg, Omit::kEmpty});

}  // namespace

KESTRUNE_JSON_RECORD(DeviceInfo, kDeviceFields, "deviceInfo")
KESTRUNE_JSON_RECORD(CrashBreadcrumb, kBreadcrumbFields, "crashBreadcrumb")
KESTRUNE_WIRE_RECORD(CrashBreadcrumb, kBreadcrumbFields, "CrashBreadcrumb");

namespace {

// The first six keys are written in every record, the rest only when they hold something. A record
// from the crash guard, which sets no time, therefore has no "occurredAt" key.
constexpr auto kReportFields = json::Fields(
    Field{"kind", &CrashReport::kind}, Field{"version", &CrashReport::version}, Field{"os", &CrashReport::os},
    Field{"arch", &CrashReport::arch}, Field{"message", &CrashReport::message},
    Field{"device", &CrashReport::device}, Field{"schemaVersion", &CrashReport::schema_version, Omit::kZero},
    Field{"source", &CrashReport::source, Omit::kEmpty}, Field{"label", &CrashReport::label, Omit::kEmpty},
    Field{"errorType", &CrashReport::error_type, Omit::kEmpty},
    Field{"errorMessage", &CrashReport::error_message, Omit::kEmpty},
    Field{"stack", &CrashReport::stack, Omit::kEmpty},
    Field{"componentStack", &CrashReport::component_stack, Omit::kEmpty},
    Field{"topFrame", &CrashReport::top_frame, Omit::kEmpty},
    Field{"buildCommit", &CrashReport::build_commit, Omit::kEmpty},
    Field{"channel", &CrashReport::channel, Omit::kEmpty},
    Field{"language", &CrashReport::language, Omit::kEmpty}, Field{"view", &CrashReport::view, Omit::kEmpty},
    Field{"breadcrumbs", &CrashReport::breadcrumbs, Omit::kEmpty},
    Field{"occurredAt", &CrashReport::occurred_at, Omit::kEmpty});

// Unlike the report's table, this one omits nothing: a payload is written with all its keys, empty
// ones included.
constexpr auto kPayloadFields = json::Fields(
    Field{"schemaVersion", &FrontendCrashPayload::schema_version}, Field{"kind", &FrontendCrashPayload::kind},
    Field{"source", &FrontendCrashPayload::source}, Field{"label", &FrontendCrashPayload::label},
    Field{"message", &FrontendCrashPayload::message}, Field{"errorType", &FrontendCrashPayload::error_type},
    Field{"errorMessage", &FrontendCrashPayload::error_message}, Field{"stack", &FrontendCrashPayload::stack},
    Field{"componentStack", &FrontendCrashPayload::component_stack},
    Field{"topFrame", &FrontendCrashPayload::top_frame},
    Field{"buildCommit", &FrontendCrashPayload::build_commit},
    Field{"channel", &FrontendCrashPayload::channel}, Field{"language", &FrontendCrashPayload::language},
    Field{"view", &FrontendCrashPayload::view}, Field{"breadcrumbs", &FrontendCrashPayload::breadcrumbs},
    Field{"occurredAt", &FrontendCrashPayload::occurred_at});

}  // namespace

KESTRUNE_JSON_RECORD(CrashReport, kReportFields, "crashReport")

void to_json(Json& j, const FrontendCrashPayload& v) { json::Encode(j, v, kPayloadFields); }
KESTRUNE_WIRE_REQUEST(FrontendCrashPayload, kPayloadFields, "FrontendCrashPayload");

Error FromJson(const Json& j, FrontendCrashPayload* out) {
  return json::Decode(j, out, kPayloadFields, "frontendCrashPayload");
}

// Fills in what does not depend on the failure. The message and the schema version stay empty and
// 0 for the caller to set.
CrashReport BaseCrashReport(std::string_view kind) {
  CrashReport r;
  r.kind = kind;
  r.version = Version();
  r.os = "linux";
  r.arch = std::string(BuildArch());
  r.device = CollectDeviceInfo();
  r.channel = Channel();
  return r;
}

std::vector<CrashBreadcrumb> SanitizeBreadcrumbs(const std::vector<CrashBreadcrumb>& entries) {
  std::vector<CrashBreadcrumb> out;
  // Keeps the newest entries, taking the list as ordered oldest first: of 45 entries, first is 15
  // and entries 15 to 44 remain. The cut comes before the cleaning, so a dropped blank entry is
  // not replaced by an older one and the result may hold fewer than 30.
  size_t first = entries.size() > 30 ? entries.size() - 30 : 0;
  for (size_t i = first; i < entries.size(); ++i) {
    CrashBreadcrumb b{entries[i].t, SanitizeCrashField(entries[i].cat, 64),
                      SanitizeCrashText(entries[i].msg, 240)};
    // Tested after the cleaning, since an entry may become empty only then. An entry with nothing
    // but a time is dropped too.
    if (b.cat.empty() && b.msg.empty()) continue;
    out.push_back(std::move(b));
  }
  return out;
}

std::string TopFrameFromStack(std::string_view stack) {
  for (const std::string& line : strings::Split(stack, "\n")) {
    if (strings::TrimSpace(line).empty()) continue;
    bool source = false;
    // The colon asks for a position after the file name, as in "app.ts:12". It also keeps ".ts:"
    // from matching "app.tsx:12", which is why both endings are listed.
    for (std::string_view ext : {".cpp:", ".ts:", ".tsx:", ".js:", ".jsx:"})
      source = source || strings::Contains(line, ext);
    if (!source) continue;
    // Skips the frame, not the search: the next line is tried, so the result is the first frame
    // outside these places. Both slash directions are checked because the stack may come from
    // either kind of path.
    if (strings::Contains(line, "/runtime/") || strings::Contains(line, "\\runtime\\") ||
        strings::Contains(line, "crash_guard.cpp"))
      continue;
    return SanitizeCrashText(line, 300);
  }
  return "";
}

std::string AppendNativeResourceContext(std::string_view kind, std::string_view message) {
  if (kind != "performance") return std::string(message);
  std::string context = "\n\n--- native runtime context ---\n" + NativeResourceContext();
  // The message gives way, so that the whole stays within the message's limit.
  size_t room = context.size() < 16384 ? 16384 - context.size() : 0;
  // Only the message is shortened; the context follows whole, so a long message cannot push it
  // out. A context of 384 bytes leaves the message 16000. The test above stops the unsigned
  // subtraction from wrapping to a huge limit when the context alone fills the space.
  return SanitizeCrashText(message, room) + context;
}

}  // namespace kestrune::desktop
