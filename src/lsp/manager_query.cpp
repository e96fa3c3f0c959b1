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
  if (Error err = p.client->EnsureSynced(ctx, p.uri, p.file, *others)) {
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
  auto list = p.client->WaitDiagnostics(ctx, p.uri, version, options_.diagnostics_wait);
  // No answer, and none to come: "no diagnostics" would be a guess.
  if (!p.client->HasDiagnostics(p.uri, version) && p.client->Gone()) {
    return Fail(Stopped(p.language, p.client, Error::New("it exited before it published diagnostics")));
  }
  return formatDiagnostics(Rel(p.abs), list);
}

}  // namespace kestrune::lsp
