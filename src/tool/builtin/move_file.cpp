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
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

Result<struct stat> statPath(const std::string& path, bool follow) {
  struct stat info {};
  int rc = follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return Fail(fileutil::PathError("stat", path, errno));
  return info;
}

Error removePath(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fileutil::PathError("remove", path, errno);
  return {};
}

// The directory entry a path names: its parent's real path and its own last name,
// so that a link is moved as a link and not followed.
Result<std::string> entryPath(const std::string& path) {
  std::string parent = TRY(realPath(filepath::Dir(path)));
  return filepath::Join(parent, filepath::Base(path));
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
  Error renameSameFileDestination(const std::string& from, const std::string& to) const;
  Error copyRegularFileAndRemoveSource(const std::string& from, const std::string& to,
                                       const struct stat& info) const;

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

  auto source_info = statPath(source, true);
  if (!source_info) return Fail(source_info.error());
  if (S_ISDIR(source_info->st_mode)) {
    return Fail(Error::New(Sprintf("%s is a directory; move_file only moves files", source)));
  }
  if (filepath::Clean(source) == filepath::Clean(destination)) {
    return Sprintf("%s is already at %s; no changes made", source, destination);
  }

  bool destination_existed = false;
  if (auto info = statPath(destination, true); info) {
    if (!fileutil::SameFile(*info, *source_info)) {
      return Fail(Error::New(Sprintf("destination %s already exists", destination)));
    }
    destination_existed = true;
  } else if (!fileutil::IsNotExist(info.error())) {
    return Fail(info.error());
  } else if (statPath(destination, false)) {
    // A dangling link is an entry too; the move never replaces one.
    return Fail(Error::New(Sprintf("destination %s already exists", destination)));
  }

  if (std::string parent = filepath::Dir(destination); !parent.empty() && parent != ".") {
    if (Error err = fileutil::MkdirAllPath(parent, 0755)) return Fail(Errorf("mkdir %s: %w", parent, err));
  }
  const std::string from = TRY(entryPath(source));
  const std::string to = TRY(entryPath(destination));
  // A destination that is the source under another name goes through a temporary
  // name at once: rename(2) between two links of one file succeeds and does
  // nothing, which would leave the source in place.
  Error err = destination_existed ? renameSameFileDestination(from, to) : rename_(from, to);
  if (err && !destination_existed && isCrossDeviceMove(err)) {
    err = copyRegularFileAndRemoveSource(from, to, *source_info);
  }
  if (err) return Fail(Errorf("move %s to %s: %w", source, destination, err));
  return Sprintf("moved %s to %s", source, destination);
}

Error MoveFile::renameSameFileDestination(const std::string& from, const std::string& to) const {
  const std::string dir = filepath::Dir(from);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = filepath::Join(dir, ".kestrune-move-" + RandomHex(8));
    auto file = fileutil::File::Open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (file) {
      if (Error err = file->Close()) {
        (void)removePath(temp);
        return err;
      }
      break;
    }
    if (!fileutil::IsExist(file.error()) || attempt == 100) return file.error();
  }
  TRY(removePath(temp));
  TRY(rename_(from, temp));

  auto restore = [&](const Error& cause) -> Error {
    if (Error restore_err = rename_(temp, from))
      return Errorf("%w; restore %s: %v", cause, from, restore_err);
    return cause;
  };
  if (Error err = removePath(to); err && !fileutil::IsNotExist(err)) return restore(err);
  if (Error err = rename_(temp, to)) return restore(err);
  return {};
}

Error MoveFile::copyRegularFileAndRemoveSource(const std::string& from, const std::string& to,
                                               const struct stat& info) const {
  if (!S_ISREG(info.st_mode)) return Error::New("cross-filesystem fallback only supports regular files");
  fileutil::File in = TRY(fileutil::File::Open(from, O_RDONLY));
  fileutil::File out = TRY(fileutil::File::Open(to, O_WRONLY | O_CREAT | O_EXCL, info.st_mode & 0777));
  // Until the source is gone, a failure removes the copy, so there are never two.
  auto fail = [&](const Error& err) {
    (void)out.Close();
    (void)removePath(to);
    return err;
  };
  // The creation mode is filtered by the umask; the copy gets the source's bits.
  if (Error err = out.Chmod(info.st_mode & 0777)) return fail(err);
  char buf[64 << 10];
  for (;;) {
    auto n = in.Read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (Error err = out.WriteAll(std::string_view(buf, *n))) return fail(err);
  }
  if (Error err = out.Close()) return fail(err);
  if (Error err = in.Close()) return fail(err);
  if (Error err = removePath(from)) return fail(err);
  return {};
}

}  // namespace

Error platformRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fileutil::LinkError("rename", from, to, errno);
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
