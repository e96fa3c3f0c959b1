// Machine-written blocks in front of a user message (language preferences, memory
// updates, background-job reports, the active goal, hook context, capability routes,
// recent images) and the memory compiler's execution block, which stands for the
// user's request. Readers that show or interpret the user's own words strip them:
//
//   std::string words = StripTransientUserBlocks(stored_user_message);
#pragma once

#include <string>
#include <string_view>

namespace kestrune::agent {

// text with execution blocks replaced by the requests they carry and then every
// leading transient block removed, with the white space after it; blocks further in
// are kept.
std::string StripTransientUserBlocks(std::string_view text);

// Whether text holds a memory-compiler execution block anywhere: an opening tag,
// closed or not, since the stripping above reads an unclosed one as a block too.
// Such a text was written by the compiler, not typed, so no one offers it back to
// the user as the words they sent.
bool ContainsMemoryCompilerExecution(std::string_view text);

namespace detail {
// Each complete "<memory-compiler-execution>" block replaced by its request (at most
// 24 passes); an unclosed block is cut off with everything after it.
std::string unwrapMemoryCompilerExecution(std::string_view text);
// The request an execution block's JSON records: planner_ir.source_event, else the
// top-level source_event, trimmed; "" when the JSON does not decode.
std::string memoryCompilerSourceEvent(std::string_view json_text);
// Whether text, after leading blanks and line ends and after skipping leading
// language, memory-update, background-jobs and hook-context blocks, begins with a
// complete block of the tag.
bool hasLeadingInjectedBlock(std::string_view text, std::string_view tag);
struct TrimmedBlock {
  std::string_view rest;
  bool found = false;
};
// The text after the first "</tag>" and the blanks and line ends after it; not
// found (and text unchanged) without that closing tag.
TrimmedBlock trimLeadingTransientBlock(std::string_view text, std::string_view tag);
// Blanks, tabs, carriage returns and line feeds.
inline constexpr std::string_view kBlockSpace = " \t\r\n";
}  // namespace detail

}  // namespace kestrune::agent
