#include "desktop/bots/bot_connection_diagnosis.h"

#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/bots/bot_connection_install.h"
#include "desktop/bots/bot_views.h"
#include "desktop/core/crash_report.h"
#include "desktop/core/scrub.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

using json::Field;

constexpr auto kBotConnectionDiagnosticFields = json::Fields(
    Field{"id", &BotConnectionDiagnostic::id}, Field{"label", &BotConnectionDiagnostic::label},
    Field{"status", &BotConnectionDiagnostic::status}, Field{"message", &BotConnectionDiagnostic::message},
    Field{"messageId", &BotConnectionDiagnostic::message_id}, Field{"phase", &BotConnectionDiagnostic::phase},
    Field{"code", &BotConnectionDiagnostic::code}, Field{"reportKind", &BotConnectionDiagnostic::report_kind},
    Field{"reportDetail", &BotConnectionDiagnostic::report_detail},
    Field{"occurredAt", &BotConnectionDiagnostic::occurred_at});

std::string BotDiagnosticTime(const Time& t) {
  return FormatRFC3339(t.UTC().Truncate(std::chrono::seconds(1)));
}

std::string BotReportFlag(bool on) {
  return on ? "true" : "false";
}

}  // namespace

void to_json(Json& j, const BotConnectionDiagnostic& v) {
  json::Encode(j, v, kBotConnectionDiagnosticFields);
}
KESTRUNE_WIRE_RECORD(BotConnectionDiagnostic, kBotConnectionDiagnosticFields, "BotConnectionDiagnostic");

std::string SafeBotReportSegment(std::string_view raw) {
  const std::string s = strings::ToLower(strings::TrimSpace(raw));
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '.') {
      out += '.';
    }
  }
  while (out.ends_with('.')) out.pop_back();
  while (out.starts_with('.')) out.erase(0, 1);
  return out.empty() ? "unknown" : out;
}

std::string SafeBotReportValue(std::string_view s) {
  std::string out = SafeBotReportSegment(s);
  if (out.size() > 80) out.resize(80);
  return out;
}

std::string BotConnectionReportLabel(std::string_view provider, std::string_view domain,
                                     std::string_view phase) {
  return "bot." + SafeBotReportSegment(provider) + "." + SafeBotReportSegment(domain) + "." +
         SafeBotReportSegment(phase);
}

std::string BotConnectionReportSummary(std::string_view code, std::string_view message) {
  if (code == "secret_missing") return "required bot credential is not available";
  if (code == "test_send_failed") return "bot test message failed: " + std::string(message);
  if (code == "config_load_failed") return "desktop bot config could not be loaded: " + std::string(message);
  if (code == "connection_missing") return "bot connection record was not found";
  if (code == "connection_not_connected") return "bot connection is not connected: " + std::string(message);
  if (!strings::IsBlank(message)) return std::string(message);
  return strings::Trimmed(code);
}

std::string BotConnectionReportText(const config::BotConnectionConfig* conn, std::string_view id,
                                    std::string_view status, std::string_view phase, std::string_view code,
                                    std::string_view summary) {
  const config::BotConnectionConfig none;
  const config::BotConnectionConfig& c = conn ? *conn : none;
  const std::string provider = conn ? FirstNonEmptyBot({strings::Trimmed(c.provider), "unknown"}) : "unknown";
  const std::string domain = conn ? FirstNonEmptyBot({strings::Trimmed(c.domain), "unknown"}) : "unknown";
  const std::vector<std::string> lines = {
      "Bot connection diagnostic",
      "",
      "connection_id: " + SafeBotReportValue(id),
      "provider: " + SafeBotReportValue(provider),
      "domain: " + SafeBotReportValue(domain),
      "status: " + SafeBotReportValue(status),
      "phase: " + SafeBotReportValue(phase),
      "code: " + SafeBotReportValue(code),
      "enabled: " + BotReportFlag(conn && c.enabled),
      "configured_status: " + SafeBotReportValue(strings::Trimmed(c.status)),
      "app_id_set: " + BotReportFlag(!strings::IsBlank(c.credential.app_id)),
      "app_secret_env_configured: " + BotReportFlag(!strings::IsBlank(c.credential.app_secret_env)),
      "token_env_configured: " + BotReportFlag(!strings::IsBlank(c.credential.token_env)),
      "secret_available: " + BotReportFlag(conn && BotCredentialSecretSet(c)),
      std::string("workspace_scope: ") + (conn && !strings::IsBlank(c.workspace_root) ? "project" : "global"),
      "session_mappings: " + std::to_string(conn ? c.session_mappings.size() : 0),
      "",
      "summary: " + std::string(summary)};
  return strings::Join(lines, "\n");
}

std::string BotConnectionReportDetail(const config::BotConnectionConfig* conn, std::string_view id,
                                      std::string_view status, std::string_view phase, std::string_view code,
                                      std::string_view message, std::string_view occurred_at) {
  const std::string summary = BotConnectionReportSummary(code, message);
  FrontendCrashPayload p;
  p.schema_version = 2;
  p.kind = "bot";
  p.source = "bot.runtime";
  p.label = conn ? BotConnectionReportLabel(conn->provider, conn->domain, phase)
                 : BotConnectionReportLabel("", "", phase);
  p.message = BotConnectionReportText(conn, id, status, phase, code, summary);
  p.error_type = "BotConnectionDiagnostic";
  p.error_message = summary;
  p.top_frame = "bot." + SafeBotReportSegment(phase);
  p.occurred_at = std::string(occurred_at);
  return Json(p).dump();
}

BotConnectionDiagnostic BuildBotConnectionDiagnostic(const config::BotConnectionConfig* conn,
                                                     std::string_view id, std::string_view status,
                                                     std::string_view phase, std::string_view code,
                                                     std::string_view message, bool report, const Time& now) {
  BotConnectionDiagnostic d;
  d.id = conn ? FirstNonEmptyBot({strings::Trimmed(conn->id), strings::Trimmed(id)}) : strings::Trimmed(id);
  d.label = conn ? strings::Trimmed(conn->label) : "";
  d.occurred_at = BotDiagnosticTime(now);
  d.status = strings::Trimmed(status);
  d.phase = strings::Trimmed(phase);
  d.code = strings::Trimmed(code);
  d.message = strings::Trimmed(ScrubSensitiveText(message));
  if (report) {
    d.report_detail =
        BotConnectionReportDetail(conn, d.id, d.status, d.phase, d.code, d.message, d.occurred_at);
    if (!d.report_detail.empty()) d.report_kind = "bot";
  }
  return d;
}

BotConnectionDiagnostic DiagnoseBotConnectionRecord(const config::BotConnectionConfig& c, const Time& now) {
  auto make = [&](std::string_view status, std::string_view phase, std::string_view code,
                  std::string_view message, bool report) {
    return BuildBotConnectionDiagnostic(&c, c.id, status, phase, code, message, report, now);
  };
  if (!c.enabled) return make("disabled", "config", "connection_disabled", std::string(i18n::Say(i18n::text::kBotConnectionDisabled)), false);
  const config::BotConnectionCredential& cred = c.credential;
  if (c.status == "connected") {
    if (!strings::IsBlank(cred.app_secret_env) && !BotEnvIsSet(cred.app_secret_env))
      return make("warning", "credential", "secret_missing", i18n::SayF(i18n::text::kBotVariableUnsetFmt, cred.app_secret_env), true);
    if (!strings::IsBlank(cred.token_env) && !BotCredentialSecretSet(c))
      return make("warning", "credential", "secret_missing",
                  i18n::SayF(i18n::text::kBotVariableUnsetNoLoginFmt, cred.token_env), true);
    if (c.provider == "weixin" && !BotCredentialSecretSet(c))
      return make("warning", "credential", "secret_missing", std::string(i18n::Say(i18n::text::kBotNoWeixinLogin)), true);
    return make("ok", "config", "config_ok", std::string(i18n::Say(i18n::text::kBotConfigSaved)), false);
  }
  const std::string status = strings::IsBlank(c.status) ? "pending" : c.status;
  const std::string message = strings::IsBlank(c.last_error) ? std::string(i18n::Say(i18n::text::kBotNotConnectedYet)) : c.last_error;
  return make(status, "install", "connection_not_connected", message,
              c.status == "error" || !strings::IsBlank(c.last_error));
}

std::string FirstSessionRemoteID(const std::vector<config::BotConnectionSessionMapping>& mappings) {
  for (const auto& m : mappings)
    if (!strings::IsBlank(m.remote_id)) return strings::Trimmed(m.remote_id);
  return "";
}

bool RememberBotConnectionRemoteIn(config::Config& cfg, std::string_view id, std::string_view remote,
                                   std::string_view now) {
  for (auto& c : cfg.bot.connections) {
    if (c.id != id) continue;
    bool found = false;
    for (auto& m : c.session_mappings) {
      if (m.remote_id != remote) continue;
      const std::string root = FirstNonEmptyBot({m.workspace_root, c.workspace_root});
      m.scope = BotMappingScope(m.scope, root);
      m.workspace_root = BotMappingWorkspaceRoot(m.scope, root);
      m.updated_at = std::string(now);
      found = true;
      break;
    }
    if (!found) {
      config::BotConnectionSessionMapping m;
      m.remote_id = std::string(remote);
      m.scope = BotMappingScope("", c.workspace_root);
      m.workspace_root = BotMappingWorkspaceRoot(m.scope, c.workspace_root);
      m.updated_at = std::string(now);
      c.session_mappings.push_back(std::move(m));
    }
    c.updated_at = std::string(now);
    return true;
  }
  return false;
}

}  // namespace kestrune::desktop
