#include "tool/builtin/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/path_resolver.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

// The directory entry a path names: its parent's real path and its own last name,
// so that a link is moved as a link and not followed.
Result<std::string> entryPath(const std::string& path) {
  std::string parent = TRY(realPath(filepath::Dir(path)));
  return filepath::Join(parent, filepath::Base(path));
}

// The status of name in dir, following a last link as the source check did.
Result<struct stat> statAt(const fileutil::Root::Parent& at, std::string_view shown, bool follow) {
  struct stat info {};
  if (::fstatat(at.dir.fd(), at.base.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(fileutil::PathError("stat", shown, errno));
  }
  return info;
}

Error removeAt(const fileutil::Root::Parent& at) {
  if (::unlinkat(at.dir.fd(), at.base.c_str(), 0) != 0) return fileutil::PathError("remove", at.base, errno);
  return {};
}

class MoveFile final : public Tool {
 public:
  MoveFile(WriterTarget target, RenameFunc rename) : target_(std::move(target)), rename_(std::move(rename)) {}

  std::string Description() const override {
    return "Move or rename a file from source_path to destination_path. Creates the destination parent "
           "directory as needed. Use instead of shell mv, Move-Item, or ren for file moves so workspace "
           "confinement and file-edit permissions apply.";
  }
  std::string Name() const override { return std::string(kMoveFileName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["source_path"] = {{"type", "string"}, {"description", "Existing file path to move"}};
    properties["destination_path"] = {{"type", "string"},
                                      {"description", "Destination file path; must not already exist"}};
    return MustMarshal({{"type", "object"},
                        {"properties", properties},
                        {"required", Json::array({"source_path", "destination_path"})}});
  }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    return executeResult(move(raw));
  }

 private:
  Result<std::string> move(std::string_view raw) const;
  Error renameSameFileDestination(const fileutil::Root::Parent& from, const fileutil::Root::Parent& to) const;
  Error copyRegularFileAndRemoveSource(const std::string& source_real, const fileutil::Root::Parent& from,
                                       const fileutil::Root::Parent& to) const;

  WriterTarget target_;
  RenameFunc rename_;
};

Result<std::string> MoveFile::move(std::string_view raw) const {
  Json json = TRY(parseToolArgs(raw));
  std::string source_arg, destination_arg;
  TRY(argsError(GetString(json, "source_path", &source_arg)));
  TRY(argsError(GetString(json, "destination_path", &destination_arg)));
  if (source_arg.empty()) return Fail(Error::New("source_path is required"));
  if (destination_arg.empty()) return Fail(Error::New("destination_path is required"));
  const std::string source = resolveIn(target_.work_dir, source_arg);
  const std::string destination = resolveIn(target_.work_dir, destination_arg);
  TRY(writablePath(target_, source));
  TRY(writablePath(target_, destination));

  // Each entry is checked as it was resolved, and from then on reached through
  // directory handles opened along that real path without following links, so a
  // folder swapped for a link meanwhile makes the move fail instead of leading it
  // out of the roots.
  const std::string from_entry = TRY(entryPath(source));
  const std::string to_entry = TRY(entryPath(destination));
  const std::string source_real = TRY(writablePath(target_, from_entry));
  TRY(writablePath(target_, to_entry));
  const fileutil::Root::Parent from = TRY(openParentNoFollow(from_entry, source, false));
  auto source_info = statAt(from, source, true);
  if (!source_info) return Fail(source_info.error());
  if (S_ISDIR(source_info->st_mode)) {
    return Fail(Error::New(Sprintf("%s is a directory; move_file only moves files", source)));
  }
  if (filepath::Clean(source) == filepath::Clean(destination)) {
    return Sprintf("%s is already at %s; no changes made", source, destination);
  }

  const fileutil::Root::Parent to = TRY(openParentNoFollow(to_entry, destination, true));
  bool destination_existed = false;
  if (auto info = statAt(to, destination, true); info) {
    if (!fileutil::SameFile(*info, *source_info)) {
      return Fail(Error::New(Sprintf("destination %s already exists", destination)));
    }
    destination_existed = true;
  } else if (!fileutil::IsNotExist(info.error())) {
    return Fail(info.error());
  } else if (statAt(to, destination, false)) {
    // A dangling link is an entry too; the move never replaces one.
    return Fail(Error::New(Sprintf("destination %s already exists", destination)));
  }

  // A destination that is the source under another name goes through a temporary
  // name at once: rename(2) between two links of one file succeeds and does
  // nothing, which would leave the source in place.
  Error err = destination_existed ? renameSameFileDestination(from, to)
                                  : rename_(from.dir, from.base, to.dir, to.base);
  if (err && !destination_existed && isCrossDeviceMove(err)) {
    err = copyRegularFileAndRemoveSource(source_real, from, to);
  }
  if (err) return Fail(Errorf("move %s to %s: %w", source, destination, err));
  return Sprintf("moved %s to %s", source, destination);
}

Error MoveFile::renameSameFileDestination(const fileutil::Root::Parent& from,
                                          const fileutil::Root::Parent& to) const {
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = ".kestrune-move-" + RandomHex(8);
    int fd =
        ::openat(from.dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST || attempt == 100) return fileutil::PathError("open", temp, errno);
  }
  const fileutil::Root::Parent held{fileutil::File(::dup(from.dir.fd()), from.dir.Name()), temp};
  TRY(removeAt(held));
  TRY(rename_(from.dir, from.base, held.dir, held.base));

  auto restore = [&](const Error& cause) -> Error {
    if (Error restore_err = rename_(held.dir, held.base, from.dir, from.base))
      return Errorf("%w; restore %s: %v", cause, from.base, restore_err);
    return cause;
  };
  if (Error err = removeAt(to); err && !fileutil::IsNotExist(err)) return restore(err);
  if (Error err = rename_(held.dir, held.base, to.dir, to.base)) return restore(err);
  return {};
}

// The copy reads the source's checked target (a link is copied as the file it
// names) and creates the destination in its checked directory.
Error MoveFile::copyRegularFileAndRemoveSource(const std::string& source_real,
                                               const fileutil::Root::Parent& from,
                                               const fileutil::Root::Parent& to) const {
  auto in = openRegularFile(source_real, from.base);
  if (!in) return Error::New("cross-filesystem fallback only supports regular files");
  const struct stat info = TRY(in->Stat());
  int fd = ::openat(to.dir.fd(), to.base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    info.st_mode & 0777);
  if (fd < 0) return fileutil::PathError("open", to.base, errno);
  fileutil::File out(fd, to.base);
  // Until the source is gone, a failure removes the copy, so there are never two.
  auto fail = [&](const Error& err) {
    (void)out.Close();
    (void)removeAt(to);
    return err;
  };
  // The creation mode is filtered by the umask; the copy gets the source's bits.
  if (Error err = out.Chmod(info.st_mode & 0777)) return fail(err);
  char buf[64 << 10];
  for (;;) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error err = out.WriteAll(std::string_view(buf, *n))) return fail(err);
  }
  if (Error err = out.Close()) return fail(err);
  if (Error err = in->Close()) return fail(err);
  if (Error err = removeAt(from)) return fail(err);
  return {};
}

}  // namespace

Error platformRename(const fileutil::File& from_dir, const std::string& from, const fileutil::File& to_dir,
                     const std::string& to) {
  if (::renameat(from_dir.fd(), from.c_str(), to_dir.fd(), to.c_str()) != 0) {
    return fileutil::LinkError("rename", from, to, errno);
  }
  return {};
}

bool isCrossDeviceMove(const Error& err) {
  const auto* detail = err.As<filepath::FileError>();
  if (detail == nullptr || detail->op != "rename" || err.Causes().size() != 1) return false;
  const std::string inner = strings::ToLower(err.Causes()[0].Text());
  for (std::string_view mark : {"cross-device", "different device", "different disk", "not same device"}) {
    if (strings::Contains(inner, mark)) return true;
  }
  return false;
}

ToolPtr NewMoveFile(WriterTarget target, RenameFunc rename) {
  return std::make_shared<MoveFile>(std::move(target), std::move(rename));
}

}  // namespace kestrune::tool::builtin
