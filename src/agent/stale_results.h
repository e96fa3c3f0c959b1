// Stale tool-result maintenance: before the transcript is summarised, large tool
// results in its middle (between the pinned prefix and the recent tail) are shrunk in
// place. Snip mode keeps a result's first and last lines (or bytes) behind a stub that
// says where the whole result was archived; prune mode replaces a result, or an
// earlier snipped stub, by a one-line stub. The Agent's passes are
// SnipStaleToolResults and PruneStaleToolResults (agent.h); the rewriting is here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "provider/message.h"
#include "tool/tool.h"

namespace kestrune::agent {

enum class MaintainMode { kSnip, kPrune };

// The outcome of one pass.
struct PruneStats {
  int64_t results = 0;      // results rewritten
  int64_t saved_chars = 0;  // old minus new length in bytes, summed (may shrink for tiny gains)
  std::string archive;      // the archive file this pass wrote; empty when none
};

inline constexpr std::string_view kSnippedMarker = "[snipped tool result — ";
inline constexpr std::string_view kElidedMarker = "[elided tool result — ";
inline constexpr std::string_view kNotArchived = "not archived";
// Results shorter than this are never touched.
inline constexpr size_t kMinMaintainBytes = 1024;

inline constexpr tool::SnipHint kWriterSnipHint{40, 40, 8000, 8000};
inline constexpr tool::SnipHint kReadOnlySnipHint{80, 12, 10000, 2000};

bool shouldMaintainToolResult(MaintainMode mode, const provider::Message& m);
// The new content of a result: the snipped stub in snip mode, the elided stub in prune mode.
std::string rewriteToolResult(MaintainMode mode, std::string_view archive, const tool::SnipHint& hint,
                              const provider::Message& m);
std::string snipToolResult(std::string_view archive, const tool::SnipHint& hint, const provider::Message& m);
std::string pruneToolResult(std::string_view archive, const provider::Message& m);
// The full length in bytes of the result content stands for (read from a snipped stub).
int64_t originalToolBytes(std::string_view content);
// The archive a snipped stub names; empty for other content or "not archived".
std::string originalToolArchive(std::string_view content);

}  // namespace kestrune::agent
