// What the desktop's native confirmation dialog shows of an item, and the sealed token
// that only this module hands out for it.
#include "base/strings.h"
#include "knowledge/vault/errors.h"
#include "knowledge/vault/protected_bytes.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault {
namespace {

// Its address is the seal: no code outside this file can name it.
constexpr char kConfirmationSeal = 0;
// The limit counts the ellipsis: 80 runes stay whole, while 81 become 79 and the ellipsis.
constexpr size_t kConfirmationMaxRunes = 80;

// Covers the C0 controls, DEL with the C1 controls, and format characters, which could otherwise
// change how the dialog's text reads without being visible.
bool hiddenRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || strings::IsFormat(r);
}

}  // namespace

bool ProtectedHostConfirmationContext::sealed() const {
  // Compares addresses, not values: a pointer to some other zero byte doesn't pass.
  return seal_ == &kConfirmationSeal;
}

ProtectedHostConfirmationContext NewProtectedHostConfirmationContext() {
  return ProtectedHostConfirmationContext(&kConfirmationSeal);
}

std::string boundedProtectedConfirmationMetadata(std::string_view text) {
  std::vector<char32_t> runes;
  bool space_due = false;
  for (size_t pos = 0; pos < text.size();) {
    const strings::DecodedRune d = strings::DecodeRune(text, pos);
    pos += d.size;
    if (strings::IsSpace(d.rune)) {
      // A space is only noted here and written before the next visible rune, so runs collapse and
      // both ends are trimmed: " a\t\n b " gives "a b".
      space_due = !runes.empty();
      continue;
    }
    // Must follow the whitespace test. A newline is a control too, and dropping it here would join
    // "a\nb" into "ab".
    if (hiddenRune(d.rune)) continue;
    if (space_due) runes.push_back(U' ');
    space_due = false;
    runes.push_back(d.rune);
  }
  const bool cut = runes.size() > kConfirmationMaxRunes;
  if (cut) runes.resize(kConfirmationMaxRunes - 1);
  std::string out;
  for (char32_t r : runes) strings::AppendRune(out, r);
  if (cut) out += "…";
  return out;
}

Result<ProtectedHostConfirmationMetadata> ProtectedVault::ResolveProtectedHostConfirmationMetadata(
    const Context& ctx, const ProtectedHostConfirmationContext& confirmation, std::string_view item_id) {
  TRY(protectedContextError(ctx));
  // Refused before any lock is taken or the state is read. The suffix below also relies on this
  // check, as size() - 8 would wrap around for a shorter id.
  if (!confirmation.sealed() || !validProtectedID(item_id)) return Fail(kErrProtectedAccessDenied);
  std::lock_guard lock(mu_);
  protectedVaultLock file_lock = TRY(lockVaultLocked());
  readState read = TRY(readStateLocked());
  // Never released, so the decoded state is wiped on every return. The result's strings are built
  // before that happens.
  protectedStateWipe wipe(nullptr, read.state);
  auto it = read.state.items->find(std::string(item_id));
  if (it == read.state.items->end()) return Fail(kErrProtectedItemNotFound);
  const ProtectedItem& item = it->second.item;
  return ProtectedHostConfirmationMetadata{
      .Service = boundedProtectedConfirmationMetadata(item.service),
      .AccountAlias = boundedProtectedConfirmationMetadata(item.account_alias),
      .ItemIDSuffix = std::string(item_id.substr(item_id.size() - 8)),
  };
}

}  // namespace kestrune::knowledge::vault
