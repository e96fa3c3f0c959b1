// The secret index's pure rules: normalising a value, matching a query, the scope,
// the equality and validity of what a file holds, and the derivation of its key.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <memory>
#include <set>

#include "base/strings.h"
#include "knowledge/service.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_crypto.h"
#include "knowledge/vault/protected_index.h"

namespace kestrune::knowledge::vault {
namespace {

bool indexControlRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F);
}

size_t indexRuneLength(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

// The byte length of the normalised form of in, or 0 when in cannot be normalised.
size_t normalizedIndexLength(std::string_view in) {
  if (in.empty() || in.size() > kMaxProtectedSecretBytes || !strings::ValidUTF8(in)) return 0;
  size_t n = 0;
  bool pending = false;
  for (size_t at = 0; at < in.size();) {
    const strings::DecodedRune d = strings::DecodeRune(in, at);
    at += d.size;
    if (strings::IsSpace(d.rune)) {
      pending = n > 0;
      continue;
    }
    if (indexControlRune(d.rune)) return 0;
    n += (pending ? 1 : 0) + indexRuneLength(strings::ToLowerRune(d.rune));
    pending = false;
  }
  return n;
}

bool indexScopeListHolds(const std::vector<std::string>& list, std::string_view s) {
  for (const std::string& e : list) {
    if (e == s) return true;
  }
  return false;
}

// The next space-separated word of a normalised text from *at on; empty at the end.
std::string_view nextIndexWord(std::string_view text, size_t* at) {
  if (*at >= text.size()) return {};
  const size_t end = std::min(text.find(' ', *at), text.size());
  std::string_view word = text.substr(*at, end - *at);
  *at = end + 1;
  return word;
}

size_t indexWordCount(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 1;
  for (char c : text) n += c == ' ' ? 1 : 0;
  return n;
}

// At least one and at least half of the query's words found among value's words, each
// value word used once. The hits are the multiset intersection of the two word lists,
// so one pass over the value, pairing each of its words with the first unused equal
// query word, counts the same as walking the query; the value, far the longer, is
// read once.
bool semanticIndexMatch(std::string_view value, std::string_view query) {
  const size_t query_words = indexWordCount(query);
  if (value.empty() || query_words == 0) return false;
  std::array<std::string_view, 32> fixed{};
  std::unique_ptr<std::string_view[]> grown;
  std::string_view* pending = fixed.data();  // query words not yet paired; emptied once used
  if (query_words > fixed.size()) {
    grown = std::make_unique<std::string_view[]>(query_words);
    pending = grown.get();
  }
  size_t qat = 0;
  for (size_t k = 0; k < query_words; ++k) pending[k] = nextIndexWord(query, &qat);
  const size_t needed = std::max<size_t>(1, (query_words + 1) / 2);
  size_t hits = 0;
  size_t vat = 0;
  for (std::string_view v = nextIndexWord(value, &vat); !v.empty(); v = nextIndexWord(value, &vat)) {
    for (size_t k = 0; k < query_words; ++k) {
      if (pending[k].size() == v.size() && pending[k] == v) {
        pending[k] = {};
        if (++hits >= needed) return true;
        break;
      }
    }
  }
  return false;
}

struct indexKdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

}  // namespace

bool protectedIndexScopeMatches(const ProtectedIndexScope& scope, const ProtectedItem& item) {
  return scope.all_items || indexScopeListHolds(scope.item_ids, item.id) ||
         indexScopeListHolds(scope.categories, item.category) ||
         indexScopeListHolds(scope.project_ids, item.project_id);
}

bool normalizeProtectedIndexValue(std::string_view in, std::string* out) {
  clearOwnedBytes(nullptr, *out);
  out->clear();
  const size_t n = normalizedIndexLength(in);
  if (n == 0) return false;
  // Exactly the bytes measured: appending never outgrows the buffer, so it never moves.
  out->reserve(n);
  bool pending = false;
  for (size_t at = 0; at < in.size();) {
    const strings::DecodedRune d = strings::DecodeRune(in, at);
    at += d.size;
    if (strings::IsSpace(d.rune)) {
      pending = !out->empty();
      continue;
    }
    if (pending) out->push_back(' ');
    strings::AppendRune(*out, strings::ToLowerRune(d.rune));
    pending = false;
  }
  return true;
}

bool protectedIndexValueMatches(std::string_view mode, std::string_view value, std::string_view query) {
  if (mode != "exact" && mode != "local_semantic") return false;
  if (!query.empty() && value.find(query) != std::string_view::npos) return true;
  return mode == "local_semantic" && semanticIndexMatch(value, query);
}

bool equalProtectedIndexConfiguration(const ProtectedIndexConfiguration& a,
                                      const ProtectedIndexConfiguration& b) {
  return encodeProtectedIndexConfiguration(a) == encodeProtectedIndexConfiguration(b);
}

bool validProtectedIndexPlaintext(const protectedIndexPlaintext& p) {
  if (p.version != 1 || p.epoch == 0) return false;
  if (!p.config.enabled || !validProtectedIndexConfiguration(p.config)) return false;
  if (p.entries.size() > kMaxProtectedIndexEntries) return false;
  std::set<std::string_view> seen;
  for (const protectedIndexEntry& e : p.entries) {
    if (!validProtectedID(e.item_id) || !seen.insert(e.item_id).second) return false;
    if (e.value.empty() || e.value.size() > kMaxProtectedSecretBytes || !strings::ValidUTF8(e.value))
      return false;
  }
  return true;
}

void clearProtectedIndexEntries(std::vector<protectedIndexEntry>& entries,
                                const ByteClearObserver& observer) {
  for (protectedIndexEntry& e : entries) clearOwnedBytes(observer, e.value);
  entries.clear();
}

void clearProtectedIndexPlaintext(protectedIndexPlaintext* p, const ByteClearObserver& observer) {
  if (p == nullptr) return;
  clearProtectedIndexEntries(p->entries, observer);
  p->config.scope.item_ids.clear();
  p->config.scope.categories.clear();
  p->config.scope.project_ids.clear();
}

Error deriveProtectedIndexKey(std::string_view master_key, std::string* out) {
  return deriveProtectedSubkey(master_key, kProtectedIndexKeyLabel, out);
}

Error deriveProtectedSubkey(std::string_view master_key, std::string_view label, std::string* out) {
  clearOwnedBytes(nullptr, *out);
  out->clear();
  if (master_key.size() != kProtectedKeySize) return kErrProtectedMasterKeyUnavailable;
  std::unique_ptr<EVP_KDF, indexKdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return kErrProtectedMasterKeyUnavailable;
  std::unique_ptr<EVP_KDF_CTX, indexKdfFree> kctx(EVP_KDF_CTX_new(kdf.get()));
  if (!kctx) return kErrProtectedMasterKeyUnavailable;
  // No salt: HKDF then extracts with HashLen zero bytes, which is the empty salt.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(master_key.data()),
                                        master_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  out->assign(kProtectedKeySize, '\0');
  if (EVP_KDF_derive(kctx.get(), reinterpret_cast<unsigned char*>(out->data()), out->size(), params) != 1) {
    clearOwnedBytes(nullptr, *out);
    out->clear();
    return kErrProtectedMasterKeyUnavailable;
  }
  return {};
}

}  // namespace kestrune::knowledge::vault
