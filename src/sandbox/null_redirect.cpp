/*
 * Parses the command, gathers one edit for each redirection to a null device, and splices the
 * edits into a copy of the source. Working on byte positions instead of printing the tree keeps
 * the rest as typed. When the parse fails or the spans overlap, the command comes back whole, with
 * no edit applied.
 */
#include "sandbox/null_redirect.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "shellparse/syntax.h"

namespace kestrune::sandbox {
namespace {

struct Edit {
  size_t start = 0;
  size_t end = 0;
  std::string text;
};

bool isNullSink(std::string_view word) {
  return word == "/dev/null" || strings::EqualFold(word, "$null") || strings::EqualFold(word, "nul");
}

bool isDigits(std::string_view s) {
  // True for an empty string too, which lets a redirection without a descriptor through.
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Edit> nullRedirect(std::string_view text, const shellparse::Redirect& r,
                                 std::string_view sink) {
  if (r.op != ">" && r.op != ">>" && r.op != "&>" && r.op != "&>>") return std::nullopt;
  if (!isDigits(r.fd) || r.heredoc) return std::nullopt;
  const shellparse::Pos start = r.start, word_start = r.target.start, word_end = r.target.end;
  if (!shellparse::PosValid(start) || !shellparse::PosValid(word_start) || word_start < start ||
      word_end < word_start || static_cast<size_t>(word_end) > text.size())
    return std::nullopt;
  // Cut from the source with any quotes still on, so a quoted "nul" does not match.
  std::string_view word =
      text.substr(static_cast<size_t>(word_start), static_cast<size_t>(word_end - word_start));
  if (!isNullSink(word)) return std::nullopt;
  // Covers the operator, the gap and the word: in "echo hi > NUL" the bytes from 8 up to 13 become
  // ">/dev/null" when that is the sink.
  return Edit{static_cast<size_t>(start), static_cast<size_t>(word_end), r.fd + r.op + std::string(sink)};
}

}  // namespace

std::string NormalizeNullRedirects(std::string_view command, std::string_view sink) {
  auto file = shellparse::ParseBash(command);
  if (!file) return std::string(command);
  std::vector<Edit> edits;
  shellparse::WalkStmts(*file, [&](const shellparse::Stmt& stmt) {
    for (const auto& r : stmt.redirs) {
      if (auto edit = nullRedirect(command, r, sink)) edits.push_back(*std::move(edit));
    }
  });
  if (edits.empty()) return std::string(command);
  // The splice below only moves forward, so the edits must be in text order, whatever order the
  // walk found them in.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  size_t copied = 0;
  for (const auto& e : edits) {
    if (e.start < copied) return std::string(command);  // overlapping spans: the tree is not what we think
    out.append(command.substr(copied, e.start - copied));
    out.append(e.text);
    copied = e.end;
  }
  out.append(command.substr(copied));
  return out;
}

}  // namespace kestrune::sandbox
