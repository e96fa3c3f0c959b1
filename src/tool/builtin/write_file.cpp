/*
 * Implements the tool that replaces a whole file. Preview and Execute share the first steps:
 * decode the arguments, resolve the path against the work directory, have writablePath approve it,
 * then read what is there. Preview turns the result into a change description and touches nothing,
 * while write goes on to create directories and store the content in the file's present encoding.
 * The approved real path is used for file access and the resolved one for messages.
 */
#include "base/format.h"
#include "diff/change.h"
#include "fileutil/os_error.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/path_resolver.h"
#include "tool/builtin/text_writers.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

namespace encoding = fileutil::encoding;

struct WriteFileArgs {
  std::string path;
  std::string content;
};

// Only an empty path is refused; empty content passes, so a file can be emptied on purpose.
Result<WriteFileArgs> decodeWriteFileArgs(std::string_view raw) {
  Json json = TRY(parseToolArgs(raw));
  WriteFileArgs args;
  TRY(argsError(GetString(json, "path", &args.path)));
  TRY(argsError(GetString(json, "content", &args.content)));
  if (args.path.empty()) return Fail(Error::New("path is required"));
  return args;
}

// The file as it is now: absent (a new file) or its text and encoding.
struct Existing {
  bool exists = false;
  EncodedText file;
};

// Has three outcomes: a missing file is a success with exists false, a decodable file is a success
// with its text and kind, and anything else is an error.
Result<Existing> readExisting(const std::string& real, const std::string& path) {
  auto file = readFileEncoded(real, path);
  if (!file) {
    if (fileutil::IsNotExist(file.error())) return Existing{};
    return Fail(Errorf("read %s: %w", path, file.error()));
  }
  if (file->kind == encoding::Kind::kUndecodable) {
    // Wrapped with %w so that write can still recognise this cause with Is and tell it from other
    // read errors.
    return Fail(Errorf("read %s: %w", path, encoding::kErrUndecodable));
  }
  return Existing{true, *std::move(file)};
}

class WriteFile final : public Tool, public Previewer {
 public:
  explicit WriteFile(WriterTarget target) : target_(std::move(target)) {}

  std::string Description() const override {
    return "Write content to a file at the given path (overwriting existing content). Creates parent "
           "directories as needed.";
  }
  std::string Name() const override { return std::string(kWriteFileName); }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override {
    Json properties = Json::object();
    properties["path"] = {{"type", "string"}, {"description", "File path"}};
    properties["content"] = {{"type", "string"}, {"description", "Full content to write"}};
    return MustMarshal(
        {{"type", "object"}, {"properties", properties}, {"required", Json::array({"path", "content"})}});
  }

  ExecuteResult Execute(const Context&, std::string_view raw) const override {
    return executeResult(write(raw));
  }

  // Stricter than write about reading: any read error ends the preview, since there would be no
  // old text to compare with.
  Result<diff::Change> Preview(std::string_view raw) const override {
    WriteFileArgs args = TRY(decodeWriteFileArgs(raw));
    std::string path = resolveIn(target_.work_dir, args.path);
    std::string real = TRY(writablePath(target_, path));
    Existing existing = TRY(readExisting(real, path));
    return diff::Build(path, existing.file.text, args.content, existing.exists ? "modify" : "create");
  }

 private:
  Result<std::string> write(std::string_view raw) const {
    WriteFileArgs args = TRY(decodeWriteFileArgs(raw));
    std::string path = resolveIn(target_.work_dir, args.path);
    // The path is checked before the file is read, so a refused target fails without its content
    // having been looked at.
    std::string real = TRY(writablePath(target_, path));
    // A file that cannot be read is written as new, in UTF-8 without a mark.
    auto existing = readExisting(real, path);
    // Undecodable content stops the write, leaving those bytes in place. Other read errors carry
    // on to the write itself.
    if (!existing && existing.error().Is(encoding::kErrUndecodable)) return Fail(existing.error());
    encoding::Kind kind = existing ? existing->file.kind : encoding::Kind::kUTF8;
    // Compares decoded text and returns before any directory or file is touched. The exists test
    // matters for empty content: a missing file must still be created, not reported as unchanged.
    if (existing && existing->exists && existing->file.text == args.content) {
      return Sprintf("%s already contains the exact content; no changes made", path);
    }
    // Missing directories are made below the checked ones, never through a link.
    TRY(makeParentsNoFollow(real, path));
    if (Error err = writeFileEncoded(real, path, args.content, kind)) {
      return Fail(Errorf("write %s: %w", path, err));
    }
    // Counts the bytes of the content argument, not its characters: "é" counts as 2 in UTF-8.
    return Sprintf("wrote %d bytes to %s", args.content.size(), path);
  }

  WriterTarget target_;
};

}  // namespace

ToolPtr NewWriteFile(WriterTarget target) {
  return std::make_shared<WriteFile>(std::move(target));
}

}  // namespace kestrune::tool::builtin
