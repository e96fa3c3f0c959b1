// The four questions: each finds the file's server, brings it up to date with
// the file's text and asks.
#include "base/format.h"
#include "lsp/manager.h"
#include "lsp/rpc_error.h"

namespace kestrune::lsp {
namespace {

// A server still indexing is an answer to try later, not a failure.
Result<std::string> indexingOr(const Error& err) {
  if (IsContentModified(err)) {
    return std::string(
        "the language server is still indexing this workspace — run the query again in a few seconds");
  }
  return Fail(err);
}

// How many changed files a question hands to the server with their text; a larger
// change (a branch switched) is left to the server's own reading of its files.
constexpr size_t kMaxChangedFilesSent = 32;
constexpr int kWatchedDeleted = 3;

}  // namespace

struct Manager::Prepared {
  std::string language;
  std::shared_ptr<Client> client;
  std::string abs;
  std::string uri;
  FileSnapshot file;
  LSPPosition pos;
};

Result<Manager::Prepared> Manager::Synced(const Context& ctx, const std::string& file) {
  Prepared p;
  p.abs = Abs(file);
  p.language = TRY(LanguageFor(p.abs));
  // Checked and read before any server starts: a refused file reaches none.
  p.file = TRY(ReadChecked(p.abs));
  p.client = TRY(ClientFor(ctx, p.language));
  p.uri = pathToURI(p.abs);
  // The server is told first of its other open files that changed on disk (a
  // header, an imported module), then given this file again so that it works out
  // afresh what those changes make of it: a server need not do that of itself.
  auto others = SyncOpenFiles(ctx, *p.client, p.uri);
  if (!others) return Fail(Stopped(p.language, p.client, others.error()));
  // Files it never had open change too (a header only included): the server is
  // told, and this file goes again so that it is built against them afresh.
  const auto watched = WatchedChanges(p.language);
  if (Error err = p.client->NotifyWatchedFiles(ctx, watched)) return Fail(Stopped(p.language, p.client, err));
  // A server may take that news in only later (pyright does, on a timer of its
  // own), so the changed files' new text is handed over as well, as for an open
  // file, for the first few of them.
  size_t handed = 0;
  for (const auto& [uri, type] : watched) {
    if (type == kWatchedDeleted || normalURI(uri) == normalURI(p.uri) || handed >= kMaxChangedFilesSent) continue;
    auto changed = ReadChecked(uriToPath(uri));
    if (!changed) continue;
    if (Error err = p.client->EnsureSynced(ctx, uri, *changed)) return Fail(Stopped(p.language, p.client, err));
    ++handed;
  }
  if (Error err = p.client->EnsureSynced(ctx, p.uri, p.file, *others || !watched.empty())) {
    return Fail(Stopped(p.language, p.client, err));
  }
  return p;
}

Result<Manager::Prepared> Manager::Prepare(const Context& ctx, const std::string& file, int64_t line,
                                           const std::string& symbol) {
  Prepared p = TRY(Synced(ctx, file));
  // The position is found in the very text the server was given.
  p.pos = TRY(locate(p.file.content, line, symbol, p.client->PositionEncoding()));
  return p;
}

Result<std::string> Manager::Definition(const Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  Prepared p = TRY(Prepare(ctx, file, line, symbol));
  auto result = p.client->Query(ctx, "textDocument/definition", p.uri, p.pos);
  if (!result) return indexingOr(Stopped(p.language, p.client, result.error()));
  return FormatLocations("definition", parseLocations(*result));
}

Result<std::string> Manager::References(const Context& ctx, const std::string& file, int64_t line,
                                        const std::string& symbol) {
  Prepared p = TRY(Prepare(ctx, file, line, symbol));
  auto result = p.client->References(ctx, p.uri, p.pos);
  if (!result) return indexingOr(Stopped(p.language, p.client, result.error()));
  return FormatLocations("reference", parseLocations(*result));
}

Result<std::string> Manager::Hover(const Context& ctx, const std::string& file, int64_t line,
                                   const std::string& symbol) {
  Prepared p = TRY(Prepare(ctx, file, line, symbol));
  auto result = p.client->Query(ctx, "textDocument/hover", p.uri, p.pos);
  if (!result) return indexingOr(Stopped(p.language, p.client, result.error()));
  std::string text = parseHover(*result);
  if (text.empty()) return std::string("no hover information");
  return text;
}

Result<std::string> Manager::Diagnostics(const Context& ctx, const std::string& file) {
  Prepared p = TRY(Synced(ctx, file));
  const int64_t version = p.client->DocVersion(p.uri);
  const bool first = !p.client->HasPublished(p.uri);
  auto list = p.client->WaitDiagnostics(ctx, p.uri, version, options_.diagnostics_wait);
  if (first && !p.client->HasDiagnostics(p.uri, version) && !p.client->Gone()) {
    // A server that has just started says nothing of a file until it has loaded
    // its project: its first word is waited for, then its answer as usual.
    const auto more = options_.first_report_wait - options_.diagnostics_wait;
    if (more > std::chrono::nanoseconds::zero() && p.client->WaitPublished(ctx, p.uri, more)) {
      list = p.client->WaitDiagnostics(ctx, p.uri, version, options_.diagnostics_wait);
    }
  }
  // No answer, and none to come: "no diagnostics" would be a guess.
  if (!p.client->HasDiagnostics(p.uri, version) && p.client->Gone()) {
    return Fail(Stopped(p.language, p.client, Error::New("it exited before it published diagnostics")));
  }
  if (!p.client->HasPublished(p.uri)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::max(options_.first_report_wait, options_.diagnostics_wait))
                        .count();
    const std::string waited = ms < 1000 ? Sprintf("%d ms", ms) : Sprintf("%d s", ms / 1000);
    return Sprintf("the %s language server has not reported on %s yet (waited %s while it starts or indexes) — "
                   "ask again in a few seconds",
                   p.language, Rel(p.abs), waited);
  }
  return formatDiagnostics(Rel(p.abs), list);
}

}  // namespace kestrune::lsp
