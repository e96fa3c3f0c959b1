// Identifiers and content hashes of the knowledge base. Object and operation ids are
// either random (NewID) or derived from what they name (stableID), and every stored
// id must pass validateIdentifier, which keeps an id usable as one path segment.
//
//   std::string op = knowledge::stableID("op", {"ingest", source_id});
//   TRY(knowledge::validateIdentifier(id));
//   if (!knowledge::validHash(digest)) ...
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::knowledge {

// The longest identifier, in bytes of its trimmed text.
inline constexpr size_t kMaxIdentifierBytes = 160;

// A fresh random identifier: the prefix trimmed, lower-cased and stripped of leading
// and trailing "-" ("obj" when nothing remains), "-", and 32 lower-case hex digits
// of 16 random bytes. The prefix is not checked against validateIdentifier. The
// random source never fails here (the process ends instead, as for every secure
// random read), so the error ("knowledge id: %w") is for callers' signatures only.
Result<std::string> NewID(std::string_view prefix);

// The deterministic identifier of a thing: the prefix unchanged, "-", and the first
// 16 bytes, in lower-case hex, of the SHA-256 of the parts, each followed by a zero
// byte (so the parts "a","bc" and "ab","c" differ).
std::string stableID(std::string_view prefix, std::span<const std::string_view> parts);
std::string stableID(std::string_view prefix, std::initializer_list<std::string_view> parts);

// SHA-256 of data as 64 lower-case hex digits: every content hash of the knowledge base.
std::string hashBytes(std::string_view data);

// Whether text is exactly 64 hex digits, in either letter case.
bool validHash(std::string_view text);

// The identifier rule: the text trimmed of white space must be 1 to 160 bytes of
// Unicode letters, decimal digits, "-", ".", ":" and "_", and neither "." nor ".."
// nor holding "..". Errors, in this order: "knowledge identifier is empty or too
// long", "knowledge identifier %q contains unsafe characters" (bytes that are not
// UTF-8 count as unsafe), "knowledge identifier %q is unsafe", quoting the trimmed
// text. Callers keep and use the id untrimmed.
Error validateIdentifier(std::string_view id);

}  // namespace kestrune::knowledge
