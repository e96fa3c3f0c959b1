#include "tool/builtin/read_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/json.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/os_error.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/text_stream.h"
#include "tool/tool_args.h"

namespace kestrune::tool::builtin {
namespace {

namespace encoding = fileutil::encoding;

// Only the head decides between text and binary, only the sample the encoding.
constexpr size_t kHeadBytes = 8 << 10;
constexpr size_t kSampleBytes = 256 << 10;
constexpr int64_t kReadFileDefaultLimit = 2000;

constexpr std::string_view kReadFileDescription =
    "Read a text file with optional line offset/limit. Output prefixes each line with its 1-based number "
    "(e.g. "
    "`   42→...`) so subsequent edit_file calls can target exact lines. Use `offset` and `limit` to page "
    "through "
    "large files; the tool reports total length and pagination hints in a trailer.";

std::string readFileSchema() {
  Json properties = Json::object();
  properties["path"] = {{"type", "string"}, {"description", "File path"}};
  properties["offset"] = {{"type", "integer"},
                          {"minimum", 0},
                          {"description", "0-based line offset to start reading from (default 0)"}};
  properties["limit"] = {
      {"type", "integer"}, {"minimum", 1}, {"description", "Maximum lines to return (default 2000)"}};
  Json schema = {{"type", "object"}, {"properties", properties}, {"required", Json::array({"path"})}};
  return MustMarshal(schema);
}

struct ReadFileArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

Result<ReadFileArgs> decodeReadFileArgs(std::string_view raw) {
  ReadFileArgs args;
  auto parsed = ParseJson(raw);
  Error err = ErrorOf(parsed);
  if (!err) err = GetString(*parsed, "path", &args.path);
  if (!err) err = GetInt(*parsed, "offset", &args.offset);
  if (!err) err = GetInt(*parsed, "limit", &args.limit);
  if (err) return Fail(Errorf("invalid args: %w", err));
  return args;
}

// The numbered window of lines from offset, at most limit of them, with the
// trailer that says where to continue.
Result<std::string> scan(ByteSource& source, int64_t offset, int64_t limit) {
  LineScanner lines(source);
  std::string kept;  // the kept lines, each followed by "\n"
  int64_t count = 0, kept_count = 0;
  bool more = false;
  for (;;) {
    auto line = lines.Next();
    if (!line) return Fail(Errorf("scan: %w", line.error()));
    if (!*line) break;
    ++count;
    if (count <= offset) continue;
    if (kept_count == limit) {
      more = true;
      break;
    }
    kept.append(**line).push_back('\n');
    ++kept_count;
  }
  if (count == 0) return std::string("(empty file)");
  if (kept_count == 0) return Sprintf("(offset %d is past EOF — file has %d lines)", offset, count);

  const size_t width = std::to_string(offset + kept_count).size();
  std::string out;
  out.reserve(kept.size() + static_cast<size_t>(kept_count) * (width + 4));
  size_t pos = 0;
  for (int64_t n = offset + 1; n <= offset + kept_count; ++n) {
    std::string number = std::to_string(n);
    out.append(width - number.size(), ' ').append(number).append("→");
    size_t end = kept.find('\n', pos);
    out.append(kept, pos, end + 1 - pos);
    pos = end + 1;
  }
  if (more) out += Sprintf("\n[more lines below; pass offset=%d to continue]\n", offset + kept_count);
  return out;
}

// A failure to open or read, in the words the model sees: an external path names
// only its token, never the folder behind it.
Error readError(const ResolvedPath& where, const Error& err) {
  if (where.external) return Error::New(Sprintf("read %s: %s", where.display_path, where.ErrorText(err)));
  return Errorf("read %s: %w", where.display_path, err);
}

// The text of an open file, by the encoding its first bytes show, as the window
// of lines from offset.
Result<std::string> readText(fileutil::File& file, const ResolvedPath& where, int64_t offset, int64_t limit) {
  std::string head;
  auto head_ended = ReadUpTo(file, head, kHeadBytes);
  if (!head_ended) return Fail(readError(where, head_ended.error()));
  auto read_whole = [&]() -> Result<std::string> {
    // UTF-16 is decoded whole, so its size is bounded as the editors' is.
    auto rest = readAllBounded(file, where.display_path, kMaxTextFileBytes);
    if (!rest) return Fail(readError(where, rest.error()));
    return head + *rest;
  };

  if (head.starts_with("\xEF\xBB\xBF")) {
    FileSource source(&file, head.substr(3));
    return scan(source, offset, limit);
  }
  if (encoding::Kind marked = encoding::DetectQuick(head); marked != encoding::Kind::kUTF8) {
    StringSource source(encoding::Decode(TRY(read_whole()), marked));
    return scan(source, offset, limit);
  }
  if (auto [kind, unmarked] = encoding::DetectUTF16NoBOM(head); unmarked) {
    StringSource source(encoding::Decode(TRY(read_whole()), kind));
    return scan(source, offset, limit);
  }
  if (head.find('\0') != std::string::npos) {
    if (where.external) {
      return Fail(Error::New(
          Sprintf("binary file %s (NUL byte detected); not shown by read_file", where.display_path)));
    }
    return Fail(Error::New(Sprintf("binary file %s (NUL byte detected); use `bash hexdump` or another tool",
                                   where.display_path)));
  }

  std::string sample = std::move(head);
  bool ended = *head_ended;
  if (!ended) {
    auto sample_ended = ReadUpTo(file, sample, kSampleBytes);
    if (!sample_ended) return Fail(readError(where, sample_ended.error()));
    ended = *sample_ended;
  }
  const bool gb18030 = encoding::Detect(wholeLines(sample, ended)) == encoding::Kind::kGB18030;
  auto raw = std::make_unique<FileSource>(&file, std::move(sample));
  if (gb18030) {
    GB18030Source source(std::move(raw));
    return scan(source, offset, limit);
  }
  return scan(*raw, offset, limit);
}

// The path the kernel reports for the open file: what was opened, whatever the
// spelling that led there.
Result<std::string> openedPath(const fileutil::File& file, std::string_view shown) {
  std::string link = "/proc/self/fd/" + std::to_string(file.fd());
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(fileutil::PathError("resolve", shown, errno));
  if (static_cast<size_t>(n) >= buf.size()) return Fail(fileutil::PathError("resolve", shown, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

class ReadFile final : public Tool, public SnipHinter {
 public:
  ReadFile(std::string work_dir, std::shared_ptr<const PathResolver> paths,
           std::vector<std::string> forbid_roots, ReadRefusal refused)
      : work_dir_(std::move(work_dir)),
        paths_(std::move(paths)),
        forbid_roots_(std::move(forbid_roots)),
        refused_(std::move(refused)) {}

  std::string Description() const override { return std::string(kReadFileDescription); }
  std::string Name() const override { return std::string(kReadFileName); }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    static const std::string schema = readFileSchema();
    return schema;
  }
  tool::SnipHint SnipHint() const override { return {120, 12, 12000, 2000}; }

  ExecuteResult Execute(const Context&, std::string_view args) const override {
    return executeResult(read(args));
  }

 private:
  Result<std::string> read(std::string_view raw) const;

  std::string work_dir_;
  std::shared_ptr<const PathResolver> paths_;
  std::vector<std::string> forbid_roots_;
  ReadRefusal refused_;
};

Result<std::string> ReadFile::read(std::string_view raw) const {
  ReadFileArgs args = TRY(decodeReadFileArgs(raw));
  if (args.path.empty()) return Fail(Error::New("path is required"));
  TRY(refuseNulPath(args.path));
  ResolvedPath where = resolveReadablePath(work_dir_, args.path, paths_.get());

  // The real path is what is checked and what is opened, with no link followed on
  // the way, so a link swapped in after the check cannot lead into a forbidden root.
  auto check = checkRead(forbid_roots_, where.path);
  if (!check) return Fail(readError(where, check.error()));
  // A forbidden file answers exactly as a missing one, so its existence stays hidden.
  if (check->forbidden) return Fail(readError(where, fileutil::PathError("open", where.path, ENOENT)));

  auto info = statNoFollow(check->real, where.path);
  if (!info) return Fail(readError(where, info.error()));
  if (S_ISDIR(info->st_mode)) {
    return Fail(Error::New(Sprintf(
        "%s is a directory, not a file — use the ls tool to list it, or read a specific file inside it",
        where.display_path)));
  }
  // A pipe, a device or a socket could block the read or never end.
  if (!S_ISREG(info->st_mode)) return Fail(notRegularFileError(where.display_path));
  auto file = openRegularFile(check->real, where.display_path);
  if (!file) return Fail(readError(where, file.error()));
  if (refused_) {
    // Judged by the handle that is read: no later swap of a link changes what it is.
    // The path it was opened at (no link followed on the way) is judged too, in case
    // a folder above it was renamed since.
    auto opened = openedPath(*file, where.display_path);
    if (!opened) return Fail(readError(where, opened.error()));
    if (refused_(*opened) || refused_(check->real))
      return Fail(Error::New(Sprintf("read %s: %s", where.display_path, kReadRefusedText)));
  }
  int64_t offset = args.offset < 0 ? 0 : args.offset;
  int64_t limit = args.limit < 1 ? kReadFileDefaultLimit : args.limit;
  return readText(*file, where, offset, limit);
}

}  // namespace

ToolPtr NewReadFile(std::string work_dir, std::shared_ptr<const PathResolver> paths,
                    std::vector<std::string> forbid_roots, ReadRefusal refused) {
  return std::make_shared<ReadFile>(std::move(work_dir), std::move(paths), std::move(forbid_roots),
                                    std::move(refused));
}

}  // namespace kestrune::tool::builtin
