#include "history/searcher.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "agent/store/session_list.h"
#include "agent/store/session_store.h"
#include "agent/store/session_store_files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "history/session_read.h"
#include "history/term_prefilter.h"
#include "history/transcript_decode.h"
#include "pathaudit/pathaudit.h"
#include "provider/history_repair.h"
#include "retrieval/bm25.h"
#include "retrieval/snippet.h"
#include "retrieval/tokens.h"

namespace kestrune::history {
namespace {

constexpr int64_t kSnippetChars = 240;

struct SourceFile {
  std::string path;
  std::string source;
  int64_t mod = 0;  // nanoseconds since 1970
};

// A message text holding at least one query term; the others only count towards
// the collection's statistics.
struct Document {
  const SourceFile* source = nullptr;
  int64_t message_index = 0;
  std::string role;
  std::string_view kind;
  std::string tool_name;
  std::string text;
  std::vector<int64_t> term_counts;  // aligned with the query's terms
  int64_t length = 0;
};

// What one file contributes: its matching documents and its share of the BM25
// collection statistics (document count, total length, document frequencies).
struct Extracted {
  std::vector<Document> docs;
  int64_t documents = 0;
  int64_t total_length = 0;
  std::vector<int64_t> document_frequency;
};

struct KindSet {
  bool user = false, assistant = false, input = false, error = false, output = false;
};

std::string subagentsDir(const std::string& dir) {
  return dir.empty() ? "" : filepath::Join(dir, "subagents");
}

// The parent session id of a sub-agent transcript, from "<name>.meta.json".
std::string subagentParentSession(const std::string& transcript) {
  std::string base = filepath::Base(transcript);
  auto stem = strings::CutSuffix(base, ".jsonl");
  if (!stem.found || stem.rest.empty()) return "";
  auto data =
      pathaudit::ReadFile(filepath::Join(filepath::Dir(transcript), std::string(stem.rest) + ".meta.json"));
  if (!data) return "";
  auto j = ParseJson(*data);
  std::string parent;
  if (!j || !j->is_object() || GetString(*j, "parentSession", &parent)) return "";
  return std::string(strings::TrimSpace(parent));
}

bool visibleSubagentSession(const std::string& session_dir, const std::string& transcript) {
  if (!agent::IsVisibleSession(transcript)) return false;
  std::string parent = subagentParentSession(transcript);
  if (parent.empty()) return true;
  return !agent::IsCleanupPending(filepath::Join(session_dir, parent + ".jsonl"));
}

using Filter = std::function<bool(const std::string& path)>;

// The regular ".jsonl" files directly in dir. Links are passed over, so a link put
// among the sessions never makes a search read outside them.
void listJSONL(const std::string& dir, const std::string& label, const Filter& filter,
               std::vector<SourceFile>& out, std::set<std::string>& seen) {
  if (dir.empty()) return;
  auto entries = pathaudit::ReadDir(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.IsDir() || filepath::Ext(entry.name) != ".jsonl") continue;
    std::string path = filepath::Join(dir, entry.name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (filter && !filter(path)) continue;
    auto abs = filepath::Abs(path);
    if (!seen.insert(abs ? *abs : path).second) continue;
    out.push_back({path, label, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
}

Result<std::string> normalizeScope(std::string_view scope_in) {
  std::string scope(strings::TrimSpace(scope_in));
  if (scope.empty()) return std::string("project");
  if (scope == "project" || scope == "global") return scope;
  return Fail(Errorf("scope must be %q or %q", "project", "global"));
}

Result<KindSet> normalizeKinds(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return KindSet{true, true, true, true, false};
  KindSet set;
  for (const auto& k : kinds) {
    if (k == kKindUserText) {
      set.user = true;
    } else if (k == kKindAssistantText) {
      set.assistant = true;
    } else if (k == kKindToolInput) {
      set.input = true;
    } else if (k == kKindToolError) {
      set.error = true;
    } else if (k == kKindToolOutput) {
      set.output = true;
    } else {
      return Fail(Errorf("unknown kind %q", k));
    }
  }
  return set;
}

// The roles extraction tells apart. A message's role is looked up once: most
// messages are looked at only briefly, so a few string comparisons each show.
enum class Role { kUser, kAssistant, kTool, kOther };

Role roleOf(std::string_view role) {
  // Compared byte by byte: these few bytes are not worth a call into the library.
  auto is = [role](std::string_view name) {
    if (role.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (role[i] != name[i]) return false;
    }
    return true;
  };
  if (is(provider::kRoleUser)) return Role::kUser;
  if (is(provider::kRoleAssistant)) return Role::kAssistant;
  if (is(provider::kRoleTool)) return Role::kTool;
  return Role::kOther;
}

class Extractor {
 public:
  Extractor(const retrieval::QueryTermCounter& counter, const detail::TermPrefilter& prefilter,
            const KindSet& kinds, const std::string& tool_filter, size_t terms)
      : counter_(counter), prefilter_(prefilter), kinds_(kinds), tool_filter_(tool_filter), terms_(terms) {}

  // What a file contributes before any message is extracted.
  Extracted Start() const {
    Extracted out;
    out.document_frequency.assign(terms_, 0);
    return out;
  }

  Extracted Run(const SourceFile& source, const agent::Messages& messages) {
    Extracted out = Start();
    for (size_t i = 0; i < messages.size(); ++i) {
      Extract(source, static_cast<int64_t>(i), messages[i], roleOf(messages[i].role), out);
    }
    return out;
  }

  void Extract(const SourceFile& source, int64_t index, const provider::Message& m, Role role,
               Extracted& out) {
    if (role == Role::kTool) {
      if (!tool_filter_.empty() && m.name != tool_filter_) return;
      bool as_error = kinds_.error && detail::isToolError(m.content);
      if (!as_error && !kinds_.output) return;
      if (auto length = lengthWithoutTerms(m.name, m.content)) {
        if (as_error) countOnly(*length, out);
        if (kinds_.output) countOnly(*length, out);
        return;
      }
      std::string text = m.name + " " + m.content;
      if (as_error) add(source, index, m, kKindToolError, m.name, text, out);
      if (kinds_.output) add(source, index, m, kKindToolOutput, m.name, text, out);
    } else if (role == Role::kUser) {
      // Text that is only white space is passed over by add, and stays only white
      // space without its composed prefixes.
      if (kinds_.user) {
        add(source, index, m, kKindUserText, "", detail::stripComposePrefixesView(m.content), out);
      }
    } else if (role == Role::kAssistant) {
      if (kinds_.assistant) add(source, index, m, kKindAssistantText, "", m.content, out);
      if (!kinds_.input) return;
      for (const auto& call : m.tool_calls) {
        if (!tool_filter_.empty() && call.name != tool_filter_) continue;
        if (auto length = lengthWithoutTerms(call.name, call.arguments)) {
          countOnly(*length, out);
          continue;
        }
        add(source, index, m, kKindToolInput, call.name, call.name + " " + call.arguments, out);
      }
    }
  }

 private:
  // The length of the text name + " " + rest when it surely holds no query term,
  // without making the text: the space ends any token, so the lengths add up.
  std::optional<int64_t> lengthWithoutTerms(std::string_view name, std::string_view rest) const {
    auto a = prefilter_.TokensWithoutTerms(name);
    if (!a) return std::nullopt;
    auto b = prefilter_.TokensWithoutTerms(rest);
    if (!b) return std::nullopt;
    return *a + *b;
  }

  // A document that holds no query term: only the collection's statistics change.
  static void countOnly(int64_t length, Extracted& out) {
    if (length == 0) return;
    ++out.documents;
    out.total_length += length;
  }

  void add(const SourceFile& source, int64_t index, const provider::Message& m, std::string_view kind,
           std::string_view tool_name, std::string_view text_in, Extracted& out) {
    // White space around the text holds no token, so it need not be trimmed to be
    // counted.
    if (auto length = prefilter_.TokensWithoutTerms(text_in)) {
      countOnly(*length, out);
      return;
    }
    std::string_view text = strings::TrimSpace(text_in);
    if (text.empty()) return;
    int64_t length = counter_.Count(text, counts_);
    if (length == 0) return;
    ++out.documents;
    out.total_length += length;
    bool matched = false;
    for (size_t t = 0; t < terms_; ++t) {
      if (counts_[t] == 0) continue;
      ++out.document_frequency[t];
      matched = true;
    }
    if (!matched) return;
    out.docs.push_back(
        {&source, index, m.role, kind, std::string(tool_name), std::string(text), counts_, length});
  }

  const retrieval::QueryTermCounter& counter_;
  const detail::TermPrefilter& prefilter_;
  const KindSet& kinds_;
  const std::string& tool_filter_;
  size_t terms_;
  std::vector<int64_t> counts_;
};

// A worker's buffers, reused from file to file.
struct FileBuffers {
  std::string data;
  provider::Message scratch;
  agent::Messages decoded, pairing, repaired;
};

// Of a message only what decides whether the session needs repair, onto pairing:
// the tool calls of an assistant message and a tool message's call id and name,
// with one message of another kind standing for each run of such messages between
// them. Session repair pairs calls with the results right after them and mends
// their names and arguments; nothing else about a message plays a part.
void keepPairing(const provider::Message& m, Role role, agent::Messages& pairing) {
  if (role != Role::kTool && (role != Role::kAssistant || m.tool_calls.empty())) {
    if (pairing.empty() || roleOf(pairing.back().role) == Role::kTool || !pairing.back().tool_calls.empty()) {
      pairing.emplace_back().role = m.role;
    }
    return;
  }
  provider::Message& p = pairing.emplace_back();
  p.role = m.role;
  p.tool_calls = m.tool_calls;
  p.tool_call_id = m.tool_call_id;
  p.name = m.name;
}

// Extracts a file the quick reader reads and that needs no repair in one pass: each
// message is extracted as soon as it is decoded, while it is still in the
// processor's cache, and is not kept. Nothing when the quick reader does not read
// the file or a repair changes its messages.
std::optional<Extracted> extractAsRead(const SourceFile& file, std::string_view data, Extractor& extractor,
                                       FileBuffers& buffers) {
  Extracted out = extractor.Start();
  buffers.pairing.clear();
  int64_t index = 0;
  bool read = detail::decodeCommonTranscriptEach(data, &buffers.scratch, [&](const provider::Message& m) {
    Role role = roleOf(m.role);
    extractor.Extract(file, index++, m, role, out);
    keepPairing(m, role, buffers.pairing);
  });
  if (!read) return std::nullopt;
  if (&provider::NormalizeSessionMessages(buffers.pairing, &buffers.repaired) != &buffers.pairing) {
    return std::nullopt;
  }
  return out;
}

// Extracts one session file as the loader reads and repairs it; nothing when it
// cannot be read or decoded.
Extracted extractFile(const SourceFile& file, Extractor& extractor, FileBuffers& buffers) {
  auto data = agent::detail::readWholeFileInto(file.path, buffers.data);
  if (!data) return extractor.Start();
  if (auto out = extractAsRead(file, *data, extractor, buffers)) return std::move(*out);
  // The loader's messages for what the quick reader does not read, then repaired.
  if (detail::decodeTranscriptInto(*data, &buffers.decoded)) return extractor.Start();
  return extractor.Run(file, provider::NormalizeSessionMessages(buffers.decoded, &buffers.repaired));
}

std::string renderMessage(int64_t index, const provider::Message& m) {
  std::string out;
  if (m.role == provider::kRoleTool) {
    out = Sprintf("[%d tool %s result]\n%s", index, m.name, detail::truncate(m.content, 2000));
  } else if (m.role == provider::kRoleUser) {
    out = Sprintf("[%d user]\n%s", index, detail::truncate(detail::stripComposePrefixes(m.content), 2000));
  } else if (m.role == provider::kRoleSystem) {
    out = Sprintf("[%d system]\n%s", index, detail::truncate(m.content, 1200));
  } else if (m.role == provider::kRoleAssistant) {
    out = strings::TrimSpace(m.content).empty()
              ? Sprintf("[%d assistant]", index)
              : Sprintf("[%d assistant]\n%s", index, detail::truncate(m.content, 2000));
    for (const auto& call : m.tool_calls) {
      out += Sprintf("\n[tool call: %s]\n%s", call.name, detail::truncate(call.arguments, 1200));
    }
  } else {
    out = Sprintf("[%d %s]\n%s", index, m.role, detail::truncate(m.content, 2000));
  }
  return std::string(strings::TrimRight(out, " \t\n\r\v\f"));
}

// Loads and extracts the files on a few threads: loading and repairing sessions is
// most of a search's time. The parts stay in file order, so results do not depend
// on scheduling.
Result<std::vector<Extracted>> extractAll(const Context& ctx, const std::vector<SourceFile>& files,
                                          const std::vector<std::string>& terms, const KindSet& kinds,
                                          const std::string& tool_filter) {
  std::vector<Extracted> parts(files.size());
  retrieval::QueryTermCounter counter(terms);
  detail::TermPrefilter prefilter(terms);
  std::atomic<size_t> next{0};
  auto work = [&](const Context& task_ctx) {
    Extractor extractor(counter, prefilter, kinds, tool_filter, terms.size());
    FileBuffers buffers;
    for (size_t i = next++; i < files.size(); i = next++) {
      if (task_ctx.Done()) return;
      parts[i] = extractFile(files[i], extractor, buffers);
    }
  };
  size_t workers = std::min<size_t>({files.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
  if (workers <= 1) {
    work(ctx);
  } else {
    TaskGroup group(ctx);
    for (size_t w = 0; w < workers; ++w) group.Go(work);
    (void)group.Wait();
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return parts;
}

}  // namespace

void to_json(Json& j, const Hit& v) {
  j = Json::object();
  j["score"] = v.score;
  j["session_path"] = v.session_path;
  j["session_id"] = v.session_id;
  j["source"] = v.source;
  j["message_index"] = v.message_index;
  j["role"] = v.role;
  j["kind"] = v.kind;
  if (!v.tool_name.empty()) j["tool_name"] = v.tool_name;
  j["snippet"] = v.snippet;
}

Searcher NewSearcher(std::string_view session_dir, std::string_view global_session_dir,
                     std::string_view archive_dir) {
  Searcher s;
  s.session_dir_ = std::string(strings::TrimSpace(session_dir));
  s.global_session_dir_ = std::string(strings::TrimSpace(global_session_dir));
  s.archive_dir_ = std::string(strings::TrimSpace(archive_dir));
  return s;
}

Result<std::vector<Hit>> Searcher::Search(const Context& ctx, const SearchRequest& request) const {
  std::string query(strings::TrimSpace(request.query));
  if (query.empty()) return Fail(Error::New("query is required"));
  std::vector<std::string> terms = TRY(retrieval::QueryTerms(query));
  std::string scope = TRY(normalizeScope(request.scope));
  int64_t limit = request.limit <= 0 ? 8 : std::min<int64_t>(request.limit, 20);
  KindSet kinds = TRY(normalizeKinds(request.kinds));
  std::string tool_filter(strings::TrimSpace(request.tool_name));

  std::vector<SourceFile> files;
  std::set<std::string> seen;
  auto visible = [](const std::string& p) { return agent::IsVisibleSession(p); };
  auto add_dir = [&](const std::string& dir, const std::string& label) {
    listJSONL(dir, label, visible, files, seen);
    if (dir.empty()) return;
    listJSONL(
        subagentsDir(dir), label, [&dir](const std::string& p) { return visibleSubagentSession(dir, p); },
        files, seen);
  };
  add_dir(session_dir_, "project");
  if (scope == "global") {
    add_dir(global_session_dir_, "global");
    listJSONL(archive_dir_, "archive", nullptr, files, seen);
  }
  std::stable_sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    return a.path < b.path;
  });

  std::vector<Extracted> parts = TRY(extractAll(ctx, files, terms, kinds, tool_filter));
  int64_t n = 0, total = 0;
  std::vector<int64_t> df(terms.size(), 0);
  for (const auto& part : parts) {
    n += part.documents;
    total += part.total_length;
    for (size_t t = 0; t < terms.size(); ++t) df[t] += part.document_frequency[t];
  }
  if (n == 0) return std::vector<Hit>{};
  double average = total > 0 ? static_cast<double>(total) / static_cast<double>(n) : 1;
  std::vector<Hit> hits;
  for (const auto& part : parts) {
    for (const auto& d : part.docs) {
      double score = retrieval::BM25ScoreCounts(d.term_counts, d.length, df, n, average);
      if (score <= 0) continue;
      hits.push_back({score, d.source->path, agent::BranchID(d.source->path), d.source->source,
                      d.message_index, d.role, std::string(d.kind), d.tool_name,
                      retrieval::MakeSnippet(d.text, query, terms, kSnippetChars)});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.session_path == b.session_path) return a.message_index < b.message_index;
    return a.session_path < b.session_path;
  });
  hits = retrieval::KeepTopRelativeScore(
      std::move(hits), [](const Hit& h) { return h.score; }, retrieval::kRelativeScoreCut);
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));
  return hits;
}

namespace {

struct Root {
  std::string dir;
  std::function<bool(const std::string&)> visible;
};

}  // namespace

Result<std::vector<MessageContext>> Searcher::Around(const Context& ctx, const AroundRequest& request) const {
  std::string path(strings::TrimSpace(request.session_path));
  if (path.empty()) return Fail(Error::New("session_path is required"));
  if (request.message_index < 0) return Fail(Error::New("message_index must be non-negative"));

  // In the order in which they decide visibility: sub-agent folders before their
  // session folders.
  std::string session_dir = session_dir_, global_dir = global_session_dir_;
  std::vector<Root> roots = {
      {subagentsDir(session_dir),
       [session_dir](const std::string& p) { return visibleSubagentSession(session_dir, p); }},
      {session_dir, [](const std::string& p) { return agent::IsVisibleSession(p); }},
      {subagentsDir(global_dir),
       [global_dir](const std::string& p) { return visibleSubagentSession(global_dir, p); }},
      {global_dir, [](const std::string& p) { return agent::IsVisibleSession(p); }},
      {archive_dir_, [](const std::string&) { return true; }},
  };
  const Root* root = nullptr;
  for (const auto& r : roots) {
    if (detail::underRoot(path, r.dir)) {
      root = &r;
      break;
    }
  }
  if (!root) return Fail(Error::New("session_path is outside the configured history roots"));
  if (!root->visible(path)) return Fail(Error::New("session_path is pending cleanup"));
  if (ctx.Done()) return Fail(ctx.Err());

  agent::Messages messages = TRY(detail::readSessionBeneath(root->dir, path));
  auto count = static_cast<int64_t>(messages.size());
  if (request.message_index >= count) {
    return Fail(Errorf("message_index %d is outside session length %d", request.message_index, count));
  }
  auto clamp = [](int64_t v) { return v <= 0 ? 3 : std::min<int64_t>(v, 10); };
  int64_t from = std::max<int64_t>(0, request.message_index - clamp(request.before));
  int64_t to = std::min<int64_t>(count, request.message_index + clamp(request.after) + 1);
  std::vector<MessageContext> out;
  for (int64_t i = from; i < to; ++i) out.push_back({i, renderMessage(i, messages[static_cast<size_t>(i)])});
  return out;
}

}  // namespace kestrune::history
