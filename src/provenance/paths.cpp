/*
 * Turns a path as written into one workspace-relative spelling, and lists the distinct paths a
 * receipt names. A cheap scan accepts paths that are already clean; the rest are trimmed, made
 * relative to the root if absolute, and cleaned. The receipt functions clean their paths without a
 * root, and nothing here keeps state.
 */
#include "provenance/paths.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::provenance {
namespace {

// Lexically inside the directory it is evaluated in.
bool isLocal(std::string_view clean) {
  // The slash in "../" matters: "../a" is refused, while a name such as "..a" is local. "." passes
  // too.
  return !clean.empty() && !filepath::IsAbs(clean) && clean != ".." && !strings::HasPrefix(clean, "../");
}

bool printableNonSpace(char c) {
  return c > ' ' && c < 0x7F;
}

}  // namespace

bool isNormalizedPath(std::string_view path) {
  if (path.empty() || path[0] == '/' || path.back() == '/') return false;
  // Only ASCII ends are judged here; anything else takes the full way.
  if (!printableNonSpace(path.front()) || !printableNonSpace(path.back())) return false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    // After the last part, end + 1 goes past the size, which ends the loop.
    start = end + 1;
  }
  return true;
}

std::string normalizeCandidatePath(std::string_view root, std::string_view path) {
  if (isNormalizedPath(path)) return std::string(path);
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string relative(trimmed);
  if (filepath::IsAbs(trimmed)) {
    if (strings::TrimSpace(root).empty()) return "";
    const std::string clean_root = filepath::Clean(root);
    if (!filepath::IsAbs(clean_root)) return "";
    auto rel = filepath::Rel(clean_root, trimmed);
    // With root "/w", "/x/a" comes out as "../x/a" and is refused.
    if (!rel || !isLocal(filepath::Clean(*rel))) return "";
    relative = std::move(*rel);
  }
  std::string clean = filepath::Clean(relative);
  return isLocal(clean) ? clean : "";
}

std::vector<std::string_view> receiptMemberPaths(const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string_view> out;
  out.reserve(receipt.paths.size() + 1);
  forEachReceiptMember(receipt, [&](std::string_view member) { out.push_back(member); });
  return out;
}

std::vector<std::string> uniqueReceiptMemberPaths(const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string> out;
  for (std::string_view member : receiptMemberPaths(receipt)) {
    std::string_view trimmed = strings::TrimSpace(member);
    if (trimmed.empty()) continue;
    std::string clean = filepath::Clean(trimmed);
    // A climbing or absolute member stays in the list, as no root is consulted here.
    if (clean == "." || std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

size_t uniqueReceiptMemberCount(const checkpoint::WriteReceipt& receipt) {
  const std::string_view first = strings::TrimSpace(receipt.path);
  for (const std::string& member : receipt.paths) {
    // Entries are compared as trimmed text, so "a" and "./a" differ here and go the full way,
    // which still counts them as one.
    if (strings::TrimSpace(member) != first) return uniqueReceiptMemberPaths(receipt).size();
  }
  if (first.empty()) return 0;
  return isNormalizedPath(first) || filepath::Clean(first) != "." ? 1 : 0;
}

}  // namespace kestrune::provenance
