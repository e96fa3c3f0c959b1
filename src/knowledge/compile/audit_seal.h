// The sealing of a model's raw answer for its audit record: AES-256-GCM under a
// 32-byte key kept as the credential KESTRUNE_KNOWLEDGE_AUDIT_KEY of the user's
// credentials file, bound by its associated data to the record's id, decision,
// provider and model. The key is made on first need, once, even when several
// processes first need it at the same moment; a key an earlier build kept in the
// keyring is moved into the file, and audits sealed with it still open.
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

// Where the audit key is kept: the credential of that name, only in the user's
// credentials file (never the process environment, never a project's files).
inline constexpr std::string_view kAuditKeyCredential = "KESTRUNE_KNOWLEDGE_AUDIT_KEY";
// Where earlier builds kept it.
inline constexpr std::string_view kAuditKeyService = "kestrune";
inline constexpr std::string_view kAuditKeyAccount = "knowledge-ai-audit-key";

// The keyring an earlier build may have left the key in, and the lock file (it holds
// no key) that serialises the key's first creation among processes.
struct AuditKeyring {
  keychain::SecretStore& secrets;
  std::string lock_path;
};

// The 32-byte key from the credentials file, made and stored there when it holds
// none (an unreachable keyring is no obstacle). A stored value that is not 32 bytes
// of unpadded base64 fails "Kestrune knowledge audit key is invalid" and no key is
// made; a failed store fails "store Kestrune knowledge audit key: %w" and the new
// key is not used; a failed lock "knowledge audit key is unavailable: %w".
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
