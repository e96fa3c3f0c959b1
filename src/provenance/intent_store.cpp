/*
 * Keeps at most one reject intent as a file in a given directory, written so that a reader finds
 * either the old intent or the new one, not a half-written mix. Persist validates and encodes the
 * intent, writes it to a temporary sibling, syncs it, renames it into place and syncs the
 * directory. Load decodes what is there, and Clear loads first so that it removes only the intent
 * the caller names. One mutex covers each of these calls, and after Close they are refused. The
 * file operations are passed in, so they can be replaced.
 */
#include "provenance/intent_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "mutation/lease.h"

namespace kestrune::provenance {
namespace {

class durableIntentStore : public rejectIntentStore {
 public:
  // The path is built from dir_ because the parameter has been moved from by then; this needs dir_
  // to be declared before path_.
  durableIntentStore(std::string dir, rejectIntentStoreOps ops)
      : dir_(std::move(dir)),
        path_(filepath::Join(dir_, std::string(kRejectIntentFile))),
        ops_(std::move(ops)) {}

  std::string Path() const override { return path_; }

  Result<bool> Persist(const rejectIntent& intent) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(kErrIntentStoreClosed);
    TRY(validateRejectIntent(intent));
    std::string bytes = TRY(marshalRejectIntent(intent));
    TRY(persistLocked(bytes));
    return true;
  }

  Result<std::optional<rejectIntent>> Load() override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(kErrIntentStoreClosed);
    return loadLocked();
  }

  // Clearing when no intent exists succeeds, so a repeated call does no harm. An intent with
  // another id stays in place and gives an error that wraps kErrRecoveryMismatch, and one that
  // cannot be loaded is not removed either.
  Result<bool> Clear(std::string_view id) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(kErrIntentStoreClosed);
    std::optional<rejectIntent> current = TRY(loadLocked());
    if (!current) return true;
    if (current->id != id) {
      return std::unexpected(Errorf("%w: durable intent %q", mutation::kErrRecoveryMismatch, current->id));
    }
    fileutil::RemoveResult removed = ops_.remove(path_);
    if (removed.err) {
      return std::unexpected(
          Errorf("durably clear selective reject intent committed=%t: %w", removed.removed, removed.err));
    }
    // No error but nothing removed is accepted only if the path is really gone, for instance
    // because the file vanished after it was loaded.
    if (!removed.removed) {
      struct stat st {};
      if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) {
        return std::unexpected(Error::New("durably clear selective reject intent did not commit"));
      }
    }
    return true;
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  Error writeAll(fileutil::File& file, std::string_view bytes) {
    while (!bytes.empty()) {
      Result<size_t> n = ops_.write(file, bytes);
      if (!n) return Errorf("write selective reject intent: %w", n.error());
      // A count of zero would keep the loop running for ever, and one beyond the remaining bytes
      // would break remove_prefix.
      if (*n < 1 || *n > bytes.size())
        return Errorf("write selective reject intent: %w", fileutil::kErrShortWrite);
      bytes.remove_prefix(*n);
    }
    return {};
  }

  // Writes a temporary sibling and renames it over the intent; until the rename has
  // committed the temporary file is removed on every way out.
  Error persistLocked(std::string_view bytes) {
    std::string name = filepath::Join(dir_, ".selective-reject-intent.tmp-XXXXXX");
    // mkostemp replaces the X's in name itself, so the File and the cleanup below get the real
    // path. The sibling lies in the same directory, which the rename needs to stay within one file
    // system.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
      return Errorf("create selective reject intent temp: %w", fileutil::PathError("open", name, errno));
    }
    fileutil::File file(fd, name);
    bool committed = false;
    struct cleanup {
      const std::string& name;
      const bool& committed;
      ~cleanup() {
        if (!committed) ::unlink(name.c_str());
      }
    } remove_tmp{name, committed};
    TRY(writeAll(file, bytes));
    if (Error err = file.Chmod(0600)) return Errorf("chmod selective reject intent: %w", err);
    // The contents are synced before the rename; otherwise a crash could leave the final name
    // pointing at incomplete data.
    if (Error err = ops_.sync_file(file)) return Errorf("fsync selective reject intent: %w", err);
    if (Error err = file.Close()) return Errorf("close selective reject intent: %w", err);
    fileutil::StrictResult replaced = ops_.replace(name, path_);
    // Taken over before the error is looked at, because a replace can report both a commit and an
    // error. The cleanup holds a reference to this flag and reads it on the way out.
    committed = replaced.committed;
    if (replaced.err) {
      return Errorf("strict replace selective reject intent committed=%t: %w", replaced.committed,
                    replaced.err);
    }
    if (!replaced.committed) return Error::New("strict replace selective reject intent did not commit");
    // A failure here comes after the rename: Persist reports an error although the new intent
    // already stands at the path.
    if (Error err = ops_.sync_dir(dir_)) return Errorf("fsync selective reject intent directory: %w", err);
    return {};
  }

  Result<std::optional<rejectIntent>> loadLocked() {
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is refused as not regular. O_NOFOLLOW
    // below makes the open fail if a link has taken its place in between.
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      return std::unexpected(
          Errorf("stat selective reject intent: %w", fileutil::PathError("lstat", path_, errno)));
    }
    // Kept, as the decoder's refusals are: a binding change blocks the workspace with
    // them, and the changes panel says the block in the language of each ask.
    if (!S_ISREG(st.st_mode)) return std::unexpected(i18n::SayKeptError(i18n::text::kRejectIntentNotRegular));
    Result<fileutil::File> file = fileutil::File::Open(path_, O_RDONLY | O_NOFOLLOW);
    if (!file) return std::unexpected(i18n::SayKeptError(i18n::text::kRejectIntentReadFmt, file.error()));
    Result<std::string> bytes = file->ReadAll();
    if (!bytes) return std::unexpected(i18n::SayKeptError(i18n::text::kRejectIntentReadFmt, bytes.error()));
    return TRY(decodeRejectIntent(*bytes));
  }

  std::mutex mu_;
  const std::string dir_;
  const std::string path_;
  const rejectIntentStoreOps ops_;
  bool closed_ = false;
};

}  // namespace

rejectIntentStoreOps defaultRejectIntentStoreOps() {
  rejectIntentStoreOps ops;
  ops.write = [](fileutil::File& f, std::string_view data) { return f.Write(data); };
  ops.sync_file = [](fileutil::File& f) { return f.Sync(); };
  ops.replace = fileutil::RenameFileStrict;
  ops.sync_dir = fileutil::SyncDirStrict;
  ops.remove = fileutil::RemoveFileStrict;
  return ops;
}

Result<std::unique_ptr<rejectIntentStore>> openRejectIntentStoreWithOps(const std::string& dir,
                                                                        rejectIntentStoreOps ops) {
  if (strings::TrimSpace(dir).empty()) {
    return std::unexpected(Error::New("selective reject intent requires a session-owned directory"));
  }
  std::string clean = filepath::Clean(dir);
  if (!filepath::IsAbs(clean))
    return std::unexpected(Error::New("selective reject intent directory must be absolute"));
  if (Error err = fileutil::MkdirAllPath(clean, 0700)) {
    return std::unexpected(Errorf("create selective reject session directory: %w", err));
  }
  // An operation left unset is reported when the store is opened, not in the middle of a later
  // write or removal.
  if (!ops.write || !ops.sync_file || !ops.replace || !ops.sync_dir || !ops.remove) {
    return std::unexpected(Error::New("selective reject intent store operations are incomplete"));
  }
  return std::make_unique<durableIntentStore>(std::move(clean), std::move(ops));
}

Result<std::unique_ptr<rejectIntentStore>> OpenRejectIntentStore(const std::string& dir) {
  return openRejectIntentStoreWithOps(dir, defaultRejectIntentStoreOps());
}

}  // namespace kestrune::provenance
