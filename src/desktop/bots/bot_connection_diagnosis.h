// Checking a saved bot connection from the settings page: the offline diagnosis of
// its configuration and credential, and the test message sent through its platform.
// Both answer with one record: a status, a message for the user, a phase and a code,
// and, where worth reporting, a report the page turns into a diagnostic report with
// BuildDiagnosticReport("bot", detail).
//
// No secret reaches the record: the message passes the scrubber, and the report's
// lines carry only sanitised words, flags and counts, never a variable name, an app
// or account id or a chat id.
//
//   BotConnectionDiagnostic d = BuildBotConnectionDiagnostic(conn, id, "warning", "credential",
//                                                            "secret_missing", message, true, now);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "config/config.h"

namespace kestrune::desktop {


struct BotConnectionDiagnostic {
  std::string id, label, status, message, message_id, phase, code, report_kind, report_detail, occurred_at;
};
void to_json(Json& j, const BotConnectionDiagnostic& v);

// Lower-cased and trimmed, only a-z, 0-9, "-" and "_" kept, each other run one ".",
// no "." at either end; "unknown" when nothing is left.
std::string SafeBotReportSegment(std::string_view s);
// The safe segment cut to 80 bytes.
std::string SafeBotReportValue(std::string_view s);
// "bot.<provider>.<domain>.<phase>", each part safe.
std::string BotConnectionReportLabel(std::string_view provider, std::string_view domain,
                                     std::string_view phase);
std::string BotConnectionReportSummary(std::string_view code, std::string_view scrubbed_message);
// The 18 lines of the report's text; conn may be null.
std::string BotConnectionReportText(const config::BotConnectionConfig* conn, std::string_view id,
                                    std::string_view status, std::string_view phase, std::string_view code,
                                    std::string_view summary);
// The report as compact JSON of the page's crash record; "" when it cannot be built.
std::string BotConnectionReportDetail(const config::BotConnectionConfig* conn, std::string_view id,
                                      std::string_view status, std::string_view phase, std::string_view code,
                                      std::string_view scrubbed_message, std::string_view occurred_at);

// The record; conn may be null (not found). now is the time it is made at.
BotConnectionDiagnostic BuildBotConnectionDiagnostic(const config::BotConnectionConfig* conn,
                                                     std::string_view id, std::string_view status,
                                                     std::string_view phase, std::string_view code,
                                                     std::string_view message, bool report, const Time& now);

// The diagnosis of a found connection (the table of cases, first match wins).
BotConnectionDiagnostic DiagnoseBotConnectionRecord(const config::BotConnectionConfig& conn, const Time& now);

// The first remote id that is not blank, trimmed; "" when none.
std::string FirstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings);

// Remembers remote as a chat of the connection whose id is exactly id: renews the
// mapping naming it or appends one, and renews the connection's update time. False
// when no connection has that id (nothing changed).
bool RememberBotConnectionRemoteIn(config::Config& cfg, std::string_view id, std::string_view remote,
                                   std::string_view now);

}  // namespace kestrune::desktop
