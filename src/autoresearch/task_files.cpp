/*
 * Reads and writes a task's files through a StoreDir handle, with paths built by taskRel from a
 * validated identifier. Whole JSON records are replaced atomically, while logs grow by one line
 * per append. An append first cuts the log back to its last line feed and remembers that size, so
 * a failed write can be undone. Readers decode into typed records, where a bad whole-file record
 * is an error but a bad log line is only skipped.
 */
#include "autoresearch/task_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "autoresearch/task_id.h"
#include "base/filepath.h"
#include "base/log.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/strict_write.h"

namespace kestrune::autoresearch::detail {
namespace {

const Error kErrNotRegular = Error::New("not a regular file");

// Where the whole lines of the open log end: just past its last line feed, 0 when it
// has none.
Result<off_t> wholeLinesEnd(const fileutil::File& f, off_t size) {
  // Scans backwards in blocks of up to 4096 bytes, so a long log costs little when its last line
  // is short. With size 5000 and the last line feed at offset 4500, the first read covers 904 to
  // 4999, finds it at i = 3596 and returns 904 + 3596 + 1 = 4501.
  char buf[4096];
  off_t end = size;
  while (end > 0) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end, sizeof buf));
    ssize_t got = ::pread(f.fd(), buf, want, end - static_cast<off_t>(want));
    // end has not moved yet, so an interrupted read repeats the same block.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(fileutil::PathError("read", f.Name(), errno));
    // Fewer bytes than asked for would leave part of buf unfilled, so the block is refused instead
    // of searched.
    if (static_cast<size_t>(got) != want) return Fail(fileutil::PathError("read", f.Name(), EIO));
    for (size_t i = want; i-- > 0;) {
      if (buf[i] == '\n') return end - static_cast<off_t>(want) + static_cast<off_t>(i) + 1;
    }
    end -= static_cast<off_t>(want);
  }
  return 0;
}

Error truncateTo(const fileutil::File& f, off_t size) {
  while (::ftruncate(f.fd(), size) != 0) {
    if (errno != EINTR) return fileutil::PathError("truncate", f.Name(), errno);
  }
  return {};
}

// The log's size once an unterminated tail is cut away. Cutting needs no free space,
// so a full disk does not keep the log damaged.
Result<off_t> cutTornTail(const fileutil::File& f) {
  // The type is checked before anything relies on the size, and a FIFO or device is refused here.
  struct stat st = TRY(f.Stat());
  if (!S_ISREG(st.st_mode)) return Fail(kErrNotRegular);
  off_t end = TRY(wholeLinesEnd(f, st.st_size));
  // A log holding "A", a line feed and "B" has size 3 and is cut to 2. One that ends in a line
  // feed is not touched.
  if (end != st.st_size) TRY(truncateTo(f, end));
  return end;
}

}  // namespace

Result<std::string> taskRel(std::string_view id, std::initializer_list<std::string_view> parts) {
  TRY(validateTaskID(id));
  std::vector<std::string> elems{std::string(id)};
  for (std::string_view p : parts) elems.emplace_back(p);
  std::string rel = filepath::Join(elems);
  // validateTaskID covers only the id. This check catches parts that would lead the joined path
  // out of the store directory.
  if (!fileutil::IsLocal(rel)) return Fail(Errorf("autoresearch: unsafe task-relative path %q", rel));
  return rel;
}

Error writeJSONFile(const StoreDir& dir, const std::string& rel, const Json& value) {
  // Encoding comes before any file access, so a value that cannot be encoded leaves the existing
  // file as it was.
  auto encoded = MarshalIndent(value, "", "  ");
  if (!encoded) return Errorf("autoresearch: marshal %s: %w", rel, encoded.error());
  *encoded += '\n';
  if (Error err = dir.WriteFileAtomic(rel, *encoded, kFileMode)) {
    return Errorf("autoresearch: write %s: %w", rel, err);
  }
  return {};
}

Result<Json> readJSONFile(const StoreDir& dir, const std::string& rel) {
  auto bytes = dir.ReadFile(rel);
  if (!bytes) return Fail(Errorf("read %s: %w", rel, bytes.error()));
  auto parsed = ParseJson(*bytes);
  if (!parsed) return Fail(Errorf("parse %s: %w", rel, parsed.error()));
  return parsed;
}

Error appendJSONL(const StoreDir& dir, const std::string& rel, const Json& value) {
  if (Error err = dir.MkdirAll(filepath::Dir(rel), kDirMode)) {
    return Errorf("autoresearch: create jsonl dir: %w", err);
  }
  std::string line = MustMarshal(value) + "\n";
  // Non-blocking, so a FIFO planted at the name never hangs the open; it is then
  // refused as no regular file.
  auto file = dir.OpenFile(rel, O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK, kFileMode);
  if (!file) return Errorf("autoresearch: open %s: %w", rel, file.error());
  // The returned size is kept as the point to go back to if the write below fails. O_APPEND places
  // the new line there, right after the last whole one.
  auto end = cutTornTail(*file);
  if (!end) return Errorf("autoresearch: append %s: %w", rel, end.error());
  // One write, so a reader never sees half a record from a writer that is still busy.
  auto written = file->Write(line);
  Error err = ErrorOf(written);
  // A short write reports no error of its own, so it is turned into one here to trigger the
  // rollback.
  if (!err && *written != line.size()) err = fileutil::kErrShortWrite;
  // Must run before Close, since it needs the descriptor. Its own result is dropped so that the
  // caller sees why the write failed.
  if (err) (void)truncateTo(*file, *end);
  // The file is closed on every path, but a close error is reported only when nothing failed
  // earlier.
  if (Error close_err = file->Close(); !err) err = close_err;
  if (err) return Errorf("autoresearch: append %s: %w", rel, err);
  return {};
}

Error readJSONL(const StoreDir& dir, const std::string& rel, const LineDecoder& decode) {
  auto bytes = dir.ReadFile(rel);
  if (!bytes) return Errorf("autoresearch: open %s: %w", rel, bytes.error());
  std::string_view rest = *bytes;
  // Blank lines are counted too, so the number in a warning matches the line in the file.
  for (int number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const bool terminated = end != std::string_view::npos;
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    auto parsed = ParseJson(line);
    // Every record is appended with its line feed in one write, so an unterminated
    // last line that does not decode is an append still under way, not damage.
    if (!parsed && !terminated) break;
    // An unterminated last line that does parse is decoded like the others.
    Error err = parsed ? decode(*parsed) : parsed.error();
    if (err) {
      log::Warn("autoresearch: skipped a damaged line", {{"file", rel}, {"line", number}, {"err", err}});
    }
  }
  return {};
}

// A missing store directory means no task can exist, so it is reported as the task not being
// found. When the directory exists, the task itself is not looked for: its absence shows up at the
// first read.
Result<StoreDir> openTaskRoot(const std::string& workspace_root, std::string_view id) {
  TRY(validateTaskID(id));
  auto dir = StoreDir::Open(workspace_root);
  if (!dir && fileutil::IsNotExist(dir.error())) return Fail(Errorf("autoresearch: task %s not found", id));
  if (!dir) return Fail(Errorf("autoresearch: open root dir: %w", dir.error()));
  return dir;
}

namespace {

template <class T>
Result<T> ReadRecord(const StoreDir& dir, std::string_view id, std::string_view file) {
  std::string rel = TRY(taskRel(id, {file}));
  Json j = TRY(readJSONFile(dir, rel));
  T out{};
  if (Error err = FromJson(j, &out)) return Fail(Errorf("parse %s: %w", rel, err));
  return out;
}

template <class T>
Result<std::vector<T>> ReadLines(const StoreDir& dir, std::string_view id, std::string_view file) {
  std::string rel = TRY(taskRel(id, {file}));
  std::vector<T> out;
  // A decoding error leaves the lambda before push_back, so a rejected line adds nothing to the
  // result and readJSONL logs it.
  TRY(readJSONL(dir, rel, [&](const Json& line) -> Error {
    T record{};
    TRY(FromJson(line, &record));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

}  // namespace

// Only decodes the record. The rules in validateTaskDefinition are not applied, so callers that
// depend on them must run it themselves.
Result<TaskDefinition> readTaskDefinition(const StoreDir& dir, std::string_view id) {
  return ReadRecord<TaskDefinition>(dir, id, kTaskDefinitionFile);
}

Result<Progress> readProgress(const StoreDir& dir, std::string_view id) {
  return ReadRecord<Progress>(dir, id, kProgressFile);
}

// The list can be shorter than the file, since damaged lines are dropped, but a file that cannot
// be read is an error.
Result<std::vector<Finding>> readFindings(const StoreDir& dir, std::string_view id) {
  return ReadLines<Finding>(dir, id, kFindingsFile);
}

Result<std::vector<Heartbeat>> readHeartbeats(const StoreDir& dir, std::string_view id) {
  return ReadLines<Heartbeat>(dir, id, kHeartbeatFile);
}

}  // namespace kestrune::autoresearch::detail
