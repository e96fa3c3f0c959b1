#include "agent/token_estimate.h"

#include <algorithm>

#include "agent/prefix_shape.h"
#include "base/strings.h"

namespace kestrune::agent {

int64_t estimateTextTokens(std::string_view text) {
  if (text.empty()) return 0;
  auto by_bytes = static_cast<int64_t>((text.size() + 3) / 4);
  return std::max(by_bytes, static_cast<int64_t>(strings::RuneCount(text)));
}

int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages) {
  int64_t total = 0;
  for (const auto& m : messages) {
    total += estimateTextTokens(m.content) + estimateTextTokens(m.reasoning_content) +
             estimateTextTokens(m.name) + estimateTextTokens(m.tool_call_id) + 4;
    for (const auto& call : m.tool_calls) {
      total += estimateTextTokens(call.id) + estimateTextTokens(call.name) +
               estimateTextTokens(call.arguments) + 8;
    }
  }
  return total;
}

int64_t estimateSchemasTokens(const std::vector<provider::ToolSchema>& schemas) {
  auto text = detail::toolSchemaText(schemas);
  return text ? estimateTextTokens(*text) : 0;
}

}  // namespace kestrune::agent
