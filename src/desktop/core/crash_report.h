// The record shared by crash capture and the diagnostic report, with the cleaning of
// each field, the breadcrumbs and the top stack frame, and the device and process
// facts every record carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestrune::desktop {

struct DeviceInfo {
  std::string os_version;
  std::string cpu;
  int64_t cores = 0;
  int64_t ram_gb = 0;
};

struct CrashBreadcrumb {
  int64_t t = 0;
  std::string cat;
  std::string msg;
};

struct CrashReport {
  std::string kind, version, os, arch, message;
  DeviceInfo device;
  int64_t schema_version = 0;
  std::string source, label, error_type, error_message, stack, component_stack, top_frame, build_commit,
      channel, language, view;
  std::vector<CrashBreadcrumb> breadcrumbs;
  std::string occurred_at;
};

// What the page sends as a report's detail.
struct FrontendCrashPayload {
  int64_t schema_version = 0;
  std::string kind, source, label, message, error_type, error_message, stack, component_stack, top_frame,
      build_commit, channel, language, view;
  std::vector<CrashBreadcrumb> breadcrumbs;
  std::string occurred_at;
};

void to_json(Json& j, const DeviceInfo& v);
Error FromJson(const Json& j, DeviceInfo* out);
void to_json(Json& j, const CrashBreadcrumb& v);
Error FromJson(const Json& j, CrashBreadcrumb* out);
void to_json(Json& j, const CrashReport& v);
Error FromJson(const Json& j, CrashReport* out);
void to_json(Json& j, const FrontendCrashPayload& v);
Error FromJson(const Json& j, FrontendCrashPayload* out);

// The marker of records that come from this program's own failures.
inline constexpr std::string_view kBackendSource = "backend";

// "kind", "version", "os", "arch", "device" and the build's channel.
CrashReport BaseCrashReport(std::string_view kind);

// The last 30, cleaned; those left with neither category nor message dropped.
std::vector<CrashBreadcrumb> SanitizeBreadcrumbs(const std::vector<CrashBreadcrumb>& entries);

// The first line naming a source file (".cpp:", ".ts:", ".tsx:", ".js:", ".jsx:") that
// is no frame of the language runtime or of the crash guard itself, cleaned; or "".
std::string TopFrameFromStack(std::string_view stack);

// The rounded gibibytes of a byte count.
int64_t RamGibibytes(uint64_t bytes);
DeviceInfo CollectDeviceInfo();
// What the running process holds: heap in use, heap from the system, resident
// memory, threads and "gc cycles: 0", one per line.
std::string NativeResourceContext();
// For "performance" the cleaned message with the native context appended; any other
// kind keeps the message.
std::string AppendNativeResourceContext(std::string_view kind, std::string_view message);

}  // namespace kestrune::desktop
