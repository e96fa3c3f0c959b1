// The architecture this program was built for, in the names Go's runtime uses
// ("amd64", "arm64", ...): the update manifests, the crash records, the account
// client's label and the environment section all speak them. The build's, not the
// kernel's: a 32-bit build on a 64-bit kernel still needs 32-bit packages.
#pragma once

#include <string_view>

namespace kestrune {

constexpr std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace kestrune
