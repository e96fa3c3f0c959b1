// The latest context token of each chat, kept in memory and in a private file beside
// the account's, so replies after a restart still carry what the service expects.
#include "bot/weixin/weixin.h"
#include "fileutil/atomic_write.h"
#include "fileutil/mkdir.h"
#include "base/filepath.h"

namespace kestrune::bot::weixin {

std::string WeixinAdapter::contextToken(const std::string& chat_id) const {
  std::lock_guard lock(mu_);
  auto it = context_tokens_.find(chat_id);
  return it == context_tokens_.end() ? "" : it->second;
}

std::map<std::string, std::string> WeixinAdapter::contextTokensSnapshot() const {
  std::lock_guard lock(mu_);
  return context_tokens_;
}

void WeixinAdapter::setContextToken(const std::string& chat_id, const std::string& token) {
  {
    std::lock_guard lock(mu_);
    if (token.empty()) {
      context_tokens_.erase(chat_id);
    } else {
      context_tokens_[chat_id] = token;
    }
  }
  saveContextTokens();
}

std::string WeixinAdapter::tokenStorePath() const {
  const std::string dir = weixinAccountDir();
  const std::string id = accountID();
  if (dir.empty() || !plainFileName(id)) return {};
  return filepath::Join(dir, id + ".context-tokens.json");
}

void WeixinAdapter::loadContextTokens() {
  const std::string path = tokenStorePath();
  if (path.empty()) return;
  auto data = readPrivateFile(path);
  if (!data) return;
  auto fail = [&](const Error& err) { logger_.Warn("failed to load weixin context tokens", {{"err", err}}); };
  auto j = ParseJson(*data);
  if (!j) return fail(j.error());
  std::map<std::string, std::string> table;
  if (!j->is_null()) {
    if (!j->is_object()) return fail(Error::New("context tokens are not a JSON object"));
    for (const auto& [chat, tok] : j->items()) {
      if (!tok.is_string()) return fail(Error::New("context tokens are not a JSON object of strings"));
      table[chat] = tok.get<std::string>();
    }
  }
  std::lock_guard lock(mu_);
  context_tokens_ = std::move(table);
}

void WeixinAdapter::saveContextTokens() {
  if (!persist_tokens_) return;
  const std::string path = tokenStorePath();
  if (path.empty()) return;
  if (Error err = fileutil::MkdirAllPath(weixinAccountDir(), 0700)) {
    logger_.Warn("failed to create weixin token dir", {{"err", err}});
    return;
  }
  // The snapshot is taken inside the save lock: saves land in the order their
  // snapshots were taken, so a dropped token never comes back.
  std::lock_guard save(save_mu_);
  Json j = Json::object();
  {
    std::lock_guard lock(mu_);
    for (const auto& [chat, tok] : context_tokens_) j[chat] = tok;
  }
  auto data = MarshalIndent(j, "", "  ");
  Error err = data ? fileutil::AtomicWriteFile(path, *data, 0600) : data.error();
  if (err) logger_.Warn("failed to save weixin context tokens", {{"err", err}});
}

}  // namespace kestrune::bot::weixin
