#include "provenance/paths.h"

#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"

namespace kestrune::provenance {
namespace {

// Lexically inside the directory it is evaluated in.
bool isLocal(std::string_view clean) {
  return !clean.empty() && !filepath::IsAbs(clean) && clean != ".." && !strings::HasPrefix(clean, "../");
}

}  // namespace

std::string normalizeCandidatePath(std::string_view root, std::string_view path) {
  std::string_view trimmed = strings::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string relative(trimmed);
  if (filepath::IsAbs(trimmed)) {
    if (strings::TrimSpace(root).empty()) return "";
    const std::string clean_root = filepath::Clean(root);
    if (!filepath::IsAbs(clean_root)) return "";
    auto rel = filepath::Rel(clean_root, trimmed);
    if (!rel || !isLocal(filepath::Clean(*rel))) return "";
    relative = std::move(*rel);
  }
  std::string clean = filepath::Clean(relative);
  return isLocal(clean) ? clean : "";
}

std::vector<std::string_view> receiptMemberPaths(const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string_view> out;
  out.reserve(receipt.paths.size() + 1);
  if (!strings::TrimSpace(receipt.path).empty()) out.push_back(receipt.path);
  out.insert(out.end(), receipt.paths.begin(), receipt.paths.end());
  return out;
}

std::vector<std::string> uniqueReceiptMemberPaths(const checkpoint::WriteReceipt& receipt) {
  std::vector<std::string> out;
  for (std::string_view member : receiptMemberPaths(receipt)) {
    std::string_view trimmed = strings::TrimSpace(member);
    if (trimmed.empty()) continue;
    std::string clean = filepath::Clean(trimmed);
    if (clean == "." || std::find(out.begin(), out.end(), clean) != out.end()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

}  // namespace kestrune::provenance
