// How many tokens a text or a transcript takes, estimated without a tokenizer: a text
// counts as the larger of its bytes / 4 (rounded up) and its characters; a message
// adds 4 and each tool call 8.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "provider/message.h"

namespace kestrune::agent {

int64_t estimateTextTokens(std::string_view text);
// Content, reasoning, name and tool-call id of each message and id, name and
// arguments of each tool call; roles, images and the rest are not counted.
int64_t estimateMessagesTokens(const std::vector<provider::Message>& messages);
// One message's share of that sum.
int64_t estimateMessageTokens(const provider::Message& m);
// The schemas' JSON array as one text; 0 when it cannot be encoded.
int64_t estimateSchemasTokens(const std::vector<provider::ToolSchema>& schemas);

}  // namespace kestrune::agent
