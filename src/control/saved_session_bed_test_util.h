// A session file bound over the real owners that save and move it (the mutation
// lease, turn admission, the bound session, snapshots, binding publication and the
// snapshot pipeline), holding the conversation it was made with: the bed of the tests
// of those owners and of the owners built over them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/transcript/session.h"
#include "control/binding_publication.h"
#include "control/bound_session.h"
#include "control/host_callbacks.h"
#include "control/session_snapshots.h"
#include "control/snapshot_pipeline.h"
#include "control/test_util.h"
#include "control/turn_admission.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"

namespace kestrune::control::testing {

struct SavedSessionBed {
  fileutil::testing::TempDir dir;
  std::string path;
  std::shared_ptr<mutation::Lease> lease = mutation::NewLease();
  TurnAdmission admission{[] { return int64_t{0}; }};
  BoundSession bound{lease, nullptr, admission, nullptr};
  SessionSnapshots snapshots{nullptr, std::chrono::seconds(1)};
  HostCallbacks host;
  std::shared_ptr<CheckingSink> sink = std::make_shared<CheckingSink>();
  std::mutex mu;
  std::shared_ptr<agent::Session> session;
  std::unique_ptr<BindingPublication> publication;
  std::unique_ptr<SnapshotPipeline> saves;

  SavedSessionBed(const std::string& file_name, std::vector<provider::Message> messages)
      : path(dir.Join(file_name)), session(agent::NewSessionWithMessages(std::move(messages))) {}

  // Makes the publication, whose conversation follower is this bed, and the pipeline
  // over the bed's owners with what parts adds; with_conversation false leaves the
  // pipeline without a conversation to read.
  void Build(BindingPublication::Followers follow, SnapshotPipeline::Parts parts, bool with_conversation) {
    follow.conversation = [this](std::shared_ptr<agent::Session> s) {
      std::lock_guard lock(mu);
      session = std::move(s);
    };
    publication = std::make_unique<BindingPublication>(bound, std::move(follow), sink);
    parts.bound = &bound;
    parts.admission = &admission;
    parts.snapshots = &snapshots;
    parts.publication = publication.get();
    parts.host = &host;
    if (with_conversation) parts.conversation = ConversationReader();
    parts.sink = sink;
    saves = std::make_unique<SnapshotPipeline>(std::move(parts));
  }
  // Binds the bed's session file.
  void Bind() { EXPECT_FALSE(publication->Publish(nullptr, path, false)); }

  std::function<std::shared_ptr<agent::Session>()> ConversationReader() {
    return [this] { return Conversation(); };
  }
  std::shared_ptr<agent::Session> Conversation() {
    std::lock_guard lock(mu);
    return session;
  }
};

}  // namespace kestrune::control::testing
