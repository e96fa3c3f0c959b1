/*
 * Turns a flat list of branches into an indented text tree, and resolves typed text to one branch
 * of such a list. FormatBranchTree gives the list to TreeWriter, whose constructor links children
 * to parents by index and whose Render walks down from the roots. The row texts come from the free
 * functions below it. resolveBranch shares shortBranchID with the tree, so a short id read off a
 * row can be typed back.
 */
#include "control/branch_tree.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/strings.h"
#include "i18n/shown.h"

namespace kestrune::control {
namespace {

constexpr size_t kShortIDMax = 18;
constexpr int kTitleWidth = 32;
constexpr int kTitleWidthPerDepth = 4;
constexpr int kTitleWidthMin = 18;

// True for empty text too, so callers check the length before they cut a piece out.
bool Digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first n code points of s.
std::string firstRunesOf(std::string_view s, size_t n) {
  // pos counts bytes and moves by whole code points, so a multi-byte character is never split.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += strings::DecodeRune(s, pos).size;
  return std::string(s.substr(0, pos));
}

// Borrows the branches and the current id rather than copying them, so both must outlive the
// writer.
class TreeWriter {
 public:
  TreeWriter(const std::vector<agent::BranchInfo>& branches, std::string_view current_id)
      : branches_(branches), current_(current_id) {
    std::map<std::string_view, size_t> by_id;
    // emplace keeps the first entry of a repeated id, and children attach to that one.
    for (size_t i = 0; i < branches.size(); ++i) by_id.emplace(branches[i].meta.id, i);
    children_.resize(branches.size());
    for (size_t i = 0; i < branches.size(); ++i) {
      auto parent = by_id.find(branches[i].meta.parent_id);
      // A branch whose parent is not in the list becomes a root, so it still appears.
      if (!branches[i].meta.parent_id.empty() && parent != by_id.end()) {
        children_[parent->second].push_back(i);
      } else {
        roots_.push_back(i);
      }
    }
  }

  std::string Render() {
    out_ = std::string(i18n::Say(i18n::text::kBranchTreeHeader)) + "\n";
    for (size_t r = 0; r < roots_.size(); ++r) Show(roots_[r], "", r + 1 == roots_.size(), 0);
    // Only sessions that no root leads to are left: those in or below a cycle.
    for (size_t i = 0; i < branches_.size(); ++i) Show(i, "", true, 0);
    while (!out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

 private:
  void Show(size_t i, const std::string& prefix, bool last, int depth) {
    const agent::BranchInfo& b = branches_[i];
    // Marking the id before descending ends cycles: if A and B name each other as parent, neither
    // is a root, Render's second loop shows A with B below it, and the return to A stops here. It
    // also prints a repeated id once.
    if (!shown_.insert(b.meta.id).second) return;
    out_ += Sprintf("%s%s %s  %s  %s%s\n", prefix, last ? "└─" : "├─", shortBranchID(b.meta.id),
                    branchTitle(depth, b), turnText(b.turns), b.meta.id == current_ ? "  " + std::string(i18n::Say(i18n::text::kBranchTreeCurrent)) : std::string());
    const auto& kids = children_[i];
    // Three columns per level, matching the connector and its space; the bar continues only while
    // siblings follow below.
    std::string next = prefix + (last ? "   " : "│  ");
    for (size_t k = 0; k < kids.size(); ++k) Show(kids[k], next, k + 1 == kids.size(), depth + 1);
  }

  const std::vector<agent::BranchInfo>& branches_;
  std::string_view current_;
  std::vector<std::vector<size_t>> children_;
  std::vector<size_t> roots_;
  std::set<std::string> shown_;
  std::string out_;
};

}  // namespace

std::string oneLineBranch(std::string_view text, size_t max) {
  // Any run of whitespace, line breaks included, becomes one space, so a multi-line preview stays
  // on one row.
  std::string line = strings::Join(strings::Fields(text), " ");
  // A max of 0 means no limit.
  if (max == 0 || strings::RuneCount(line) <= max) return line;
  if (max == 1) return firstRunesOf(line, 1);
  return firstRunesOf(line, max - 1) + "...";
}

std::string shortBranchID(std::string_view id) {
  // The size test comes first because the indexing after it needs 16 characters. With it,
  // "20260101-093015.123456789-main" becomes "0101-093015.123": the first four digits are dropped
  // and at most three are kept after the dot.
  bool timed =
      id.size() >= 16 && Digits(id.substr(0, 8)) && id[8] == '-' && Digits(id.substr(9, 6)) && id[15] == '.';
  if (!timed) return oneLineBranch(id, kShortIDMax);
  std::string out = std::string(id.substr(4, 4)) + "-" + std::string(id.substr(9, 6));
  size_t n = 0;
  while (n < 3 && 16 + n < id.size() && Digits(id.substr(16 + n, 1))) ++n;
  // Without a digit after the dot, the dot is left out as well.
  if (n > 0) out += "." + std::string(id.substr(16, n));
  return out;
}

// Looks at the first character and at substrings without parsing, so any text starting with "["
// gets the array label. nullopt means the text can be shown as it is.
std::optional<std::string> structuredBranchLabel(std::string_view text) {
  std::string_view trimmed = strings::TrimSpace(text);
  if (trimmed.starts_with("[")) return std::string(i18n::Say(i18n::text::kBranchLabelJsonArray));
  if (!trimmed.starts_with("{")) return std::nullopt;
  std::string lower = strings::ToLower(trimmed);
  // Tested before the error keys, so {"msg":"Success","error":null} is labelled a success.
  if (strings::Contains(lower, "\"msg\"") && strings::Contains(lower, "success"))
    return std::string(i18n::Say(i18n::text::kBranchLabelJsonSuccess));
  if (!strings::Contains(lower, "\"error\"") && !strings::Contains(lower, "\"errors\""))
    return std::string(i18n::Say(i18n::text::kBranchLabelJsonObject));
  return std::string(i18n::Say(i18n::text::kBranchLabelJsonError));
}

std::string branchTitle(int depth, const agent::BranchInfo& branch) {
  std::string_view source = strings::TrimSpace(branch.meta.name);
  if (source.empty()) source = strings::TrimSpace(branch.preview);
  if (auto label = structuredBranchLabel(source)) return *label;
  // Deeper rows get less title to offset their indent: 32 at depth 0, 20 at depth 3, and 18 from
  // depth 4 on, where the subtraction alone would give 16.
  int width = std::max(kTitleWidth - kTitleWidthPerDepth * depth, kTitleWidthMin);
  std::string title = oneLineBranch(source, static_cast<size_t>(width));
  return title.empty() ? std::string(i18n::Say(i18n::text::kBranchUntitled)) : title;
}

std::string branchDisplayName(const agent::BranchInfo& branch) {
  std::string_view name = strings::TrimSpace(branch.meta.name);
  // A blank name leaves the id alone; otherwise the id follows the name, since names need not be
  // unique.
  if (name.empty()) return branch.meta.id;
  return Sprintf("%s (%s)", name, branch.meta.id);
}

std::string turnText(int64_t turns) {
  return turns == 1 ? std::string(i18n::Say(i18n::text::kBranchTreeOneTurn))
                    : i18n::SayF(i18n::text::kBranchTreeTurnsFmt, turns);
}

std::string FormatBranchTree(const std::vector<agent::BranchInfo>& branches, std::string_view current_id) {
  if (branches.empty()) return std::string(i18n::Say(i18n::text::kBranchTreeNone));
  return TreeWriter(branches, current_id).Render();
}

// An id match, ignoring case, returns at once even after other candidates were collected: with ids
// "a1" and "a", the query "a" gives "a". Weaker matches count only if there is exactly one.
Result<agent::BranchInfo> resolveBranch(const std::vector<agent::BranchInfo>& branches,
                                        std::string_view query) {
  std::string lower = strings::ToLower(query);
  std::vector<const agent::BranchInfo*> candidates;
  for (const auto& b : branches) {
    const std::string& id = b.meta.id;
    if (id == query || strings::EqualFold(id, query)) return b;
    std::string_view name = strings::TrimSpace(b.meta.name);
    bool named = !name.empty() && strings::ToLower(name) == lower;
    if (named || strings::ToLower(id).starts_with(lower) ||
        strings::ToLower(shortBranchID(id)).starts_with(lower)) {
      // A full name ranks no higher than an id prefix, so "main" is ambiguous between a branch
      // named "main" and another whose id starts with "main".
      candidates.push_back(&b);
    } else if (b.path == query) {
      // A path must match exactly, case included, and also ends the search.
      return b;
    }
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.empty()) return Fail(i18n::SayError(i18n::text::kErrBranchNotFoundFmt, query));
  return Fail(i18n::SayError(i18n::text::kErrBranchAmbiguousFmt, query));
}

}  // namespace kestrune::control
