// Helpers of the rewind tests: a controller over a real executor agent and the real
// checkpoint journal of its bound session file, with turns that the executor's
// write_file calls fill, and readers of what the workspace, the transcript file and
// the journal directory hold.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/store/session_store_io.h"
#include "agent/transcript/session.h"
#include "checkpoint/plans.h"
#include "checkpoint/store.h"
#include "checkpoint/test_util.h"
#include "control/checkpoint_test_util.h"
#include "control/session_checkpoints.h"
#include "fileutil/test_util.h"

namespace kestrune::control::testing {

inline constexpr std::string_view kAbsent = "<absent>";

struct RewindFixture : CheckpointFixture {
  using Writes = std::vector<std::pair<std::string, std::string>>;

  // Three turns: 0 writes a.txt; 1 rewrites a.txt and creates b.txt; 2 creates c.txt.
  // Each adds a user and an assistant message after the system one.
  explicit RewindFixture(bool three_turns = true) {
    FastStore();
    if (!three_turns) return;
    Turn("first", {{"a.txt", "a0"}});
    Turn("second", {{"a.txt", "a1"}, {"b.txt", "b1"}});
    Turn("third", {{"c.txt", "c2"}});
  }

  agent::SessionPtr session() const { return f->agent->Session(); }
  Controller& ctl() const { return *f->ctl; }
  std::shared_ptr<checkpoint::Store> store() const { return manager().restoreBinding().store; }
  void FastStore(checkpoint::PersistenceOps ops = checkpoint::testing::FastOps()) const {
    store()->SetPersistenceOpsForTest(std::move(ops));
  }
  std::string journalDir() const { return tmp.Join("20260101-000000.000000000-a.ckpt"); }

  // One visible turn: its checkpoint, the user message, the writes, the answer; saved.
  int64_t Turn(const std::string& prompt, const Writes& writes) {
    CheckpointBegin begun = f->ctl->Checkpointing().Begin(prompt);
    EXPECT_TRUE(begun.opened) << prompt;
    session()->Add(Msg("user", prompt));
    for (const auto& [name, content] : writes) {
      std::string out = Write("call-" + prompt + "-" + name, name, content);
      EXPECT_FALSE(out.starts_with("blocked") || out.starts_with("error")) << out;
    }
    session()->Add(Msg("assistant", "done " + prompt));
    EXPECT_FALSE(f->ctl->Snapshot());
    return begun.turn;
  }

  std::string File(const std::string& name) const {
    std::string p = ws + "/" + name;
    if (!std::filesystem::exists(p)) return std::string(kAbsent);
    return fileutil::testing::ReadFileOrDie(p);
  }
  int64_t MessagesInMemory() const { return static_cast<int64_t>(session()->StateVersion().messages); }
  int64_t MessagesOnDisk() const {
    auto messages = agent::readSessionMessages(session_path);
    return messages ? static_cast<int64_t>(messages->size()) : -1;
  }
  std::vector<int64_t> JournalTurns() const {
    std::vector<int64_t> turns;
    for (const auto& meta : f->ctl->Checkpoints()) turns.push_back(meta.turn);
    return turns;
  }
  // The decisions of the truncate intents in the journal directory.
  std::vector<std::string> Intents() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(journalDir())) return out;
    for (const auto& entry : std::filesystem::directory_iterator(journalDir())) {
      std::string name = entry.path().filename().string();
      auto id = checkpoint::parseTruncateIntentName(name);
      if (!id) continue;
      auto record =
          checkpoint::decodeTruncateIntentRecord(fileutil::testing::ReadFileOrDie(entry.path()), *id);
      out.push_back(record ? record->decision : "undecodable");
    }
    return out;
  }
};

}  // namespace kestrune::control::testing
