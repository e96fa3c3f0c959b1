// Search over saved session transcripts: single messages, split into kinds of text
// (user text, assistant text, tool input, tool error, tool output), ranked with BM25
// over every candidate message, built afresh from the files on each call (no
// index: files are read on a few threads and only the query's terms are counted),
// with sessions pending cleanup never shown; and the messages around a hit.
//
//   history::Searcher searcher = history::NewSearcher(session_dir, global_dir, archive_dir);
//   auto hits = TRY(searcher.Search(ctx, {.query = "flaky test", .scope = "global"}));
//   auto around = TRY(searcher.Around(ctx, {hits[0].session_path, hits[0].message_index, 3, 3}));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestrune::history {

inline constexpr std::string_view kKindUserText = "user_text";
inline constexpr std::string_view kKindAssistantText = "assistant_text";
inline constexpr std::string_view kKindToolInput = "tool_input";
inline constexpr std::string_view kKindToolError = "tool_error";
inline constexpr std::string_view kKindToolOutput = "tool_output";

struct SearchRequest {
  std::string query{};
  std::string scope{};               // "project" (default) or "global"
  std::vector<std::string> kinds{};  // empty: all but tool output
  std::string tool_name{};
  int64_t limit = 0;  // 0 or less: 8; at most 20
};

struct AroundRequest {
  std::string session_path;
  int64_t message_index = 0;
  int64_t before = 0;  // 0 or less: 3; at most 10
  int64_t after = 0;
};

struct Hit {
  double score = 0;
  std::string session_path;
  std::string session_id;
  std::string source;  // "project", "global" or "archive"
  int64_t message_index = 0;
  std::string role;
  std::string kind;
  std::string tool_name;
  std::string snippet;
};
// Compact object; "tool_name" left out when empty.
void to_json(Json& j, const Hit& v);

struct MessageContext {
  int64_t index = 0;
  std::string text;
};

// Immutable; serves concurrent calls.
class Searcher {
 public:
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& request) const;
  Result<std::vector<MessageContext>> Around(const Context& ctx, const AroundRequest& request) const;

  const std::string& session_dir() const { return session_dir_; }

 private:
  friend Searcher NewSearcher(std::string_view session_dir, std::string_view global_session_dir,
                              std::string_view archive_dir);
  std::string session_dir_;
  std::string global_session_dir_;
  std::string archive_dir_;
};

// Each directory trimmed; an empty one contributes nothing.
Searcher NewSearcher(std::string_view session_dir, std::string_view global_session_dir,
                     std::string_view archive_dir);

namespace detail {
// What a user message is indexed and shown as: leading composed-context blocks
// removed, a "[Plan mode ...]" prefix dropped.
std::string stripComposePrefixes(std::string_view text);
// The same as a part of text.
std::string_view stripComposePrefixesView(std::string_view text);
bool isToolError(std::string_view content);
// Trimmed; more than n characters become the first n and "...".
std::string truncate(std::string_view text, size_t n);
// Lexically (links not followed) at or below root; false when either is blank.
bool underRoot(std::string_view path, std::string_view root);
}  // namespace detail

}  // namespace kestrune::history
