/*
 * Sends document text to the server and answers what is known of the documents sent and the
 * diagnostics published for them. EnsureSynced records a version once its notification is written;
 * the notification handler stores lists and their versions under the same mutex, and the waiting
 * methods poll those records. The maps are keyed by normalURI, so the lookups normalise the URI
 * they are given first.
 */
#include <algorithm>

#include "lsp/client.h"

namespace kestrune::lsp {

// An entry stays for the client's life, so callers with the same URI share one mutex.
std::shared_ptr<std::mutex> Client::DocLock(const std::string& uri) {
  std::lock_guard lock(mu_);
  auto& slot = doc_locks_[uri];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Error Client::EnsureSynced(const Context& ctx, const std::string& uri_in, const FileSnapshot& file,
                           bool resend) {
  const std::string uri = normalURI(uri_in);
  // Held across the write, so that the versions of one document go out in order. mu_ is taken only
  // for moments inside it, which lets the handler store diagnostics while a write is blocked.
  std::shared_ptr<std::mutex> doc_lock = DocLock(uri);
  std::lock_guard doc_guard(*doc_lock);
  std::optional<DocState> known;
  {
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(uri); it != docs_.end()) known = it->second;
  }
  // The text itself is not compared: an edit that keeps both size and time goes out only with
  // resend.
  if (!resend && known && known->size == file.size && known->mod_time.tv_sec == file.mod_time.tv_sec &&
      known->mod_time.tv_nsec == file.mod_time.tv_nsec) {
    return {};
  }
  Error err;
  int64_t version = 1;
  if (known) {
    version = known->version + 1;
    // A content change without a range replaces the whole document.
    err = conn_->Notify(ctx, "textDocument/didChange",
                        Json{{"textDocument", {{"uri", uri}, {"version", version}}},
                             {"contentChanges", Json::array({Json{{"text", file.content}}})}});
  } else {
    err = conn_->Notify(
        ctx, "textDocument/didOpen",
        Json{{"textDocument",
              {{"uri", uri}, {"languageId", language_id_}, {"version", version}, {"text", file.content}}}});
  }
  if (err) return err;
  std::lock_guard lock(mu_);
  docs_[uri] = DocState{version, file.size, file.mod_time};
  // The count starts anew with each text sent: the next empty list without a version is not taken
  // as the answer, a second one is.
  unversioned_lists_[uri] = 0;
  return {};
}

Error Client::NotifyWatchedFiles(const Context& ctx, const std::vector<std::pair<std::string, int>>& changes) {
  if (changes.empty()) return {};
  Json list = Json::array();
  for (const auto& [uri, type] : changes) list.push_back(Json{{"uri", uri}, {"type", type}});
  return conn_->Notify(ctx, "workspace/didChangeWatchedFiles", Json{{"changes", std::move(list)}});
}

bool Client::HasReported(const std::string& uri) const {
  std::lock_guard lock(mu_);
  return diag_versions_.contains(normalURI(uri));
}

// Can be true while HasReported is false: a first empty list without a version counts here only.
bool Client::HasPublished(const std::string& uri) const {
  std::lock_guard lock(mu_);
  return published_.contains(normalURI(uri));
}

bool Client::WaitPublished(const Context& ctx, const std::string& uri, std::chrono::nanoseconds limit) const {
  const auto deadline = Context::Clock::now() + limit;
  for (;;) {
    // Looked at before the deadline, so a zero limit still finds what is already there.
    if (HasPublished(uri)) return true;
    if (Context::Clock::now() >= deadline || Gone()) return false;
    // The last pause is cut to the time left: with a poll of 40 ms and 15 ms remaining it waits 15
    // ms.
    const auto pause =
        std::min<Context::Duration>(std::chrono::duration_cast<Context::Duration>(timings_.diagnostics_poll),
                                    deadline - Context::Clock::now());
    if (ctx.WaitFor(pause)) return false;
  }
}

int64_t Client::DocVersion(const std::string& uri) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(normalURI(uri));
  return it == docs_.end() ? 0 : it->second.version;
}

std::vector<OpenDocument> Client::OpenDocuments() const {
  std::lock_guard lock(mu_);
  std::vector<OpenDocument> out;
  out.reserve(docs_.size());
  for (const auto& [uri, doc] : docs_) out.push_back(OpenDocument{uri, doc.size, doc.mod_time});
  return out;
}

// A document without an entry counts as version 0, below the 1 that a first didOpen carries.
bool Client::HasDiagnostics(const std::string& uri, int64_t version) const {
  std::lock_guard lock(mu_);
  auto it = diag_versions_.find(normalURI(uri));
  return (it == diag_versions_.end() ? 0 : it->second) >= version;
}

std::vector<Diagnostic> Client::WaitDiagnostics(const Context& ctx, const std::string& uri_in, int64_t wanted,
                                                std::chrono::nanoseconds limit) const {
  const std::string uri = normalURI(uri_in);
  const auto deadline = Context::Clock::now() + limit;
  for (;;) {
    std::vector<Diagnostic> list;
    int64_t version = 0;
    {
      // List and version are copied under one lock, so they belong to the same moment. When the
      // limit ends the wait, the list may be older than the wanted version; HasDiagnostics tells
      // the two cases apart.
      std::lock_guard lock(mu_);
      if (auto it = diagnostics_.find(uri); it != diagnostics_.end()) list = it->second;
      if (auto it = diag_versions_.find(uri); it != diag_versions_.end()) version = it->second;
    }
    if (version >= wanted || Context::Clock::now() >= deadline) return list;
    // A server that is gone publishes nothing more.
    if (Gone()) return list;
    const auto pause =
        std::min<Context::Duration>(std::chrono::duration_cast<Context::Duration>(timings_.diagnostics_poll),
                                    deadline - Context::Clock::now());
    if (ctx.WaitFor(pause)) return list;
  }
}

}  // namespace kestrune::lsp
