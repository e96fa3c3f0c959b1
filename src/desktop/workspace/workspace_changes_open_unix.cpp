// Candidate reads through the pinned root: openat one element at a time with
// O_NOFOLLOW, then a bounded read checked against the file's status and identity.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/workspace/workspace_changes_read.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/os_error.h"

namespace kestrune::desktop {

namespace {

// Turns a workspace-relative path into bytes, a SHA-256 fingerprint and a file identity, or into
// an error with an unknown observation. The batch loop runs the single-file read for each path in
// order, and that read walks the path twice, before and after reading, to compare identities. The
// batch carries the remaining budget and a map from identity to first path between iterations, so
// earlier paths affect later ones.
constexpr int kWorkspaceCandidateFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kWorkspaceCandidateDirFlags = kWorkspaceCandidateFileFlags | O_DIRECTORY;

// Expects a path already run through filepath::Clean, which leaves parent steps only at the front:
// "a/../../x" becomes "../x" and is refused, "a/../b" becomes "b" and passes.
bool WorkspaceCandidateLocal(std::string_view clean) {
  return !clean.empty() && clean[0] != '/' && clean != ".." && !strings::HasPrefix(clean, "../");
}

provenance::CurrentObservation WorkspaceCandidateUnknown() {
  return {std::string(provenance::kObservationUnknown), {}};
}

WorkspaceCandidateRead WorkspaceCandidateFailed(Error err) {
  WorkspaceCandidateRead r;
  r.observation = WorkspaceCandidateUnknown();
  r.err = std::move(err);
  return r;
}

// Up to max bytes of file (fewer at its end).
Result<std::string> ReadWorkspaceCandidateBytes(const fileutil::File& file, size_t max) {
  // A single read may return less than asked, so the loop continues until max bytes or end of
  // file; the buffer is then cut to what arrived, since the rest is zero padding.
  std::string out(max, '\0');
  size_t have = 0;
  while (have < max) {
    ssize_t n = ::read(file.fd(), out.data() + have, max - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fileutil::PathError("read", file.Name(), errno));
    if (n == 0) break;
    have += size_t(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<fileutil::File> OpenWorkspaceCandidateNoFollow(const fileutil::File* dir, std::string_view rel) {
  if (dir == nullptr || !dir->valid()) return Fail(fileutil::ErrnoError(EINVAL));
  const std::string clean = filepath::Clean(rel);
  // ".." would climb out of the root however the walk goes.
  if (!WorkspaceCandidateLocal(clean)) return Fail(fileutil::PathError("openat", clean, EINVAL));
  std::vector<std::string> parts = clean == "." ? std::vector<std::string>{"."} : strings::Split(clean, "/");
  // The loop closes cur after each step, which on the first turn would close the caller's root if
  // this were not a duplicate.
  int cur = ::fcntl(dir->fd(), F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return Fail(fileutil::PathError("dup", dir->Name(), errno));
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // O_NOFOLLOW covers only the final component of a call, so passing "dir/link/file.txt" whole
    // would follow the middle link; hence one element per call.
    int next = ::openat(cur, parts[i].c_str(), last ? kWorkspaceCandidateFileFlags : kWorkspaceCandidateDirFlags);
    if (next < 0) {
      // Saved first because fstatat and close may overwrite errno.
      const int open_errno = errno;
      struct stat st;
      // With O_DIRECTORY a link may be reported as ENOTDIR instead of ELOOP, so the element itself
      // is examined to tell a link from a plain file in the way.
      const bool link = open_errno == ELOOP ||
                        (::fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
      ::close(cur);
      if (link) return Fail(kErrWorkspaceChangeCandidateSymlink);
      return Fail(fileutil::PathError("openat", clean, open_errno));
    }
    ::close(cur);
    cur = next;
  }
  return fileutil::File(cur, clean);
}

WorkspaceCandidateRead ReadWorkspaceCandidateWithOptions(const WorkspaceChangeRoot* root, std::string_view rel,
                                                         int64_t file_limit, int64_t remaining,
                                                         const WorkspaceCandidateHooks& hooks) {
  const std::string p = filepath::Clean(strings::TrimSpace(rel));
  if (!WorkspaceCandidateLocal(p)) return WorkspaceCandidateFailed(Errorf("workspace candidate %q is not local", p));
  if (!WorkspaceChangePathAllowed(p)) return WorkspaceCandidateFailed(kErrWorkspaceChangePathProtected);
  if (root == nullptr || !root->Dir().valid())
    return WorkspaceCandidateFailed(Error::New("workspace root handle is nil"));
  if (hooks.before_open_first) hooks.before_open_first(p);
  if (hooks.before_open_second) hooks.before_open_second(p);

  auto file = OpenWorkspaceCandidateNoFollow(&root->Dir(), p);
  if (!file) {
    if (fileutil::IsNotExist(file.error())) {
      WorkspaceCandidateRead missing;
      missing.observation = {std::string(provenance::kObservationMissing), {}};
      return missing;
    }
    return WorkspaceCandidateFailed(file.error());
  }
  auto st = file->Stat();
  if (!st) return WorkspaceCandidateFailed(st.error());
  // Needed after the open, because the last element is opened without O_DIRECTORY and nonblocking,
  // so directories and FIFOs get this far.
  if (!S_ISREG(st->st_mode)) return WorkspaceCandidateFailed(Errorf("workspace candidate %q is not a regular file", p));
  auto links = fileutil::fileidentity::LinkCount(file->fd());
  if (!links) return WorkspaceCandidateFailed(links.error());
  if (*links != 1) return WorkspaceCandidateFailed(kErrWorkspaceChangeCandidateAlias);
  const int64_t size = st->st_size;
  if (file_limit > 0 && size > file_limit) return WorkspaceCandidateFailed(kErrWorkspaceChangeFileByteLimit);
  if (remaining >= 0 && size > remaining) return WorkspaceCandidateFailed(kErrWorkspaceChangeAggregateByteLimit);
  auto identity = fileutil::fileidentity::File(file->fd());
  if (!identity) return WorkspaceCandidateFailed(identity.error());
  if (hooks.before_read) hooks.before_read(p);

  // The extra byte exposes growth: a 5-byte file asks for 6, and getting 6, or 4 after truncation,
  // differs from the recorded size.
  auto bytes = ReadWorkspaceCandidateBytes(*file, size_t(size) + 1);
  if (!bytes) return WorkspaceCandidateFailed(bytes.error());
  if (int64_t(bytes->size()) != size)
    return WorkspaceCandidateFailed(Errorf("workspace candidate %q changed while reading", p));
  // The open file keeps its identity whatever happens to its name, so the name is
  // walked again: a file renamed over it meanwhile is another file.
  auto again = OpenWorkspaceCandidateNoFollow(&root->Dir(), p);
  auto again_identity = again ? fileutil::fileidentity::File(again->fd()) : Result<std::string>(Fail(again.error()));
  if (!again_identity || *again_identity != *identity)
    return WorkspaceCandidateFailed(Errorf("workspace candidate %q identity changed while reading", p));

  WorkspaceCandidateRead r;
  r.observation.state = std::string(provenance::kObservationPresent);
  // Hashed before the next statement moves the bytes away.
  r.observation.fingerprint = {true, int64_t(bytes->size()), Sha256Hex(*bytes)};
  r.bytes = std::move(*bytes);
  r.identity = std::move(*identity);
  return r;
}

WorkspaceCandidates ReadWorkspaceCandidates(const WorkspaceChangeRoot* root, const std::vector<std::string>& paths,
                                            int64_t file_limit, int64_t total_budget,
                                            const WorkspaceCandidateHook& before_open) {
  WorkspaceCandidates out;
  std::map<std::string, std::string> first_path_of;  // identity -> the first path read with it
  int64_t remaining = total_budget;
  for (const std::string& path : paths) {
    WorkspaceCandidateRead r =
        ReadWorkspaceCandidateWithOptions(root, path, file_limit, remaining, {before_open, nullptr, nullptr});
    if (r.err) {
      out.reasons[path] = WorkspaceCandidateErrorReason(r.err);
      out.observations[path] = WorkspaceCandidateUnknown();
      continue;
    }
    out.observations[path] = r.observation;
    // Missing files have an empty identity, so they must leave before the alias map or two of them
    // would look like one file.
    if (r.observation.state == provenance::kObservationMissing) {
      out.contents[path] = "";
      continue;
    }
    // emplace keeps the first path for an identity, so a third name for the same file marks that
    // first path again and itself. The same path listed twice is not an alias.
    auto [it, fresh] = first_path_of.emplace(r.identity, path);
    if (!fresh && it->second != path) {
      for (const std::string& p : {it->second, path}) {
        out.reasons[p] = "alias-candidate";
        out.observations[p] = WorkspaceCandidateUnknown();
      }
      out.contents.erase(it->second);
      continue;
    }
    // The read refused anything above remaining, so this cannot drop below zero, where a negative
    // value would mean no cap. The size is taken before the bytes are moved.
    if (remaining >= 0) remaining -= int64_t(r.bytes.size());
    out.contents[path] = std::move(r.bytes);
  }
  return out;
}

// Anything not matched, such as a system error or a file that is not regular, falls to the last
// reason.
std::string WorkspaceCandidateErrorReason(const Error& err) {
  if (err.Is(kErrWorkspaceChangeCandidateSymlink)) return "symlink-candidate";
  if (err.Is(kErrWorkspaceChangeCandidateAlias)) return "alias-candidate";
  if (err.Is(kErrWorkspaceChangeFileByteLimit)) return "file-size-limit-exceeded";
  if (err.Is(kErrWorkspaceChangeAggregateByteLimit)) return "aggregate-byte-limit-exceeded";
  if (err.Is(kErrWorkspaceChangePathProtected)) return "protected-path";
  return "fingerprint-read-failed";
}

}  // namespace kestrune::desktop
