/*
 * Draws random bytes from the kernel and shapes them into strings, ids and numbers. RandomFill is
 * the one place that makes the system call, so its retry and abort rules hold for the other
 * functions too.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hash.h"

namespace kestrune {

void RandomFill(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may deliver fewer bytes than asked, so the loop continues behind what has arrived.
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RandomFill(out.data(), n);
  return out;
}

std::string RandomHex(size_t n_bytes) {
  return HexEncode(RandomBytes(n_bytes));
}

std::string RandomID(std::string_view prefix, size_t n_bytes) {
  std::string out(prefix);
  out.append(RandomHex(n_bytes));
  return out;
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  RandomFill(&v, sizeof v);
  return v;
}

uint64_t RandomIntn(uint64_t n) {
  if (n <= 1) return 0;
  // Values below 2^64 mod n would make the low results more likely; draw again.
  const uint64_t threshold = (0 - n) % n;
  // For n = 10 the threshold is 2^64 mod 10 = 6: draws 0 to 5 are repeated.
  for (;;) {
    uint64_t v = RandomUint64();
    if (v >= threshold) return v % n;
  }
}

}  // namespace kestrune
