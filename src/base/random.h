// Secure random bytes and identifiers from the kernel (getrandom(2)). These never
// fail: if the kernel refuses randomness the process aborts with a message, as Go's
// crypto/rand does, because continuing with weak ids or keys would be worse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// n secure random bytes.
std::string RandomBytes(size_t n);

// Fills buf with secure random bytes.
void RandomFill(void* buf, size_t n);

// Lower-case hex of n random bytes (2n characters).
std::string RandomHex(size_t n_bytes);

// prefix followed by RandomHex(n_bytes), e.g. RandomID("tab_", 8) = "tab_" + 16 hex.
std::string RandomID(std::string_view prefix, size_t n_bytes);

uint64_t RandomUint64();

// Uniform in [0, n) without modulo bias; n must be positive (0 gives 0).
uint64_t RandomIntn(uint64_t n);

}  // namespace kestrune
