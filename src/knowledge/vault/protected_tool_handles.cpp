// Tool handles: the desktop prepares a binding when it hands a tool an opaque handle,
// and resolves it when the tool needs the secret. The binding names the item, its
// project, the epoch and a size limit, so any epoch advance, a moved item or a grown
// secret ends it; it carries an HMAC under a key derived from the master key, so a
// binding changed in between is never taken for the one the policy allowed.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// The info of the binding key's derivation: the product, the purpose, a NUL and a
// version mark, apart from every other label of the vault.
constexpr std::string_view kProtectedToolBindingKeyLabel{"kestrune-protected-tool-binding-key\0v1", 38};
constexpr size_t kToolBindingSealSize = 32;

void appendSealNumber(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// Length first, so no two field lists give the same bytes.
void appendSealField(std::string& out, std::string_view field) {
  appendSealNumber(out, field.size());
  out.append(field);
}

// HMAC-SHA256 over the length-prefixed fields; empty when the key cannot be made.
std::string toolBindingSeal(std::string_view master_key, const ProtectedToolHandleBinding& b) {
  std::string key;
  protectedBytesWipe key_wipe(nullptr, key);
  if (deriveProtectedSubkey(master_key, kProtectedToolBindingKeyLabel, &key)) return {};
  std::string fields;
  appendSealField(fields, b.ItemID);
  appendSealField(fields, b.ProjectID);
  appendSealNumber(fields, b.Epoch);
  appendSealNumber(fields, static_cast<uint64_t>(b.MaxBytes));
  std::string tag(kToolBindingSealSize, '\0');
  size_t written = 0;
  char digest[] = "SHA256";
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
                reinterpret_cast<const unsigned char*>(fields.data()), fields.size(),
                reinterpret_cast<unsigned char*>(tag.data()), tag.size(), &written) == nullptr ||
      written != tag.size()) {
    return {};
  }
  return tag;
}

bool validToolBindingSeal(std::string_view master_key, const ProtectedToolHandleBinding& b) {
  if (b.Seal.size() != kToolBindingSealSize) return false;
  const std::string want = toolBindingSeal(master_key, b);
  return want.size() == kToolBindingSealSize && CRYPTO_memcmp(want.data(), b.Seal.data(), want.size()) == 0;
}

bool validToolHandleSize(int64_t max_bytes) {
  return max_bytes >= 1 && max_bytes <= static_cast<int64_t>(kMaxProtectedSecretBytes);
}

ProtectedPolicyDecision toolPolicy(const ProtectedItem& item, const ProtectedAccessContext& access) {
  ProtectedPolicyRequest r;
  r.Item = item;
  r.Operation = "act";
  r.Actor = access.actor();
  r.AuthoritativeUserIntent = access.authoritativeCurrentUser();
  r.Authenticated = access.authenticated();
  return EvaluateProtectedPolicy(r);
}

}  // namespace

Result<ProtectedToolHandleBinding> ProtectedVault::PrepareProtectedToolHandle(
    const Context& ctx, std::string_view item_id, int64_t max_bytes, const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "handle_issue") || !validProtectedID(item_id) ||
      !validToolHandleSize(max_bytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(std::string(item_id));
  if (it == read.state.items->end()) return Fail(kErrProtectedItemNotFound);
  const protectedVaultRecord& record = it->second;
  const ProtectedPolicyDecision d = toolPolicy(record.item, access);
  if (!d.Allowed) return Fail(protectedPolicyError(d));
  if (record.secret.secret.size() > static_cast<size_t>(max_bytes) ||
      static_cast<uint64_t>(record.item.policy.epoch) != read.state.settings->epoch) {
    return Fail(kErrProtectedAccessDenied);
  }
  ProtectedToolHandleBinding binding{.ItemID = record.item.id,
                                     .ProjectID = record.item.project_id,
                                     .Epoch = static_cast<uint64_t>(record.item.policy.epoch),
                                     .MaxBytes = max_bytes,
                                     .Seal = ""};
  binding.Seal = toolBindingSeal(key_, binding);
  if (binding.Seal.empty()) return Fail(kErrProtectedMasterKeyUnavailable);
  return binding;
}

Result<ProtectedSecret> ProtectedVault::ResolveProtectedForTool(const Context& ctx,
                                                                const ProtectedToolHandleBinding& binding,
                                                                const ProtectedAccessContext& access) {
  TRY(protectedContextError(ctx));
  if (!validProtectedLocalAccess(access, "tool_inject") || !validProtectedID(binding.ItemID) ||
      binding.Epoch == 0 || !validToolHandleSize(binding.MaxBytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  protectedStateWipe wipe(nullptr, read.state);
  // Only a binding this vault prepared, unchanged, names anything.
  if (!validToolBindingSeal(key_, binding)) return Fail(kErrProtectedAccessDenied);
  auto it = read.state.items->find(binding.ItemID);
  if (it == read.state.items->end()) return Fail(kErrProtectedItemNotFound);
  const protectedVaultRecord& record = it->second;
  if (binding.Epoch != read.state.settings->epoch ||
      binding.Epoch != static_cast<uint64_t>(record.item.policy.epoch) ||
      binding.ProjectID != record.item.project_id ||
      record.secret.secret.size() > static_cast<size_t>(binding.MaxBytes)) {
    return Fail(kErrProtectedAccessDenied);
  }
  const ProtectedPolicyDecision d = toolPolicy(record.item, access);
  if (!d.Allowed) return Fail(protectedPolicyError(d));
  appendAccessEventsLocked(
      read.state, {protectedAccessEvent(access, "act", binding.ItemID, d, "injected", nowLocked())}, limits_);
  ProtectedSecret out{.item_id = binding.ItemID, .secret = record.secret.secret};
  protectedWriteResult written = writeStateLocked(read.state, read);
  if (written.err) {
    clearOwnedBytes(nullptr, out.secret);
    return Fail(written.err);
  }
  return out;
}

}  // namespace kestrune::knowledge::vault
