// Helpers of the controller's selective-reject tests: a controller over a real
// executor agent, a real workspace with one file the agent changed, its real
// checkpoint journal, and a host resolver that vouches for the file as it is on disk.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "control/selective_reject.h"
#include "control/session_checkpoints.h"
#include "control/test_util.h"
#include "fileutil/fileidentity/fileidentity.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "fileutil/test_util.h"
#include "mutation/lease.h"
#include "provenance/hunks.h"
#include "provenance/reject_fixtures.h"
#include "provenance/reject_recovery.h"

namespace kestrune::control::testing {

inline const std::string kRejectBefore = "one\ntwo\nthree\nfour\nfive\nsix\n";
inline const std::string kRejectCurrent = "one\ntwo\nagent\nthree\nfour\nfive\nsix\n";

// One session directory and workspace; each controller built over them stands for
// one run of the program, with the lease its workspace's tabs share.
struct RejectWorld {
  fileutil::testing::TempDir tmp;
  std::string ws = tmp.Join("ws");
  std::string path = tmp.Join("20260101-000000.000000000-a.jsonl");
  std::string before = kRejectBefore;

  explicit RejectWorld(std::string current = kRejectCurrent, std::string before_bytes = kRejectBefore)
      : before(std::move(before_bytes)) {
    std::filesystem::create_directories(ws);
    fileutil::testing::WriteFileOrDie(ws + "/a.txt", current);
  }
  std::string File() const { return fileutil::testing::ReadFileOrDie(ws + "/a.txt"); }
  std::string IntentPath(std::string_view session) const {
    std::string base(session);
    base.resize(base.size() - 6);  // ".jsonl"
    return base + ".ckpt/" + std::string(provenance::kRejectIntentFile);
  }
};

class RejectSession {
 public:
  // bound: the controller starts with the world's session path.
  explicit RejectSession(RejectWorld& world, bool bound = true,
                         std::shared_ptr<mutation::Lease> lease = mutation::NewLease())
      : world_(world), lease_(std::move(lease)) {
    ControllerOptions opts;
    opts.WorkspaceRoot = world.ws;
    if (bound) opts.SessionPath = world.path;
    opts.MutationLease = lease_;
    f = std::make_unique<Fixture>(std::move(opts), lease_);
  }

  Controller& ctl() const { return *f->ctl; }
  const std::shared_ptr<mutation::Lease>& lease() const { return lease_; }

  RejectResolver Resolver() {
    return [this](std::string_view tab, std::string_view, std::string_view) { return Resolve(tab); };
  }
  Error Configure() { return ctl().ConfigureProvenanceReject(Resolver()); }

  // What the host vouches for now: the file's bytes on disk, cut into hunks against
  // the world's before bytes, in the scope of the bound checkpoint journal.
  Result<provenance::RejectSnapshotAuthority> Resolve(std::string_view tab) {
    fileutil::Root root = TRY(fileutil::Root::Open(world_.ws));
    std::string current = TRY(fileutil::ReadFileRootStrictReauthorized(&root, "a.txt"));
    const std::string identity = TRY(fileutil::fileidentity::Path(world_.ws));
    auto a = provenance::testing::AuthorityOf(world_.before, current, "a.txt", std::string(tab));
    const checkpoint::JournalView journal = ctl().Checkpointing().Manager()->journal();
    a.scope = {provenance::RejectRootToken(identity), journal.session_id,
               ctl().ProvenanceSnapshots()->CheckpointProvenanceSnapshot().ControllerEpoch, journal.generation};
    a.hunk_result = provenance::BuildHunks(a.scope, a.before_bytes, a.file, a.current_bytes);
    a.root_identity = a.scope.root_id;
    a.root_handle_identity = identity;
    a.root_handle = Open();
    a.preview_root_handle = Open();
    return a;
  }

  // A preview of the file's first agent hunk through the controller.
  Result<provenance::RejectPreview> Preview(std::string_view tab = "tab-1") {
    auto a = TRY(Resolve(tab));
    if (a.hunk_result.hunks.empty()) return Fail(Error::New("the file has no agent hunk"));
    return ctl().Rejector()->PreviewRejectHunk(tab, a.hunk_result.snapshot_id, a.hunk_result.hunks[0].id);
  }

  // Opens a checkpoint turn, so that a reject has a turn to record its receipt in.
  bool BeginTurn() { return ctl().Checkpointing().Begin("fix").opened; }

  std::optional<checkpoint::WriteReceipt> Receipt(std::string_view id) const {
    for (const auto& r : ctl().Checkpointing().Manager()->journal().receipts) {
      if (r.receipt_id == id) return r;
    }
    return std::nullopt;
  }

  std::unique_ptr<Fixture> f;

 private:
  fileutil::File Open() const {
    auto f = fileutil::File::Open(world_.ws, O_RDONLY | O_DIRECTORY);
    return f ? std::move(*f) : fileutil::File();
  }
  RejectWorld& world_;
  std::shared_ptr<mutation::Lease> lease_;
};

// The error of a result; a success reads as one.
template <class T>
std::string FailureText(const Result<T>& r) {
  return r ? "<succeeded>" : r.error().Text();
}

}  // namespace kestrune::control::testing
