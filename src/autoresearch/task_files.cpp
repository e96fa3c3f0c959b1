#include "autoresearch/task_files.h"

#include <fcntl.h>

#include "autoresearch/task_id.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/strict_write.h"

namespace kestrune::autoresearch::detail {
namespace {

// bufio.Scanner's error for a line past its buffer.
const Error kErrTooLong = Error::New("bufio.Scanner: token too long");

}  // namespace

Result<std::string> taskRel(std::string_view id, std::initializer_list<std::string_view> parts) {
  TRY(validateTaskID(id));
  std::vector<std::string> elems{std::string(id)};
  for (std::string_view p : parts) elems.emplace_back(p);
  std::string rel = filepath::Join(elems);
  if (!fileutil::IsLocal(rel)) return Fail(Errorf("autoresearch: unsafe task-relative path %q", rel));
  return rel;
}

Error writeJSONFile(const StoreDir& dir, const std::string& rel, const Json& value) {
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
  // Non-blocking, so a FIFO planted at the name fails at once instead of hanging.
  auto file = dir.OpenFile(rel, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, kFileMode);
  if (!file) return Errorf("autoresearch: open %s: %w", rel, file.error());
  // One write, so a reader never sees half a record from a writer that is still busy.
  auto written = file->Write(line);
  Error err = ErrorOf(written);
  if (!err && *written != line.size()) err = fileutil::kErrShortWrite;
  if (Error close_err = file->Close(); !err) err = close_err;
  if (err) return Errorf("autoresearch: append %s: %w", rel, err);
  return {};
}

Error readJSONL(const StoreDir& dir, const std::string& rel, const LineDecoder& decode) {
  auto bytes = dir.ReadFile(rel);
  if (!bytes) return Errorf("autoresearch: open %s: %w", rel, bytes.error());
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() + 1 > kMaxLineBytes) return Errorf("autoresearch: scan %s: %w", rel, kErrTooLong);
    const bool terminated = end != std::string_view::npos;
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    auto parsed = ParseJson(line);
    // Every record is appended with its line feed in one write, so an unterminated
    // last line that does not decode is an append still under way, not damage.
    if (!parsed && !terminated) break;
    if (!parsed) return Errorf("autoresearch: parse %s: %w", rel, parsed.error());
    if (Error err = decode(*parsed)) return Errorf("autoresearch: parse %s: %w", rel, err);
  }
  return {};
}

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
  TRY(readJSONL(dir, rel, [&](const Json& line) -> Error {
    T record{};
    TRY(FromJson(line, &record));
    out.push_back(std::move(record));
    return {};
  }));
  return out;
}

}  // namespace

Result<TaskSpec> readTaskSpec(const StoreDir& dir, std::string_view id) {
  return ReadRecord<TaskSpec>(dir, id, kTaskSpecFile);
}

Result<Progress> readProgress(const StoreDir& dir, std::string_view id) {
  return ReadRecord<Progress>(dir, id, kProgressFile);
}

Result<std::vector<Finding>> readFindings(const StoreDir& dir, std::string_view id) {
  return ReadLines<Finding>(dir, id, kFindingsFile);
}

Result<std::vector<Heartbeat>> readHeartbeats(const StoreDir& dir, std::string_view id) {
  return ReadLines<Heartbeat>(dir, id, kHeartbeatFile);
}

}  // namespace kestrune::autoresearch::detail
