// The diagnostic report the page offers the user to save: what the page hands over
// (a crash, an exception, feedback, a bot problem, a performance warning) turned into
// the crash record, cleaned of personal and secret data, as indented JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/core/crash_report.h"

namespace kestrune::desktop {

// Fails with "unknown report kind %q" for a kind outside the five (compared trimmed,
// exact case) and "empty report" for a blank detail.
Result<CrashReport> CrashReportFromDetail(std::string_view kind, std::string_view detail);

// The record indented by two spaces, with a final newline.
Result<std::string> BuildDiagnosticReport(std::string_view kind, std::string_view detail);

}  // namespace kestrune::desktop
