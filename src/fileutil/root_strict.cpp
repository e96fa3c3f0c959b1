#include "fileutil/root_strict.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/os_error.h"

namespace kestrune::fileutil {
namespace detail {

RootStrictAtomicOps defaultRootStrictAtomicOps() {
  RootStrictAtomicOps ops;
  ops.write = [](File& f, std::string_view data) { return f.WriteAll(data); };
  ops.rename = renamePinnedTempFile;
  ops.prepare_temp_mode = [](File& tmp, mode_t mode) { return tmp.Chmod(mode & 0777); };
  // Non-blocking, so a FIFO swapped in at the name cannot hold the write up; only
  // the regular file the rename installed is synced.
  ops.open_final = [](const Root* root, const std::string& name) -> Result<File> {
    auto f = root->OpenFile(name, O_RDONLY | O_NONBLOCK);
    if (!f) return f;
    auto st = f->Stat();
    if (!st) return Fail(st.error());
    if (!S_ISREG(st->st_mode)) return Fail(Error::New("final target is not a regular file"));
    return f;
  };
  // The mode was already set on the temporary file before the rename.
  ops.apply_final_mode = [](File&, mode_t) { return Error(); };
  ops.sync_file = [](File& f) { return f.Sync(); };
  ops.sync_dir = [](const Root* root, const std::string& dir) -> Error {
    auto d = root->OpenDir(dir);
    if (!d) return d.error();
    Error sync_err = d->Sync();
    Error close_err = d->Close();
    return Join({sync_err, close_err});
  };
  return ops;
}

StrictResult atomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm, const RootStrictAtomicOps& ops) {
  if (root == nullptr || !IsLocal(name))
    return {false, Errorf("strict rooted atomic write: invalid path %q", name)};
  const LocalName n = SplitLocalName(name);
  const std::string& target = n.clean;
  if (n.dir != ".") {
    mode_t dir_mode = (perm & 077) != 0 ? 0755 : 0700;
    if (Error err = root->MkdirAll(n.dir, dir_mode)) {
      return {false, Errorf("strict rooted atomic create dir for %s: %w", target, err)};
    }
  }
  const mode_t mode = perm & 0777;
  auto parent = root->OpenParent(target);
  if (!parent) return {false, Errorf("strict rooted atomic create tmp for %s: %w", target, parent.error())};
  CreateTempResult created = createPinnedTempFile(parent->dir, n.base, mode, ops.slot_names);
  if (created.err) return {false, Errorf("strict rooted atomic create tmp for %s: %w", target, created.err)};
  if (created.exhausted) {
    return {false, Errorf("strict rooted atomic create tmp for %s: exhausted unique names", target)};
  }
  LockedTemp& tmp = created.temp;
  auto fail = [&](Error err) -> StrictResult {
    (void)tmp.file().Close();
    (void)removePinnedTempFile(parent->dir, tmp.name());
    return {false, std::move(err)};
  };
  if (Error err = ops.write(tmp.file(), data))
    return fail(Errorf("strict rooted atomic write tmp for %s: %w", target, err));
  if (Error err = ops.prepare_temp_mode(tmp.file(), mode)) {
    return fail(Errorf("strict rooted atomic chmod tmp for %s: %w", target, err));
  }
  if (Error err = ops.sync_file(tmp.file()))
    return fail(Errorf("strict rooted atomic fsync tmp for %s: %w", target, err));
  if (Error err = tmp.file().Close()) {
    (void)removePinnedTempFile(parent->dir, tmp.name());
    return {false, Errorf("strict rooted atomic close tmp for %s: %w", target, err)};
  }
  if (Error err = ops.rename(parent->dir, tmp.name(), n.base)) {
    (void)removePinnedTempFile(parent->dir, tmp.name());
    return {false, Errorf("strict rooted atomic replace %s: %w", target, err)};
  }
  tmp.Unlock();
  SweepStaleTemps(parent->dir.fd(), StrictTempNames(n.base));
  if (ops.unflushed) return {true, {}};

  auto final_file = ops.open_final(root, target);
  if (!final_file)
    return {true, Errorf("strict rooted atomic open final %s: %w", target, final_file.error())};
  if (Error err = ops.apply_final_mode(*final_file, mode)) {
    return {true, Errorf("strict rooted atomic chmod final %s: %w", target, err)};
  }
  if (Error err = ops.sync_file(*final_file))
    return {true, Errorf("strict rooted atomic fsync final %s: %w", target, err)};
  if (Error err = final_file->Close())
    return {true, Errorf("strict rooted atomic close final %s: %w", target, err)};
  if (Error err = ops.sync_dir(root, n.dir))
    return {true, Errorf("strict rooted atomic fsync dir for %s: %w", target, err)};
  return {true, {}};
}

}  // namespace detail

StrictResult AtomicWriteFileRootStrict(const Root* root, std::string_view name, std::string_view data,
                                       mode_t perm) {
  return detail::atomicWriteFileRootStrict(root, name, data, perm, detail::defaultRootStrictAtomicOps());
}

StrictResult AtomicWriteFileRootStrictUnflushed(const Root* root, std::string_view name, std::string_view data,
                                                mode_t perm) {
  detail::RootStrictAtomicOps ops = detail::defaultRootStrictAtomicOps();
  ops.unflushed = true;
  return detail::atomicWriteFileRootStrict(root, name, data, perm, ops);
}

Error SyncDirRootStrict(const Root* root, std::string_view dir) {
  if (root == nullptr) return Error::New("strict rooted directory flush: no root");
  std::string clean = dir.empty() ? "." : std::string(dir);
  if (clean != "." && !IsLocal(clean)) return Errorf("strict rooted directory flush: invalid path %q", dir);
  return detail::defaultRootStrictAtomicOps().sync_dir(root, clean);
}

RemoveResult RemoveFileRootStrict(const Root* root, std::string_view name) {
  if (root == nullptr || !IsLocal(name))
    return {false, Errorf("strict rooted remove: invalid path %q", name)};
  const detail::LocalName n = detail::SplitLocalName(name);
  if (Error err = root->Remove(n.clean)) {
    if (IsNotExist(err)) return {false, {}};
    return {false, err};
  }
  if (Error err = detail::defaultRootStrictAtomicOps().sync_dir(root, n.dir)) return {true, err};
  return {true, {}};
}

}  // namespace kestrune::fileutil
