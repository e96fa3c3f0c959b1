// Knowledge search at the size of one person's notes, beside its rival: a generated
// corpus shaped like manual pages (Zipf-distributed words, some Han text, about 3 KB a
// document) at 1,500 documents (1x) and 24,000 (16x), searched with a fixed query set
// through Search with the projection current, beside SQLite FTS5's bm25 top 12 over the
// same texts in process. Goals: the p50 and p99 within 10 times FTS5's at each size,
// and the 16x figures growing no faster than the candidates do (candidates_16x /
// candidates_1x is reported); 6,000 (4x) between them. The peak resident size is
// reported beside the corpus text: the store is made by a child process (whose peak
// is the import's), a second one opens it and makes the full pass that writes the
// projection, and this process then opens it with the projection in place and
// searches with nothing else to hold, so that its peak over the program's own size is
// the knowledge base's (the open, the first search, which reads the projection, and
// the first round of the queries); the rival's table is filled after that, and the
// rounds' own peak reads as the growth over the resident size before them. The time
// of the first search after the store opened (which waits for the read of the
// projection file that the open begins) and of the first round of the queries after it
// (which prepares the candidates' texts) are reported on their own, and so are the
// open, that read and the first search after it in a process that waits for the read
// first, as a person who opens the store and searches a little later does; and so is
// the first search after one file is captured (a commit of its source, snapshot and
// evidence span) and after one item is changed, then after a changed file is captured
// again (and again unchanged), a page is added, an item beside it is changed, a PDF source's newer
// snapshot is committed and then purged.
// Run one size per process (--benchmark_filter) to read the peak:
//   knowledge_search_bench --benchmark_filter='BM_SearchScale/1/'
//   knowledge_search_bench --benchmark_filter='BM_SearchScale/16/'
// With KESTRUNE_KB_CORPUS naming a folder of text files (bench/knowledge/real_corpus.sh),
// the documents are those files instead, as many of them as the size asks and the
// folder holds; the queries stay the generated words and Han text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "bench_corpus.h"
#include "bench_memory.h"
#include "search_bench_world.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/ids.h"
#include "knowledge/invariants.h"
#include "knowledge/schema.h"
#include "knowledge/search/projection.h"
#include "knowledge/search/search.h"
#include "knowledge/service.h"
#include "knowledge/store.h"
#include "knowledge/validation_fixtures.h"

namespace kestrune::knowledge::search {
namespace {

constexpr int kScaleBaseDocuments = 1500;
constexpr int kScaleSourcesPer = 50;
constexpr size_t kScaleDocumentBytes = 3000;

// Pronounceable words, rank 0 the commonest.
std::string ScaleWord(int rank) {
  static const char* const kOnsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "z"};
  static const char* const kVowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "io"};
  std::string w;
  int r = rank + 1;
  do {
    w += kOnsets[r % 16];
    w += kVowels[(r / 16) % 8];
    r /= 128;
  } while (r > 0);
  if (rank % 3 == 0) w += "n";
  return w;
}

const char* const kScaleHan[] = {"配置文件", "网络接口", "系统服务", "用户权限", "数据格式", "命令选项"};

std::string ScaleText(std::mt19937& rng, int doc) {
  // Zipf over 20,000 words by inverse transform on a power law.
  std::uniform_real_distribution<double> u(0, 1);
  std::string out;
  out.reserve(kScaleDocumentBytes + 64);
  int words = 0;
  while (out.size() < kScaleDocumentBytes) {
    const int rank = static_cast<int>(std::pow(20000.0, u(rng))) - 1;
    out += ScaleWord(rank);
    out += (++words % 14 == 0) ? ".\n" : " ";
    if (doc % 10 == 0 && words % 40 == 0) out += std::string(kScaleHan[(doc / 10 + words) % 6]) + "，";
  }
  return out;
}

// The documents of a size: the corpus's files, or generated ones, made again the
// same way wherever they are asked for (the rival's table is filled from them one by
// one, so that the benchmark never holds them all).
class ScaleDocuments {
 public:
  explicit ScaleDocuments(int scale)
      : corpus_(knowledge::bench::CorpusFiles(static_cast<size_t>(kScaleBaseDocuments * scale))),
        count_(corpus_.empty() ? kScaleBaseDocuments * scale : static_cast<int>(corpus_.size())) {}
  int count() const { return count_; }
  // Drops the corpus's files and gives their room back to the system: in a child that
  // needs them no more, whose resident size would otherwise count its copy of them.
  void Release() {
    std::vector<std::pair<std::string, std::string>>().swap(corpus_);
    malloc_trim(0);
  }
  // Calls each(i, title, body) for every document in order.
  template <class F>
  void Each(F each) const {
    std::mt19937 rng(20270101);
    for (int i = 0; i < count_; ++i) {
      if (corpus_.empty()) {
        each(i, Sprintf("%s(%d) %s", ScaleWord(100 + i % 5000), i % 9, ScaleWord(i % 700)), ScaleText(rng, i));
      } else {
        each(i, corpus_[static_cast<size_t>(i)].first, corpus_[static_cast<size_t>(i)].second);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::string>> corpus_;
  int count_ = 0;
};

struct ScaleWorld {
  std::string dir;
  std::unique_ptr<Service> service;
  sqlite3* db = nullptr;
  size_t documents = 0;
  size_t text_bytes = 0;
  double import_peak_mib = 0;     // the child's that made the store
  double import_s = 0;            // how long that child took, its values made and committed,
  double import_cpu_s = 0;        // and the processor time it used (the syncs' waits left out)
  // The child's that opened it and wrote the projection, with its copy of the corpus
  // files given back first: the program's size and what the search holds.
  double full_pass_peak_mib = 0;
  double full_pass_program_mib = 0;      // that child's resident size before the pass
  double full_pass_corpus_copy_mib = 0;  // and what it gave back of the corpus it inherited
  double full_pass_search_peak_mib = 0;  // its peak through the first search alone
  double full_pass_ms = 0;        // and how long its first search, the full pass, took
  ~ScaleWorld() {
    if (db != nullptr) sqlite3_close(db);
    service.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Source ScaleSource(int i) {
  Source s = testing::ValidSource(Sprintf("src-%05d", i));
  s.authorized_ops = {"read", "index"};
  s.lineage_id = Sprintf("lineage-%05d", i);
  s.managed_asset.reset();
  s.superseded_managed_asset_ids.clear();
  return s;
}


// Makes the store of the documents at dir in one commit: true when it was made.
bool ScaleImport(const std::string& dir, const ScaleDocuments& docs) {
  auto service = assembly::OpenService(dir);
  if (!service) return false;
  if (!(*service)->EnsureKnowledgeSchema(Context::Background())) return false;
  const int sources = (docs.count() + kScaleSourcesPer - 1) / kScaleSourcesPer;
  std::vector<CommitValue> values;
  values.reserve(static_cast<size_t>(3 * sources + docs.count()));
  for (int s = 0; s < sources; ++s)
    knowledge::search::bench::AppendBenchSource(values, ScaleSource(s));
  docs.Each([&](int i, std::string title, std::string body) {
    KnowledgeItem item = testing::ValidKnowledgeItem(Sprintf("item-%06d", i));
    const std::string src = Sprintf("src-%05d", i / kScaleSourcesPer);
    item.source_ids = {src};
    item.evidence_ids = {"ev-" + src};
    item.title = std::move(title);
    item.body = std::move(body);
    values.push_back(*MakeCommitValue("knowledge_item", item.id, item));
  });
  return static_cast<bool>(
      commitValues(Context::Background(), (*service)->store(), "op-scale", "bench", std::move(values)));
}

// The peak resident size of a child process that runs work (-1 when work fails), so
// that what work takes is the child's alone; cpu_s, when given, gets its processor time,
// and reported, when given, the values work left in them in the child.
template <class F>
double ScaleInChild(F work, double* cpu_s = nullptr, std::vector<double*> reported = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::close(fds[0]);
    std::vector<double> values = {work() ? knowledge::bench::PeakResidentMiB() : -1};
    for (const double* r : reported) values.push_back(*r);
    (void)!::write(fds[1], values.data(), values.size() * sizeof(double));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<double> values(1 + reported.size(), 0);
  values[0] = -1;
  const size_t bytes = values.size() * sizeof(double);
  const bool got = ::read(fds[0], values.data(), bytes) == static_cast<ssize_t>(bytes);
  const double peak = values[0];
  if (got) {
    for (size_t i = 0; i < reported.size(); ++i) *reported[i] = values[i + 1];
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage child_ru {};
  ::wait4(child, &status, 0, &child_ru);
  if (cpu_s != nullptr) {
    *cpu_s = static_cast<double>(child_ru.ru_utime.tv_sec + child_ru.ru_stime.tv_sec) +
             static_cast<double>(child_ru.ru_utime.tv_usec + child_ru.ru_stime.tv_usec) / 1e6;
  }
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
}

// Runs work (which fills times, false when it fails) in a child process and gives the
// times it filled; empty when work failed. The child opens the store afresh, as a
// person who starts the program does, with nothing of it held in memory.
template <class F>
std::vector<double> TimesInChild(size_t count, F work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) {
    ::close(fds[0]);
    std::vector<double> times(count, -1);
    if (work(times)) (void)!::write(fds[1], times.data(), count * sizeof(double));
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<double> times(count, -1);
  const bool got =
      ::read(fds[0], times.data(), count * sizeof(double)) == static_cast<ssize_t>(count * sizeof(double));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? times : std::vector<double>{};
}

// The rival's table over the same documents, filled one document at a time.
bool ScaleFillRival(ScaleWorld& w, const ScaleDocuments& docs) {
  if (sqlite3_open(":memory:", &w.db) != SQLITE_OK) return false;
  sqlite3_exec(w.db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)", nullptr, nullptr, nullptr);
  sqlite3_exec(w.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(w.db, "INSERT INTO docs(title, body) VALUES(?, ?)", -1, &insert, nullptr);
  docs.Each([&](int, const std::string& title, const std::string& body) {
    ++w.documents;
    w.text_bytes += title.size() + body.size();
    sqlite3_bind_text(insert, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  });
  sqlite3_finalize(insert);
  sqlite3_exec(w.db, "COMMIT", nullptr, nullptr, nullptr);
  return true;
}

// The queries: a common word, a middling one, a rare one, two words, a title word,
// Han text, and a word with an exclusion.
std::vector<std::string> ScaleQueries() {
  return {ScaleWord(3), ScaleWord(120), ScaleWord(4000), ScaleWord(40) + " " + ScaleWord(900),
          ScaleWord(150), "网络接口", ScaleWord(60) + " 不要" + ScaleWord(7)};
}
// FTS5's form of the same queries.
std::vector<std::string> ScaleFTSQueries() {
  return {ScaleWord(3), ScaleWord(120), ScaleWord(4000), ScaleWord(40) + " OR " + ScaleWord(900),
          ScaleWord(150), "\"网络接口\"", ScaleWord(60) + " NOT " + ScaleWord(7)};
}

double ScalePercentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The resident size now, from /proc.
void BM_SearchScale(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  std::unique_ptr<ScaleWorld> w;
  double first_search_ms = 0;  // after the open: the projection file read and prepared
  double open_ms = 0;          // the open itself (the store's load), beside it
  // In a process of its own: the open, the read of the projection it begins, and the
  // first search once that read is done.
  double open_child_ms = 0, read_after_open_ms = 0, first_search_after_read_ms = 0;
  double open_peak = 0, kb_peak = 0, kb_rss = 0, kb_heap = 0, rss_start = 0, first_round_ms = 0,
         after_capture_ms = 0, after_item_ms = 0, capture_commit_ms = 0, after_recapture_ms = 0,
         after_same_recapture_ms = 0, after_page_ms = 0, after_item_with_page_ms = 0,
         after_pdf_snapshot_ms = 0, after_snapshot_purge_ms = 0;
  bool after_capture_current = false, after_pdf_current = false, after_purge_current = false;
  bool current = false;
  const std::vector<std::string> queries = ScaleQueries();
  const std::vector<std::string> fts_queries = ScaleFTSQueries();
  auto request = [](const std::string& q) {
    SearchRequest r;
    r.query = q;
    r.scope = "all_knowledge";
    return r;
  };
  using Clock = std::chrono::steady_clock;
  {
    ScaleDocuments docs(scale);
    w = std::make_unique<ScaleWorld>();
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-search-scale-XXXXXX").string();
    w->dir = ::mkdtemp(tmpl.data());
    // Each in a process of its own, as a person's imports and first search after them
    // are: the store made in one commit, then opened and searched without a projection
    // (the full pass that writes it) and the queries' first round.
    const auto import0 = Clock::now();
    w->import_peak_mib = ScaleInChild([&] { return ScaleImport(w->dir, docs); }, &w->import_cpu_s);
    w->import_s = std::chrono::duration<double>(Clock::now() - import0).count();
    if (w->import_peak_mib < 0) return state.SkipWithError("bench store could not be made");
    w->full_pass_peak_mib = ScaleInChild([&] {
      // A forked child's resident size counts the pages of the parent's it maps, the
      // corpus files above all, which a person's program that opens the store never
      // holds: given back first, the peak is the program's and the search's alone.
      const double inherited = knowledge::bench::ResidentMiB();
      docs.Release();
      w->full_pass_program_mib = knowledge::bench::ResidentMiB();
      w->full_pass_corpus_copy_mib = inherited - w->full_pass_program_mib;
      knowledge::bench::ResetPeakResident();
      auto service = assembly::OpenService(w->dir);
      if (!service) return false;
      const auto pass0 = Clock::now();
      if (!Search(**service, request("warm up"))) return false;
      w->full_pass_ms = std::chrono::duration<double, std::milli>(Clock::now() - pass0).count();
      w->full_pass_search_peak_mib = knowledge::bench::PeakResidentMiB();
      for (const std::string& q : queries) {
        if (!Search(**service, request(q))) return false;
      }
      return true;
    }, nullptr, {&w->full_pass_ms, &w->full_pass_program_mib, &w->full_pass_corpus_copy_mib,
                           &w->full_pass_search_peak_mib});
    if (w->full_pass_peak_mib < 0) return state.SkipWithError("the first search failed");
    // A person who opens the store and searches a little later: the open, the read of
    // the projection file that the open begins (awaited), and the first search after it.
    const std::vector<double> later = TimesInChild(3, [&](std::vector<double>& times) {
      const auto t0 = Clock::now();
      auto service = assembly::OpenService(w->dir);
      if (!service) return false;
      const auto t1 = Clock::now();
      awaitSearchProjectionWrites(**service);
      const auto t2 = Clock::now();
      if (!Search(**service, request("warm up"))) return false;
      const auto t3 = Clock::now();
      times = {std::chrono::duration<double, std::milli>(t1 - t0).count(),
               std::chrono::duration<double, std::milli>(t2 - t1).count(),
               std::chrono::duration<double, std::milli>(t3 - t2).count()};
      return true;
    });
    if (later.empty()) return state.SkipWithError("the search after the read failed");
    open_child_ms = later[0];
    read_after_open_ms = later[1];
    first_search_after_read_ms = later[2];
    // From here the process holds the program, the corpus files when one is named,
    // and what the knowledge base takes: the peak of the open, and then of the
    // first search (which reads the projection file) and the first round.
    malloc_trim(0);
    rss_start = knowledge::bench::ResidentMiB();
    knowledge::bench::ResetPeakResident();
    const auto load0 = Clock::now();
    auto service = assembly::OpenService(w->dir);
    if (!service) return state.SkipWithError("bench store could not be opened");
    open_ms = std::chrono::duration<double, std::milli>(Clock::now() - load0).count();
    w->service = std::move(*service);
    open_peak = knowledge::bench::PeakResidentMiB();
    const auto open0 = Clock::now();
    if (!Search(*w->service, request("warm up"))) return state.SkipWithError("search failed");  // reads the file
    first_search_ms = std::chrono::duration<double, std::milli>(Clock::now() - open0).count();
    current = ReadSearchIndexStatus(*w->service).current;
    // The first round of the queries, once: a search after the store opened reads the
    // projection and prepares the texts of its candidates.
    const auto first0 = Clock::now();
    for (const std::string& q : queries) {
      if (!Search(*w->service, request(q))) return state.SkipWithError("search failed");
    }
    first_round_ms = std::chrono::duration<double, std::milli>(Clock::now() - first0).count();
    kb_peak = knowledge::bench::PeakResidentMiB();
    kb_rss = knowledge::bench::ResidentMiB();
    const struct mallinfo2 heap = mallinfo2();
    kb_heap = static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20);
    // One file captured (its source, snapshot and evidence span in one commit, as a
    // plain capture commits them), then the first search after it.
    {
      std::vector<CommitValue> values;
      Source s = ScaleSource(900000);
      knowledge::search::bench::AppendBenchSource(values, s);
      const auto c0 = Clock::now();
      if (!commitValues(Context::Background(), w->service->store(), "op-scale-capture", "bench", values))
        return state.SkipWithError("capture commit failed");
      capture_commit_ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
      const auto t0 = Clock::now();
      if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
      after_capture_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      after_capture_current = ReadSearchIndexStatus(*w->service).current;
      // Then one item changed, and the first search after that.
      KnowledgeItem item = testing::ValidKnowledgeItem("item-000007");
      item.source_ids = {"src-00000"};
      item.evidence_ids = {"ev-src-00000"};
      item.title = "changed";
      item.body = ScaleWord(3) + " " + ScaleWord(120) + " changed";
      const std::vector<CommitValue> changed = {*MakeCommitValue("knowledge_item", item.id, item)};
      if (!commitValues(Context::Background(), w->service->store(), "op-scale-item", "bench", changed))
        return state.SkipWithError("item commit failed");
      const auto t1 = Clock::now();
      if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
      after_item_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
      // The status read, as after the capture, before the next commit: each first
      // search below is timed with the work of the one before it done, its file too.
      (void)ReadSearchIndexStatus(*w->service);
      // A changed file captured again: its source, a new snapshot and span of it, and
      // its item, in one commit; then the first search after it.
      {
        std::vector<CommitValue> recapture;
        Source again = ScaleSource(1);
        again.title = "changed file";
        knowledge::search::bench::AppendBenchSource(recapture, again);
        KnowledgeItem changed_item = testing::ValidKnowledgeItem("item-000050");
        changed_item.source_ids = {"src-00001"};
        changed_item.evidence_ids = {"ev-src-00001"};
        changed_item.title = "changed file";
        changed_item.body = ScaleWord(3) + " " + ScaleWord(150) + " captured again";
        recapture.push_back(*MakeCommitValue("knowledge_item", changed_item.id, changed_item));
        if (!commitValues(Context::Background(), w->service->store(), "op-scale-recapture", "bench", recapture))
          return state.SkipWithError("recapture commit failed");
        const auto t2 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_recapture_ms = std::chrono::duration<double, std::milli>(Clock::now() - t2).count();
        (void)ReadSearchIndexStatus(*w->service);
        // The same file captured again unchanged: the same values committed once more.
        if (!commitValues(Context::Background(), w->service->store(), "op-scale-recapture-same", "bench",
                          recapture))
          return state.SkipWithError("unchanged recapture commit failed");
        const auto t7 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_same_recapture_ms = std::chrono::duration<double, std::milli>(Clock::now() - t7).count();
        (void)ReadSearchIndexStatus(*w->service);
      }
      // A wiki page over a source of items and a PDF source with an item of its own,
      // searched once, then one item changed beside the page, then the PDF source's
      // newer snapshot: the first search after each.
      {
        std::vector<CommitValue> page_values;
        Source pdf = ScaleSource(900001);
        pdf.type = "pdf";
        knowledge::search::bench::AppendBenchSource(page_values, pdf);
        KnowledgeItem scanned = testing::ValidKnowledgeItem("item-pdf");
        scanned.source_ids = {pdf.id};
        scanned.evidence_ids = {"ev-" + pdf.id};
        scanned.title = "scanned";
        scanned.body = ScaleWord(3) + " scanned";
        page_values.push_back(*MakeCommitValue("knowledge_item", scanned.id, scanned));
        WikiPage page = testing::ValidWikiPage("page-scale");
        page.source_ids = {"src-00002"};
        page.title = "page " + ScaleWord(3);
        page.current_revision_id = "rev-" + page.id;
        page.schema_id = std::string(kBuiltInKnowledgeSchemaID);
        Claim claim = testing::ValidClaim("claim-scale", page.id);
        claim.value = ScaleWord(3) + " " + ScaleWord(120);
        claim.source_ids = {"src-00002"};
        claim.evidence_ids = {"ev-src-00002"};
        claim.qualifiers.clear();
        page.claim_ids = {claim.id};
        WikiRevision rev = testing::ValidWikiRevision(page.current_revision_id, page.id);
        rev.schema_id = page.schema_id;
        page_values.push_back(*MakeCommitValue("claim", claim.id, claim));
        page_values.push_back(*MakeCommitValue("wiki_revision", rev.id, rev));
        page_values.push_back(*MakeCommitValue("wiki_page", page.id, page));
        if (!commitValues(Context::Background(), w->service->store(), "op-scale-page", "bench", page_values))
          return state.SkipWithError("page commit failed");
        const auto t3 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - t3).count();
        (void)ReadSearchIndexStatus(*w->service);
        KnowledgeItem beside = testing::ValidKnowledgeItem("item-000008");
        beside.source_ids = {"src-00000"};
        beside.evidence_ids = {"ev-src-00000"};
        beside.title = "changed beside a page";
        beside.body = ScaleWord(3) + " " + ScaleWord(120) + " changed again";
        const std::vector<CommitValue> beside_values = {*MakeCommitValue("knowledge_item", beside.id, beside)};
        if (!commitValues(Context::Background(), w->service->store(), "op-scale-item-page", "bench", beside_values))
          return state.SkipWithError("item commit failed");
        const auto t4 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_item_with_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - t4).count();
        (void)ReadSearchIndexStatus(*w->service);
        Snapshot newer = testing::ValidSnapshot("snap-" + pdf.id + "-2", pdf.id);
        newer.version += 1;
        newer.content = "scanned again";
        newer.content_hash = hashBytes(newer.content);
        const std::vector<CommitValue> snapshot_values = {*MakeCommitValue("snapshot", newer.id, newer)};
        if (!commitValues(Context::Background(), w->service->store(), "op-scale-pdf", "bench", snapshot_values))
          return state.SkipWithError("snapshot commit failed");
        const auto t5 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_pdf_snapshot_ms = std::chrono::duration<double, std::milli>(Clock::now() - t5).count();
        after_pdf_current = ReadSearchIndexStatus(*w->service).current;
        // That snapshot purged again, and the first search after it.
        CommitRequest purge;
        purge.reason = "bench purge";
        purge.mutations.push_back({.action = std::string(kMutationPurge), .type = "snapshot", .id = newer.id, .value = ""});
        if (!w->service->store().Commit(Context::Background(), purge)) return state.SkipWithError("purge commit failed");
        const auto t6 = Clock::now();
        if (!Search(*w->service, request(queries[0]))) return state.SkipWithError("search failed");
        after_snapshot_purge_ms = std::chrono::duration<double, std::milli>(Clock::now() - t6).count();
        after_purge_current = ReadSearchIndexStatus(*w->service).current;
      }
    }
    if (!ScaleFillRival(*w, docs)) return state.SkipWithError("rival table could not be made");
  }
  // The rounds beside the rival, whose table the process now holds as well: their
  // own peak reads as the growth over the resident size before them.
  malloc_trim(0);
  const double rss_rounds = knowledge::bench::ResidentMiB();
  knowledge::bench::ResetPeakResident();
  std::vector<double> ours, rival;
  double candidates = 0;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(w->db, "SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY bm25(docs) LIMIT 12", -1, &stmt,
                     nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < queries.size(); ++i) {
      auto t0 = Clock::now();
      auto got = Search(*w->service, request(queries[i]));
      auto t1 = Clock::now();
      if (!got) return state.SkipWithError(got.error().Text().c_str());
      candidates += static_cast<double>(got->plan.candidate_count);
      ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      benchmark::DoNotOptimize(got);

      t0 = Clock::now();
      sqlite3_bind_text(stmt, 1, fts_queries[i].data(), static_cast<int>(fts_queries[i].size()), SQLITE_STATIC);
      int rows = 0;
      while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
      sqlite3_reset(stmt);
      t1 = Clock::now();
      benchmark::DoNotOptimize(rows);
      rival.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  sqlite3_finalize(stmt);
  state.counters["documents"] = static_cast<double>(w->documents);
  state.counters["corpus_mib"] = static_cast<double>(w->text_bytes) / (1 << 20);
  state.counters["projection_current"] = current ? 1 : 0;
  state.counters["search_p50_ms"] = ScalePercentile(ours, 0.5);
  state.counters["search_p99_ms"] = ScalePercentile(ours, 0.99);
  state.counters["fts5_p50_ms"] = ScalePercentile(rival, 0.5);
  state.counters["fts5_p99_ms"] = ScalePercentile(rival, 0.99);
  state.counters["candidates_per_query"] = candidates / static_cast<double>(ours.size());
  state.counters["first_round_ms"] = first_round_ms;
  state.counters["first_search_after_open_ms"] = first_search_ms;
  state.counters["open_ms"] = open_ms;
  // Opened in a child, which waits for the read of the projection file the open
  // begins before its first search: the open, that wait, and the search after it.
  state.counters["open_child_ms"] = open_child_ms;
  state.counters["read_after_open_ms"] = read_after_open_ms;
  state.counters["first_search_after_read_ms"] = first_search_after_read_ms;
  // The first search after a one-file capture, and whether the projection was
  // current after it.
  state.counters["search_after_capture_ms"] = after_capture_ms;
  // That capture's commit, the first of the process (which checks the whole state).
  state.counters["capture_commit_ms"] = capture_commit_ms;
  state.counters["projection_current_after_capture"] = after_capture_current ? 1 : 0;
  // The first search after a commit that changed one item.
  state.counters["search_after_item_ms"] = after_item_ms;
  // The first search after a changed file captured again (its source, snapshot, span
  // and item), after a page added over a source of items, after an item changed
  // beside that page, and after a PDF source's newer snapshot; and whether the
  // projection was current after the last.
  state.counters["search_after_recapture_ms"] = after_recapture_ms;
  // And after the same file captured again unchanged.
  state.counters["search_after_unchanged_recapture_ms"] = after_same_recapture_ms;
  state.counters["search_after_page_ms"] = after_page_ms;
  state.counters["search_after_item_with_page_ms"] = after_item_with_page_ms;
  state.counters["search_after_pdf_snapshot_ms"] = after_pdf_snapshot_ms;
  state.counters["projection_current_after_pdf_snapshot"] = after_pdf_current ? 1 : 0;
  // The first search after that snapshot was purged, and whether the projection was
  // current after it.
  state.counters["search_after_snapshot_purge_ms"] = after_snapshot_purge_ms;
  state.counters["projection_current_after_snapshot_purge"] = after_purge_current ? 1 : 0;
  // The peak of the child that made the store in one commit (its values included).
  state.counters["import_peak_rss_mib"] = w->import_peak_mib;
  // How long that child took, and its processor time (which the neighbours' disk
  // traffic moves less than the time its syncs wait).
  state.counters["import_s"] = w->import_s;
  state.counters["import_cpu_s"] = w->import_cpu_s;
  // The peak of the child that opened the store and searched it first: the full pass
  // that writes the projection, then the first round of the queries. The child gives
  // back its copy of the corpus files before it opens the store, so that the peak is
  // the program's resident size (beside it) and what the search holds over it; the
  // copy it gave back is beside them, and a peak that kept it (as this one did before)
  // is about the two added.
  state.counters["full_pass_peak_rss_mib"] = w->full_pass_peak_mib;
  state.counters["full_pass_program_rss_mib"] = w->full_pass_program_mib;
  state.counters["full_pass_peak_over_program_mib"] = w->full_pass_peak_mib - w->full_pass_program_mib;
  state.counters["full_pass_corpus_copy_mib"] = w->full_pass_corpus_copy_mib;
  state.counters["full_pass_peak_with_corpus_copy_mib"] = w->full_pass_peak_mib + w->full_pass_corpus_copy_mib;
  // The peak through the full pass alone, before the round of queries after it.
  state.counters["full_pass_search_peak_rss_mib"] = w->full_pass_search_peak_mib;
  // That child's first search: the full pass, with no projection to read.
  state.counters["full_pass_ms"] = w->full_pass_ms;
  // The resident size of the program alone, and the knowledge base's peaks over it
  // with the projection file in place: the open's, then the open's and the searches'
  // (the one that reads the file and the first round), and what it holds after them.
  state.counters["program_rss_mib"] = rss_start;
  state.counters["open_peak_rss_mib"] = open_peak;
  state.counters["kb_peak_rss_mib"] = kb_peak;
  state.counters["kb_peak_over_program_mib"] = kb_peak - rss_start;
  state.counters["kb_held_over_program_mib"] = kb_rss - rss_start;
  // The part of that the allocator has handed out and not had back.
  state.counters["kb_heap_in_use_mib"] = kb_heap;
  // With the rival's table: the resident size before the rounds, and how far the
  // rounds took the peak over it.
  state.counters["rss_with_rival_mib"] = rss_rounds;
  state.counters["rounds_peak_growth_mib"] = knowledge::bench::PeakResidentMiB() - rss_rounds;
}
BENCHMARK(BM_SearchScale)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune::knowledge::search
