#include "agent/store/session_store_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "fileutil/os_error.h"

namespace kestrune::agent::detail {

namespace {

// Reads straight into the result (a transcript can be tens of megabytes), sized
// by the file's length plus one byte, so the end is usually seen without growing.
// Reads file to its end into out, which is grown as needed and never shrunk (one
// byte more than the hint, so the end is usually seen without growing); the
// length read.
Result<size_t> readToEnd(fileutil::File& file, size_t size_hint, std::string& out) {
  size_t len = 0;
  auto grow = [&out](size_t size) { out.resize_and_overwrite(size, [](char*, size_t n) { return n; }); };
  if (out.size() < size_hint + 1) grow(size_hint + 1);
  for (;;) {
    if (len == out.size()) grow(len * 2);
    auto n = file.Read(out.data() + len, out.size() - len);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    len += *n;
  }
  return len;
}

struct OpenedFile {
  fileutil::File file;
  size_t size = 0;
};

Result<OpenedFile> openRegularFile(const std::string& path) {
  // Non-blocking, so a FIFO put where a session file belongs cannot hang a reader.
  auto file = fileutil::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail(Errorf("read %s: not a regular file", path));
  return OpenedFile{std::move(*file), static_cast<size_t>(st->st_size)};
}

// Pieces of this size stay in the processor's cache while they are compared.
constexpr size_t kChunkBytes = size_t{256} << 10;

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  std::string out;
  out.resize(TRY(readWholeFileInto(path, out)).size());
  return out;
}

Result<std::string_view> readWholeFileInto(const std::string& path, std::string& buffer) {
  OpenedFile opened = TRY(openRegularFile(path));
  size_t len = TRY(readToEnd(opened.file, opened.size, buffer));
  return std::string_view(buffer.data(), len);
}

Error readFileChunks(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  OpenedFile opened = TRY(openRegularFile(path));
  std::string buf;
  buf.resize_and_overwrite(kChunkBytes, [](char*, size_t n) { return n; });
  for (;;) {
    auto n = opened.file.Read(buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0 || !fn(std::string_view(buf.data(), *n))) return {};
  }
}

Error makeParentDir(const std::string& path) {
  return fileutil::MkdirAllPath(filepath::Dir(path), 0755);
}

Result<Time> modTime(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Fail(fileutil::PathError("stat", path, errno));
  return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace kestrune::agent::detail
