// Which workspace file a path names, and which files a write receipt names. Every
// path that reaches attribution goes through normalizeCandidatePath, so "./a",
// "a/" and "<root>/a" are one file and nothing outside the root is ever attributed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "checkpoint/records.h"

namespace kestrune::provenance {

// The workspace-relative clean form of path, or empty when it has none: an absolute
// path is taken relative to root (which must itself be absolute); a relative one is
// only cleaned and never consults root. A result climbing out with ".." is empty.
std::string normalizeCandidatePath(std::string_view root, std::string_view path);

// Whether path is already its own normal form (relative, clean, local, nothing to
// trim), so callers on hot paths can skip building it.
bool isNormalizedPath(std::string_view path);

// The receipt's primary path (when not blank) and then every entry of its path list,
// as written, duplicates kept. Views into receipt.
std::vector<std::string_view> receiptMemberPaths(const checkpoint::WriteReceipt& receipt);

// visit(member) for each of receiptMemberPaths in turn, without collecting them.
template <class Visit>
void forEachReceiptMember(const checkpoint::WriteReceipt& receipt, Visit&& visit) {
  if (!strings::TrimSpace(receipt.path).empty()) visit(std::string_view(receipt.path));
  for (const std::string& member : receipt.paths) visit(std::string_view(member));
}

// The member paths trimmed and cleaned, without blanks, "." and repeats, in
// first-seen order: the files the receipt really touched.
std::vector<std::string> uniqueReceiptMemberPaths(const checkpoint::WriteReceipt& receipt);
// Its size, without building the paths when the receipt names one path throughout.
size_t uniqueReceiptMemberCount(const checkpoint::WriteReceipt& receipt);

}  // namespace kestrune::provenance
