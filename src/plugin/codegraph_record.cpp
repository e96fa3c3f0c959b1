/*
 * Reads the identity of processes from /proc and keeps one JSON file for each recorded server in a
 * directory the caller names. Recording takes the stamp and command line of a live process and
 * writes them beside this process's own stamp; loading rebuilds records from the files that parse
 * completely. The directory is the only state, with nothing cached in memory. The file name is
 * derived from the server's stamp, so a caller keeps the stamp that recording returned and hands
 * it back to forget the server.
 */
#include "plugin/codegraph_record.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/filepath.h"
#include "base/json.h"
#include "config/roots.h"
#include "fileutil/atomic_write.h"

namespace kestrune::plugin {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report size
// zero. An empty file gives an empty string, not nullopt.
std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// Pid 812 started at tick 90455 gives 812-90455.json, so a reused pid gets a file of its own and
// forgetting one server cannot drop the record of the other.
std::string recordName(const ProcessStamp& server) {
  return std::to_string(server.pid) + "-" + std::to_string(server.start_ticks) + ".json";
}

Json stampJson(const ProcessStamp& s) {
  return Json{{"pid", s.pid}, {"start", s.start_ticks}};
}

// Only the pid and start time are stored; after loading, ppid and state hold their defaults, which
// stamp equality ignores.
bool stampFrom(const Json& j, ProcessStamp* out) {
  if (!j.is_object() || !j.contains("pid") || !j.contains("start")) return false;
  if (!j["pid"].is_number_integer() || !j["start"].is_number_unsigned()) return false;
  out->pid = j["pid"].get<int64_t>();
  out->start_ticks = j["start"].get<uint64_t>();
  return out->pid > 0;
}

std::optional<CodeGraphRecord> parseRecord(const std::string& file) {
  auto text = readWhole(file);
  if (!text) return std::nullopt;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  CodeGraphRecord r;
  r.file = file;
  if (!stampFrom((*doc)["server"], &r.server) || !stampFrom((*doc)["run"], &r.run)) return std::nullopt;
  const Json& args = (*doc)["cmdline"];
  if (!args.is_array() || args.empty()) return std::nullopt;
  for (const Json& a : args) {
    if (!a.is_string()) return std::nullopt;
    r.cmdline.push_back(a.get<std::string>());
  }
  return r;
}

}  // namespace

std::optional<ProcessStamp> ReadProcessStamp(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name in parentheses may itself hold blanks and parentheses; the
  // fields that follow start after the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  ProcessStamp s;
  s.pid = pid;
  std::string skip;
  // The first field after the name is number 3, the state, then 4, the parent; skipping seventeen
  // more leads to field 22, the start time.
  fields >> s.state >> s.ppid;
  for (int i = 5; i < 22 && fields; ++i) fields >> skip;  // fields 5..21
  fields >> s.start_ticks;
  if (!fields) return std::nullopt;
  return s;
}

std::optional<std::vector<std::string>> ReadCommandLine(int64_t pid) {
  auto raw = readWhole("/proc/" + std::to_string(pid) + "/cmdline");
  // A zombie or kernel thread has an empty command line and counts as unreadable, so a returned
  // list holds at least one argument.
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw->size()) {
    // Each argument ends in a NUL: "a\0\0b\0" gives a, an empty argument and b, with no extra one
    // after the last NUL.
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    args.push_back(raw->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

ProcessStamp SelfStamp() {
  return ReadProcessStamp(::getpid()).value_or(ProcessStamp{::getpid(), 0, 0, 'R'});
}

std::string CodeGraphRecordDir() {
  auto roots = config::ResolveUserRoots();
  if (!roots || roots->state_home.empty()) return "";
  return filepath::Join(roots->state_home, "codegraph-servers");
}

Error WriteCodeGraphRecord(const std::string& dir, const CodeGraphRecord& record) {
  Json doc{{"server", stampJson(record.server)}, {"cmdline", record.cmdline}, {"run", stampJson(record.run)}};
  return fileutil::AtomicWriteFile(filepath::Join(dir, recordName(record.server)), MustMarshal(doc), 0600);
}

Result<ProcessStamp> RecordCodeGraphServer(const std::string& dir, int64_t pid) {
  if (dir.empty()) return Fail(Error::New("codegraph server record: state directory is unavailable"));
  auto server = ReadProcessStamp(pid);
  auto cmdline = ReadCommandLine(pid);
  // Both reads must succeed before anything is written, so a process that has already gone leaves
  // no partial record.
  if (!server || !cmdline) return Fail(Errorf("codegraph server %d: not readable in /proc", pid));
  if (Error err = WriteCodeGraphRecord(dir, CodeGraphRecord{*server, *cmdline, SelfStamp(), ""}))
    return Fail(err);
  return *server;
}

void ForgetCodeGraphServer(const std::string& dir, const ProcessStamp& server) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(filepath::Join(dir, recordName(server)), ec);
}

std::vector<CodeGraphRecord> LoadCodeGraphRecords(const std::string& dir) {
  std::vector<CodeGraphRecord> out;
  std::error_code ec;
  // With the error code passed in, a directory that does not exist yet gives an empty list instead
  // of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".json") continue;
    if (auto r = parseRecord(e.path().string())) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kestrune::plugin
