// Fixtures for the reject tests: an authority the way the host builds one (the
// file's hunks cut from its before and current bytes), and a workspace on disk whose
// root the host opens twice.
#pragma once

#include <fcntl.h>

#include <string>
#include <utility>

#include "fileutil/file.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/test_util.h"
#include "provenance/hunks.h"
#include "provenance/reject_ids.h"
#include "provenance/reject_records.h"
#include "provenance/test_fixtures.h"
#include "provenance/text.h"

namespace kestrune::provenance::testing {

// The error of a result; success where the test expected a failure reads as such.
template <class T>
Error FailureOf(const Result<T>& r) {
  return r ? Error::New("<succeeded>") : r.error();
}

inline RejectSnapshotAuthority AuthorityOf(std::string before, std::string current,
                                           std::string path = "a.txt", std::string tab = "tab-1") {
  RejectSnapshotAuthority a;
  a.tab_id = std::move(tab);
  a.scope = {"root-0123456789abcdef0123456789abcdef", "session-1", 3, 7};
  a.file.path = path;
  a.file.sources = {std::string(kSourceAgent)};
  a.file.hunk_eligible = true;
  auto text = exactUTF8(before);
  a.file.earliest_before = TextSnap(path, text ? text->text : before);
  a.file.current = Fp(current);
  a.before_bytes = std::move(before);
  a.current_bytes = std::move(current);
  a.hunk_result = BuildHunks(a.scope, a.before_bytes, a.file, a.current_bytes);
  a.root_identity = a.scope.root_id;
  a.root_handle_identity = "unix:1:2";
  a.controller_boot_id = "boot-1";
  return a;
}

// n numbered lines tag0..tag(n-1), each ending with a line feed.
inline std::string NumberedLines(int n, std::string_view tag) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(tag) + std::to_string(i) + "\n";
  return out;
}

// A workspace directory and fresh directory handles on it.
class Workspace {
 public:
  const std::string& path() const { return dir_.path(); }
  fileutil::File OpenRoot() const {
    auto f = fileutil::File::Open(dir_.path(), O_RDONLY | O_DIRECTORY);
    return f ? std::move(*f) : fileutil::File();
  }
  std::string Identity() const { return *fileutil::fileidentity::Path(dir_.path()); }

 private:
  fileutil::testing::TempDir dir_;
};

// a with ws's root: its identity, and both handles opened.
inline RejectSnapshotAuthority OnRoot(const Workspace& ws, RejectSnapshotAuthority a) {
  a.root_handle_identity = ws.Identity();
  a.root_identity = RejectRootToken(a.root_handle_identity);
  a.root_handle = ws.OpenRoot();
  a.preview_root_handle = ws.OpenRoot();
  return a;
}

// The authority the host gives for ws's a.txt: its bytes read from disk through the
// root, its hunks cut against before, and both root handles opened.
inline Result<RejectSnapshotAuthority> ResolveFromDisk(const Workspace& ws, std::string before,
                                                       std::string tab = "tab-1") {
  fileutil::Root root = TRY(fileutil::Root::Open(ws.path()));
  std::string current = TRY(fileutil::ReadFileRootStrictReauthorized(&root, "a.txt"));
  return OnRoot(ws, AuthorityOf(std::move(before), std::move(current), "a.txt", std::move(tab)));
}

// An authority over ws with both of its root handles opened, as the host gives it.
inline RejectSnapshotAuthority OpenedAuthority(const Workspace& ws, std::string before, std::string current,
                                               std::string tab = "tab-1") {
  return OnRoot(ws, AuthorityOf(std::move(before), std::move(current), "a.txt", std::move(tab)));
}

}  // namespace kestrune::provenance::testing
