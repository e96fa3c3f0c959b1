// Searching text across every indexed project for a chat admin: through rg when the
// search path has it, else by a walk of the project trees that enters no link, reads
// regular files only and stays within the same size and result bounds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/env.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strings.h"
#include "bot/gateway_texts.h"
#include "bot/project_index.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

constexpr size_t kSearchFileBound = 1 << 20;

// A descriptor closed when it goes out of scope.
struct SearchFd {
  int fd = -1;
  explicit SearchFd(int f) : fd(f) {}
  SearchFd(const SearchFd&) = delete;
  ~SearchFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Lower-cases line into scratch: bytes for ASCII text, the full rules otherwise.
std::string_view LowerLine(std::string_view line, std::string& scratch) {
  bool ascii = true;
  scratch.resize(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    scratch[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  if (!ascii) scratch = ToLower(line);
  return scratch;
}

class SearchWalk {
 public:
  SearchWalk(const Context& ctx, const std::vector<BotProjectEntry>& projects, const std::string& lower_query,
             size_t limit, std::vector<BotProjectSearchResult>& results)
      : ctx_(ctx), projects_(projects), query_(lower_query), limit_(limit), results_(results) {}

  // The context's error when it ended during the walk; none when the root was walked
  // or the limit reached.
  Error Root(const std::string& root) {
    SearchFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return {};
    return Dir(dir.fd, root);
  }

  bool Full() const { return results_.size() >= limit_; }

 private:
  static std::vector<std::string> Names(int dirfd) {
    std::vector<std::string> names;
    const int copy = ::dup(dirfd);
    if (copy < 0) return names;
    DIR* d = ::fdopendir(copy);
    if (!d) {
      ::close(copy);
      return names;
    }
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::ranges::sort(names);
    return names;
  }

  Error Dir(int dirfd, const std::string& path) {
    for (const auto& name : Names(dirfd)) {
      if (ctx_.Done()) return ctx_.Err();
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string child = filepath::Join(path, name);
      if (S_ISDIR(st.st_mode)) {
        if (ShouldSkipBotSearchDir(name)) continue;
        SearchFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) continue;
        if (Error err = Dir(sub.fd, child)) return err;
      } else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kSearchFileBound) {
        // Only regular files: a FIFO or device would hold the search until its deadline.
        SearchFd file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd < 0) continue;
        if (Error err = File(file.fd, child, static_cast<size_t>(st.st_size))) return err;
      }
      if (Full()) return {};
    }
    return {};
  }

  // Reads the whole file (it is at most 1 MiB) and looks for the query in it at once;
  // only a file with non-ASCII text is read line by line, for the full lower-casing.
  Error File(int fd, const std::string& path, size_t size) {
    // One byte more than the file holds shows a file that grew since it was looked at.
    data_.resize(std::min(size, kSearchFileBound) + 1);
    size_t got = 0;
    while (got < data_.size()) {
      const ssize_t n = ::read(fd, data_.data() + got, data_.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {};  // a read error leaves the file
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got > kSearchFileBound) return {};
    data_.resize(got);
    if (ctx_.Done()) return ctx_.Err();
    if (ContainsAny(query_, "\r\n")) return {};  // no line holds a line break
    unsigned char high = 0;
    for (char c : data_) high |= static_cast<unsigned char>(c);
    if (high & 0x80) return Lines(path);
    lower_.resize(data_.size());
    std::transform(data_.begin(), data_.end(), lower_.begin(), [](char ch) {
      const auto c = static_cast<unsigned char>(ch);
      return static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    });
    const std::string_view text(data_), lower(lower_);
    int64_t line_no = 1;
    size_t counted = 0;
    for (size_t hit = Find(lower, 0); hit != std::string_view::npos; hit = Find(lower, hit)) {
      const size_t nl = lower.rfind('\n', hit);
      const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
      size_t end = lower.find('\n', hit);
      if (end == std::string_view::npos) end = lower.size();
      line_no += std::count(text.begin() + static_cast<ptrdiff_t>(counted), text.begin() + static_cast<ptrdiff_t>(begin), '\n');
      counted = begin;
      std::string_view line = text.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      Add(path, line_no, line);
      if (Full() || end == lower.size()) return {};
      hit = end + 1;
    }
    return {};
  }

  size_t Find(std::string_view lower, size_t from) const {
    if (from > lower.size()) return std::string_view::npos;
    const void* at = ::memmem(lower.data() + from, lower.size() - from, query_.data(), query_.size());
    return at ? static_cast<size_t>(static_cast<const char*>(at) - lower.data()) : std::string_view::npos;
  }

  // Line by line, each lower-cased by the full rules.
  Error Lines(const std::string& path) {
    std::string_view rest(data_);
    int64_t line_no = 0;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (Error err = Line(line, path, ++line_no)) return err;
      if (Full()) return {};
    }
    return {};
  }

  Error Line(std::string_view line, const std::string& path, int64_t line_no) {
    if (ctx_.Done()) return ctx_.Err();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Contains(LowerLine(line, scratch_), query_)) Add(path, line_no, line);
    return {};
  }

  void Add(const std::string& path, int64_t line_no, std::string_view line) {
    const std::string canonical = CanonicalBotPath(path);
    const BotProjectEntry project = BotProjectForPath(projects_, canonical);
    results_.push_back(BotProjectSearchResult{project.id, project.name, canonical, line_no, Trimmed(line)});
  }

  const Context& ctx_;
  const std::vector<BotProjectEntry>& projects_;
  const std::string& query_;
  const size_t limit_;
  std::vector<BotProjectSearchResult>& results_;
  std::string scratch_, data_, lower_;
};

std::vector<std::string> SearchRoots(const std::vector<BotProjectEntry>& projects) {
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const auto& p : projects) {
    const std::string root = CanonicalBotPath(p.root);
    std::error_code ec;
    if (root.empty() || !seen.insert(root).second || !std::filesystem::is_directory(root, ec)) continue;
    roots.push_back(root);
  }
  return roots;
}

std::optional<BotProjectSearchResult> ReadRGMatch(const Json& record, const std::vector<BotProjectEntry>& projects) {
  if (!record.is_object() || record.value("type", "") != "match") return std::nullopt;
  const Json& data = record.at("data");
  const std::string path = CanonicalBotPath(data.at("path").value("text", ""));
  if (path.empty()) return std::nullopt;
  const BotProjectEntry project = BotProjectForPath(projects, path);
  return BotProjectSearchResult{project.id, project.name, path, data.value("line_number", int64_t{0}),
                                Trimmed(data.at("lines").value("text", ""))};
}

}  // namespace

Result<std::vector<BotProjectSearchResult>> SearchBotProjects(const Context& ctx,
                                                              const std::vector<BotProjectEntry>& projects,
                                                              std::string_view query, int64_t limit,
                                                              const BotSearchOptions& opts) {
  const std::string q = Trimmed(query);
  if (RuneCount(q) < 2) return Fail(Error::New(texts::Said(texts::kSearchQueryTooShort)));
  const std::vector<std::string> roots = SearchRoots(projects);
  if (roots.empty()) return Fail(Error::New(texts::Said(texts::kSearchNoRoots)));
  const size_t n = limit <= 0 ? 20 : static_cast<size_t>(limit);
  const std::string path_list = opts.path_list ? *opts.path_list : Getenv("PATH").value_or("");
  if (auto rg = proc::LookPath("rg", path_list)) return SearchBotProjectsWithRG(ctx, *rg, projects, q, roots, n);
  return SearchBotProjectsFallback(ctx, projects, roots, n, q);
}

Result<std::vector<BotProjectSearchResult>> SearchBotProjectsWithRG(const Context& ctx, const std::string& rg,
                                                                    const std::vector<BotProjectEntry>& projects,
                                                                    const std::string& query,
                                                                    const std::vector<std::string>& roots,
                                                                    size_t limit) {
  std::vector<std::string> args = {"--json",   "--color",        "never",  "--fixed-strings", "--max-count",
                                   "3",        "--max-filesize", "1M",     "--glob",          "!.git",
                                   "--glob",   "!node_modules",  "--glob", "!dist",           "--glob",
                                   "!build",   "--glob",         "!vendor", "--",             query};
  args.insert(args.end(), roots.begin(), roots.end());
  auto out = std::make_shared<proc::BufferWriter>();
  auto cmd = std::make_shared<proc::Command>(ctx, rg, std::move(args));
  cmd->std_in = proc::Stdio::Null();
  cmd->std_out = proc::Stdio::To(out);
  cmd->std_err = proc::Stdio::Null();
  proc::SetCancelKillsTree(cmd.get());
  if (Error err = proc::RunCommand(ctx, cmd, proc::RunOptions{}).err) {
    const auto* exit = err.As<proc::ExitError>();
    if (exit && exit->status.code == 1 && !ctx.Done()) return std::vector<BotProjectSearchResult>{};
    return Fail(Errorf("rg failed: %w", err));
  }
  std::vector<BotProjectSearchResult> results;
  for (const auto& line : Split(out->Contents(), "\n")) {
    if (results.size() >= limit) break;
    const Json record = Json::parse(line, nullptr, false);
    if (record.is_discarded()) break;
    try {
      if (auto match = ReadRGMatch(record, projects)) results.push_back(std::move(*match));
    } catch (const Json::exception&) {
      break;  // a record of another shape ends the reading, as an unreadable one does
    }
  }
  return results;
}

Result<std::vector<BotProjectSearchResult>> SearchBotProjectsFallback(const Context& ctx,
                                                                      const std::vector<BotProjectEntry>& projects,
                                                                      const std::vector<std::string>& roots,
                                                                      size_t limit, const std::string& query) {
  const std::string lower = ToLower(query);
  std::vector<BotProjectSearchResult> results;
  SearchWalk walk(ctx, projects, lower, limit, results);
  for (const auto& root : roots) {
    if (ctx.Done()) return Fail(ctx.Err());
    if (Error err = walk.Root(root)) return Fail(err);
    if (walk.Full()) break;
  }
  return results;
}

}  // namespace kestrune::bot
