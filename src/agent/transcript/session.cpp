#include "agent/transcript/session.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace kestrune::agent {

void Session::Add(provider::Message message) {
  std::unique_lock lock(mu_);
  messages_.push_back(std::move(message));
  ++version_;
}

void Session::noteEditLocked(size_t from) {
  edited_version_ = version_;
  edited_from_ = std::min(edited_from_, from);
}

void Session::Replace(Messages messages) {
  std::unique_lock lock(mu_);
  messages_ = std::move(messages);
  ++version_;
  noteEditLocked(0);
}

void Session::ReplaceRewrite(Messages messages) {
  std::unique_lock lock(mu_);
  messages_ = std::move(messages);
  ++version_;
  ++rewrite_version_;
  noteEditLocked(0);
}

void Session::IncrementRewrite() {
  std::unique_lock lock(mu_);
  ++version_;
  ++rewrite_version_;
}

void Session::setLastAssistantToolCallDiff(int64_t index, const diff::Change& change) {
  std::unique_lock lock(mu_);
  if (messages_.empty() || index < 0) return;
  provider::Message& last = messages_.back();
  if (last.role != provider::kRoleAssistant || static_cast<uint64_t>(index) >= last.tool_calls.size()) return;
  provider::ToolCall& call = last.tool_calls[static_cast<size_t>(index)];
  call.diff = change.diff;
  call.added = change.added;
  call.removed = change.removed;
  ++version_;
  noteEditLocked(messages_.size() - 1);
}

Messages Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return messages_;  // std::vector copies every message and its tool calls
}

void Session::Read(const std::function<void(const Messages&)>& fn) const {
  std::shared_lock lock(mu_);
  fn(messages_);
}

Session::VersionedSnapshot Session::snapshotWithPersistenceVersion() const {
  std::shared_lock lock(mu_);
  return {messages_, version_, rewrite_version_};
}

Session::State Session::StateVersion() const {
  std::shared_lock lock(mu_);
  return {messages_.size(), version_, rewrite_version_};
}

int64_t Session::RewriteVersion() const {
  std::shared_lock lock(mu_);
  return rewrite_version_;
}

bool Session::keptPrefixSince(uint64_t version, size_t count) const {
  std::shared_lock lock(mu_);
  return version >= forgotten_through_ && version <= version_ && count <= messages_.size() &&
         (edited_version_ <= version || edited_from_ >= count);
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  for (const auto& m : messages_) {
    if (m.role != provider::kRoleSystem) return true;
  }
  return false;
}

bool Session::HasSystemMessage() const {
  std::shared_lock lock(mu_);
  return !messages_.empty() && messages_.front().role == provider::kRoleSystem;
}

SessionPersistState Session::persisted() const {
  std::shared_lock lock(mu_);
  return persisted_;
}

void Session::setPersisted(SessionPersistState state) {
  std::unique_lock lock(mu_);
  // Edits the record's version already contains no longer matter.
  if (edited_from_ != SIZE_MAX && edited_version_ <= state.version) {
    edited_from_ = SIZE_MAX;
    forgotten_through_ = std::max(forgotten_through_, edited_version_);
  }
  persisted_ = std::move(state);
}

bool Session::normalizedDirty() const {
  std::shared_lock lock(mu_);
  return normalized_dirty_;
}

void Session::setNormalizedDirty(bool dirty) {
  std::unique_lock lock(mu_);
  normalized_dirty_ = dirty;
}

void Session::setRecordRevision(RecordRevisionFunc fn) {
  std::unique_lock lock(mu_);
  record_revision_ = std::move(fn);
}

void Session::setWriteMessages(WriteMessagesFunc fn) {
  std::unique_lock lock(mu_);
  write_messages_ = std::move(fn);
}

RecordRevisionFunc Session::recordRevision() const {
  std::shared_lock lock(mu_);
  return record_revision_;
}

WriteMessagesFunc Session::writeMessages() const {
  std::shared_lock lock(mu_);
  return write_messages_;
}

SessionPtr NewSessionWithMessages(Messages messages) {
  auto session = std::make_shared<Session>();
  session->messages_ = std::move(messages);
  return session;
}

SessionPtr NewSession(std::string_view system_prompt) {
  auto session = std::make_shared<Session>();
  if (!system_prompt.empty()) {
    provider::Message m;
    m.role = std::string(provider::kRoleSystem);
    m.content = std::string(system_prompt);
    session->messages_.push_back(std::move(m));
  }
  return session;
}

SessionPtr Session::cloneLocked(const Session& source, const Messages& messages) {
  // Only the source's lock is held: the clone is not visible to anyone yet.
  auto clone = std::make_shared<Session>();
  clone->messages_ = messages;
  clone->rewrite_version_ = source.rewrite_version_;
  clone->persisted_ = source.persisted_;
  // The clone's list is a copy that may differ from what the file holds: its first
  // save writes the file whole.
  clone->persisted_.file = {};
  clone->normalized_dirty_ = source.normalized_dirty_;
  clone->version_ =
      messagesEqualForStorageList(messages, source.messages_) ? source.version_ : source.version_ + 1;
  return clone;
}

SessionPtr CloneWithMessages(const Session* source, const Messages& messages) {
  if (source == nullptr) return nullptr;
  std::shared_lock lock(source->mu_);
  return Session::cloneLocked(*source, messages);
}

SessionPtr CloneWithMessagesIfCompatible(const Session* source, const Messages& messages) {
  if (source == nullptr) return nullptr;
  std::shared_lock lock(source->mu_);
  if (!messagesCompatibleForStorageBaseline(messages, source->messages_)) return nullptr;
  return Session::cloneLocked(*source, messages);
}

}  // namespace kestrune::agent
