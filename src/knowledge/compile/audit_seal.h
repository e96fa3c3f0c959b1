// The sealing of a model's raw answer for its audit record: AES-256-GCM under a
// 32-byte key that lives only in the user's keyring, bound by its associated data to
// the record's id, decision, provider and model. The key is made on first use, once,
// even when several processes first need it at the same moment.
//
//   auto keys = keychain::NewSecretServiceStore();
//   AuditKeyring keyring{*keys, state_dir + "/knowledge-audit-key.lock"};
//   AIRawAudit audit = TRY(compile::SealAIRawAudit(ctx, keyring, {.decision_id = d.id, ...}));
//   TRY(compile::RecordAIRawAudit(ctx, service, audit));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"
#include "knowledge/records.h"
#include "platform/keychain/keychain.h"

namespace kestrune::knowledge::compile {

// Where the audit key is kept.
inline constexpr std::string_view kAuditKeyService = "kestrune";
inline constexpr std::string_view kAuditKeyAccount = "knowledge-ai-audit-key";

// The keyring holding the key and the lock file (it holds no key) that serialises
// its first creation among processes.
struct AuditKeyring {
  keychain::SecretStore& secrets;
  std::string lock_path;
};

// The 32-byte key, made and stored when the keyring has none. A locked or absent
// keyring fails with "knowledge audit key is unavailable: %w"; there is no fallback.
Result<std::string> knowledgeAuditKey(const Context& ctx, const AuditKeyring& keyring);

// One answer to seal, with what identifies it.
struct RawAnswer {
  std::string decision_id;
  std::string run_id;
  int64_t attempt = 0;
  std::string validation_code;
  std::string provider;
  std::string model;
  std::string text;  // exactly as received
  Time created_at;
};

// The finished record of answer: id and associated data from its identity, a fresh
// nonce, and the ciphertext with its tag, both in unpadded standard base64.
Result<AIRawAudit> SealAIRawAudit(const Context& ctx, const AuditKeyring& keyring, const RawAnswer& answer);

// The exact answer a record holds; fails when the key, the record's identity or the
// ciphertext do not belong together.
Result<std::string> OpenAIRawAudit(const Context& ctx, const AuditKeyring& keyring, const AIRawAudit& audit);

}  // namespace kestrune::knowledge::compile
