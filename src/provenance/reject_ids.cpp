/*
 * Draws random ids for selective rejects and derives the token that names a workspace root. Both
 * kinds of id are a prefix, a dash and hex, but one comes from a random source and the other from
 * a file identity, so the same directory yields the same token again. Failures come back as errors
 * with context.
 */
#include "provenance/reject_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/random.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"
#include "provenance/ids.h"

namespace kestrune::provenance {

RandomSource SecureRandom() {
  return [](void* buf, size_t n) {
    RandomFill(buf, n);
    return Error();
  };
}

Result<std::string> randomRejectID(std::string_view prefix, const RandomSource& random) {
  unsigned char bytes[24];
  // An empty std::function would throw when called, so it becomes an ordinary error here.
  Error err = random ? random(bytes, sizeof bytes) : Error::New("no random source");
  if (err) return std::unexpected(Errorf("generate %s authority id: %w", prefix, err));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(prefix);
  id += '-';
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

std::string RejectRootToken(std::string_view file_identity) {
  return hashID("root", file_identity);
}

Result<RejectRoot> RejectRootIdentity(const fileutil::File& root) {
  if (!root.valid()) return std::unexpected(Error::New("workspace root handle is nil"));
  // Reopening "." relative to the held descriptor keeps the lookup on that directory even if its
  // path is renamed or replaced; O_DIRECTORY refuses a handle on anything else.
  const int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        Errorf("open workspace root identity: %w", fileutil::PathError("open", ".", errno)));
  }
  fileutil::File dir(fd, ".");
  auto identity = fileutil::fileidentity::File(dir.fd());
  if (!identity) return std::unexpected(Errorf("identify workspace root handle: %w", identity.error()));
  return RejectRoot{RejectRootToken(*identity), *identity};
}

}  // namespace kestrune::provenance
