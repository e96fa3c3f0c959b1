// Owners of the vault's secret bytes: each wipes what it guards on every way out of
// its scope, an exception included, showing the bytes to the optional observer first.
// The core's clearOwnedBytes, replaceOwnedBytesClearing and ownedBufferToStringClearing
// (knowledge/service.h, knowledge/protected.h) do the wiping itself.
//
//   std::string plaintext;
//   protectedBytesWipe wipe(observer, plaintext);
//   protectedVaultState state = ...;
//   protectedStateWipe state_wipe(observer, state);   // state_wipe.Release() hands it on
#pragma once

#include <cstddef>
#include <string>

#include "knowledge/protected.h"
#include "knowledge/service.h"
#include "knowledge/vault/protected_types.h"

namespace kestrune::knowledge::vault {

// Reserves room for n bytes in s. A buffer of a large state (tens of megabytes, made
// afresh on every save and open) is backed by huge pages where the system offers
// them: its first touch then costs one fault per 2 MiB instead of one per 4 KiB,
// which would otherwise cost more than the cipher itself.
void reserveProtectedBytes(std::string& s, size_t n);

// An empty buffer with room for n bytes: one of the large buffers kept from earlier
// saves and opens when one is big enough (its pages are then in place, where a fresh
// one of tens of megabytes costs a fault per page on every operation), else a fresh
// one reserved with reserveProtectedBytes.
std::string takeProtectedBuffer(size_t n);
// Keeps a large buffer for takeProtectedBuffer; a small one is freed. Its bytes must
// hold nothing secret (wiped plaintext, or sealed bytes); the system may reclaim its
// pages while it is kept.
void keepProtectedBuffer(std::string&& s);

// Sizes s to n bytes without writing them first: the caller writes every one of them
// (or wipes them) before they are read. The room is reserved beforehand, since the
// library's own growing path may hand the writer more bytes than asked for.
inline void resizeForOverwrite(std::string& s, size_t n) {
  if (n > s.capacity()) reserveProtectedBytes(s, n);
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
}

class protectedBytesWipe {
 public:
  protectedBytesWipe(const ByteClearObserver& observer, std::string& bytes) : observer_(observer), bytes_(bytes) {}
  protectedBytesWipe(const protectedBytesWipe&) = delete;
  protectedBytesWipe& operator=(const protectedBytesWipe&) = delete;
  ~protectedBytesWipe() { clearOwnedBytes(observer_, bytes_); }

 private:
  ByteClearObserver observer_;
  std::string& bytes_;
};

// protectedBytesWipe for a buffer that is kept for the next operation once wiped.
class protectedBufferWipe {
 public:
  protectedBufferWipe(const ByteClearObserver& observer, std::string& bytes)
      : observer_(observer), bytes_(bytes) {}
  protectedBufferWipe(const protectedBufferWipe&) = delete;
  protectedBufferWipe& operator=(const protectedBufferWipe&) = delete;
  ~protectedBufferWipe() {
    clearOwnedBytes(observer_, bytes_);
    keepProtectedBuffer(std::move(bytes_));
  }

 private:
  ByteClearObserver observer_;
  std::string& bytes_;
};

// Wipes a decoded state unless Release hands it on.
class protectedStateWipe {
 public:
  protectedStateWipe(const ByteClearObserver& observer, protectedVaultState& state)
      : observer_(observer), state_(state) {}
  protectedStateWipe(const protectedStateWipe&) = delete;
  protectedStateWipe& operator=(const protectedStateWipe&) = delete;
  ~protectedStateWipe() {
    if (armed_) clearProtectedVaultState(state_, observer_);
  }
  void Release() { armed_ = false; }

 private:
  ByteClearObserver observer_;
  protectedVaultState& state_;
  bool armed_ = true;
};

}  // namespace kestrune::knowledge::vault
