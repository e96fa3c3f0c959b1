/*
 * Cuts "@" tokens out of a text and checks a single token against the disk. parseRefTokens scans
 * from an "@" to the next white space and looks at no file. classifyRef turns a token into a Ref
 * when its path exists. Neither keeps state between calls.
 */
#include "control/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/strings.h"
#include "control/collaborators.h"
#include "control/ref_sources.h"
#include "control/refs_block.h"
#include "control/refs_read.h"
#include "event/event.h"

namespace kestrune::control {
namespace detail {
namespace {

bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> parseRefTokens(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = text.find('@', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < text.size() && !IsRegexSpace(text[j])) ++j;
    if (j == i + 1) {
      ++i;
      continue;
    }
    std::string token(strings::TrimRight(text.substr(i + 1, j - i - 1), ".,;!?)]}"));
    // The scan goes on behind the token, so a second "@" inside it starts nothing: "@a@b" gives
    // "a@b".
    i = j;
    if (!token.empty() && std::find(out.begin(), out.end(), token) == out.end())
      out.push_back(std::move(token));
  }
  return out;
}

std::optional<Ref> classifyRef(const std::string& token) {
  struct stat st {};
  // stat follows links, so a link whose target is gone is no reference; a folder passes and is
  // kFile too.
  if (::stat(token.c_str(), &st) != 0) return std::nullopt;
  Ref ref{RefKind::kFile, "", "", token, "", "", token};
  if (isAttachmentRef(token) && isImageAttachmentRef(token)) ref.kind = RefKind::kAttachmentImage;
  return ref;
}

}  // namespace detail

}  // namespace kestrune::control
