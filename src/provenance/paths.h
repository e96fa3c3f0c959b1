// Which workspace file a path names, and which files a write receipt names. Every
// path that reaches attribution goes through normalizeCandidatePath, so "./a",
// "a/" and "<root>/a" are one file and nothing outside the root is ever attributed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/records.h"

namespace kestrune::provenance {

// The workspace-relative clean form of path, or empty when it has none: an absolute
// path is taken relative to root (which must itself be absolute); a relative one is
// only cleaned and never consults root. A result climbing out with ".." is empty.
std::string normalizeCandidatePath(std::string_view root, std::string_view path);

// The receipt's primary path (when not blank) and then every entry of its path list,
// as written, duplicates kept. Views into receipt.
std::vector<std::string_view> receiptMemberPaths(const checkpoint::WriteReceipt& receipt);

// The member paths trimmed and cleaned, without blanks, "." and repeats, in
// first-seen order: the files the receipt really touched.
std::vector<std::string> uniqueReceiptMemberPaths(const checkpoint::WriteReceipt& receipt);

}  // namespace kestrune::provenance
