/*
 * Appends the fields to one string in a fixed order, so equal payloads give equal text; an error
 * from the check of the tool arguments ends the work and drops what was built.
 */
#include "hook/payload.h"

#include "base/json.h"
#include "tool/builtin/raw_json.h"

namespace kestrune::hook {
namespace {

void addText(std::string& out, const char* key, const std::string& value, bool always = false) {
  if (value.empty() && !always) return;
  // A size of 1 means only the opening brace is there, so the first field gets no comma.
  if (out.size() > 1) out += ',';
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

}  // namespace

Result<std::string> EncodePayload(const Payload& p) {
  std::string out = "{";
  addText(out, "event", p.event, true);
  addText(out, "cwd", p.cwd, true);
  addText(out, "toolName", p.tool_name);
  if (!p.tool_args.empty()) {
    TRY(tool::builtin::ValidateRawJson(p.tool_args));
    // The comma can be part of the literal here and before turn, because event and cwd are written
    // even when empty.
    out += R"(,"toolArgs":)";
    tool::builtin::AppendCompactRaw(out, p.tool_args);
  }
  addText(out, "subject", p.subject);
  addText(out, "toolResult", p.tool_result);
  addText(out, "prompt", p.prompt);
  addText(out, "lastAssistantText", p.last_assistant);
  if (p.turn != 0) out += R"(,"turn":)" + std::to_string(p.turn);
  addText(out, "message", p.message);
  addText(out, "trigger", p.trigger);
  addText(out, "reasoning", p.reasoning);
  out += '}';
  return out;
}

}  // namespace kestrune::hook
