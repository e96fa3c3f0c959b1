/*
 * Builds two sets of file operations for checkpoint tests: quick ones that skip flushing, and
 * wrapped ones that inject failures. FastOps starts from the default operations and replaces the
 * writing, renaming, removing and syncing ones with plain system calls. FaultyOps puts a wrapper
 * around a base set; a wrapper first asks Next for the fate of the call, then runs the base
 * operation, reports an injected error, or does both. The wrappers made by one FaultyOps call
 * share one FaultPlan, so a call's number is its place in the sequence across all of them.
 */
#include "checkpoint/test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/filepath.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"

namespace kestrune::checkpoint::testing {
namespace {

using Mode = FaultPlan::Mode;

// What happens to the next call: run it, and whether to report an error.
struct Fate {
  // The defaults describe an untouched call, so Fate{} means run it and report its own result.
  // Fate{false, true} skips the call and fails, while Fate{true, true} lets it take effect and
  // still fails.
  bool run = true;
  bool fail = false;
};

// Draws the next number and decides by the plan's mode. It must run exactly once per counted call,
// since a second draw would shift the numbers of later calls. The counter is a plain int without a
// lock, so operations that share a plan must not run concurrently.
Fate Next(FaultPlan& plan) {
  // Numbers start at 0: with kFailBefore and fail = {0, 2}, the first and third calls fail and the
  // second runs normally.
  int n = plan.calls++;
  switch (plan.mode) {
    case Mode::kNone:
      return {};
    case Mode::kFailBefore:
      return plan.fail.contains(n) ? Fate{false, true} : Fate{};
    case Mode::kFailAfter:
      return plan.fail.contains(n) ? Fate{true, true} : Fate{};
    case Mode::kCrash:
      // Every number from crash_at on fails: with crash_at = 2, calls 0 and 1 run, and 2, 3 and
      // later ones do nothing. Nothing after the crash point can change the files through the
      // wrapped operations.
      return n >= plan.crash_at ? Fate{false, true} : Fate{};
  }
  return {};
}

Error Injected() {
  return Error::New("injected failure");
}

// A staged write under the plan: the stage, its sync and its commit are one call each.
Result<StagedWrite> Staged(const std::shared_ptr<FaultPlan>& plan, const std::function<Result<StagedWrite>()>& stage) {
  // This number belongs to staging alone. The sync and commit wrappers below draw theirs when they
  // are called, so two copies staged before either is synced take 0 and 1, and their syncs take 2
  // and 3.
  Fate f = Next(*plan);
  if (!f.run) return Fail(Injected());
  auto staged = stage();
  if (f.fail) return Fail(Injected());  // dropped: what it staged is removed
  // A real staging failure goes back as it is; the wrappers below need a staged value to copy
  // their functions from.
  if (!staged) return staged;
  StagedWrite out;
  out.sync = [plan, sync = staged->sync]() -> Error {
    Fate f = Next(*plan);
    if (!f.run) return Injected();
    Error err = sync();
    return f.fail ? Injected() : err;
  };
  // The wrapper keeps its own copy of the commit function, because the local staged value dies on
  // return. With FastOps that copy owns the guard that deletes an uncommitted file.
  out.commit = [plan, commit = staged->commit]() -> fileutil::StrictResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto done = commit();
    // The commit has happened by now, so its true committed flag is kept and only the error is
    // replaced.
    return f.fail ? fileutil::StrictResult{done.committed, Injected()} : done;
  };
  return out;
}

}  // namespace

// Each replacement keeps the result contract of a durable operation: committed or removed is true
// only once the rename or unlink has succeeded.
PersistenceOps FastOps() {
  PersistenceOps ops = defaultPersistenceOps();
  ops.write_file_strict_state = [](const std::string& path, std::string_view data,
                                   mode_t mode) -> fileutil::StrictResult {
    std::filesystem::create_directories(filepath::Dir(path));
    // Data goes to a neighbour file first, so the target changes only through the rename. The name
    // is fixed, and O_TRUNC clears whatever a failed earlier write left under it.
    std::string tmp = path + ".tmp-fast";
    auto file = fileutil::File::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file) return {false, file.error()};
    if (Error err = file->WriteAll(data)) return {false, err};
    // The mode given to open is reduced by the umask and ignored for a file that already exists,
    // so the exact mode is set here.
    if (Error err = file->Chmod(mode)) return {false, err};
    file->Close();
    if (::rename(tmp.c_str(), path.c_str()) != 0) return {false, fileutil::PathError("rename", tmp, errno)};
    return {true, {}};
  };
  // The copies as the store makes them, without their syncs.
  ops.stage_copy = [](const std::string& path, std::string_view data, mode_t mode) -> Result<StagedWrite> {
    std::filesystem::create_directories(filepath::Dir(path));
    // The copy is written straight to its final path, and O_EXCL makes staging fail if something
    // is already there.
    auto file = fileutil::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (!file) return Fail(file.error());
    struct Copy {
      std::string path;
      bool kept = false;
      // Runs when the last owner of the guard goes. Dropping a StagedWrite without committing it,
      // or failing during the write, therefore deletes the file.
      ~Copy() {
        if (!kept) ::unlink(path.c_str());
      }
    };
    // Created only after the exclusive open succeeded. A guard made earlier would delete a file
    // that was already there when the open failed.
    auto held = std::make_shared<Copy>();
    held->path = path;
    if (Error err = file->WriteAll(data)) return Fail(err);
    file->Close();
    return StagedWrite{[] { return Error(); },
                       [held] {
                         held->kept = true;
                         return fileutil::StrictResult{true, {}};
                       }};
  };
  ops.write_file_strict = [write = ops.write_file_strict_state](const std::string& path,
                                                                std::string_view data, mode_t mode) {
    return write(path, data, mode).err;
  };
  ops.rename_durable = [](const std::string& from, const std::string& to) -> fileutil::StrictResult {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return {false, fileutil::LinkError("rename", from, to, errno)};
    return {true, {}};
  };
  ops.remove_durable = [](const std::string& path) -> fileutil::RemoveResult {
    if (::unlink(path.c_str()) != 0) {
      // A missing file is not an error but is reported as not removed, so callers can treat the
      // two cases differently.
      if (errno == ENOENT) return {false, {}};
      return {false, fileutil::PathError("remove", path, errno)};
    }
    return {true, {}};
  };
  ops.sync_dir = [](const std::string&) { return Error(); };
  ops.restore_sync_dir = [](const fileutil::Root*, std::string_view) { return Error(); };
  ops.restore_write = [](const fileutil::Root* root, std::string_view name, std::string_view data,
                         mode_t mode) -> fileutil::StrictResult {
    std::string dir = filepath::Dir(name), tmp = std::string(name) + ".tmp-fast";
    // A bare name such as "a.txt" has "." as its directory, which needs no creating.
    if (dir != ".") {
      if (Error err = root->MkdirAll(dir, 0755)) return {false, err};
    }
    auto file = root->OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (!file) return {false, file.error()};
    if (Error err = file->WriteAll(data)) return {false, err};
    if (Error err = file->Chmod(mode)) return {false, err};
    file->Close();
    if (Error err = root->Rename(tmp, name)) return {false, err};
    return {true, {}};
  };
  return ops;
}

// Only the two fail modes read the set of calls. With kCrash it is ignored and crash_at stays at
// -1, so even call 0 fails.
std::shared_ptr<FaultPlan> Failing(FaultPlan::Mode mode, std::set<int> calls) {
  auto plan = std::make_shared<FaultPlan>();
  plan->mode = mode;
  plan->fail = std::move(calls);
  return plan;
}

std::shared_ptr<FaultPlan> Crashing(int at) {
  auto plan = std::make_shared<FaultPlan>();
  plan->mode = Mode::kCrash;
  plan->crash_at = at;
  return plan;
}

// Injects nothing. After a run the plan's calls field holds the total, so a run of 7 calls has the
// crash points 0 to 6.
std::shared_ptr<FaultPlan> Counting() {
  return std::make_shared<FaultPlan>();
}

EditReceipt Edit(std::string call_id, std::string tool, diff::Change change, bool succeeded) {
  EditReceipt edit;
  edit.call_id = std::move(call_id);
  edit.tool = std::move(tool);
  edit.change = std::move(change);
  edit.succeeded = succeeded;
  return edit;
}

PersistenceOps FaultyOps(std::shared_ptr<FaultPlan> plan, PersistenceOps base) {
  // Operations not replaced below are taken over from base and run without being counted. The
  // wrappers capture the plan pointer and base by value, so they keep both alive.
  PersistenceOps ops = base;
  ops.read_dir = [plan, base](const std::string& dir) -> Result<std::vector<DirEntry>> {
    Fate f = Next(*plan);
    if (!f.run) return Fail(Injected());
    auto out = base.read_dir(dir);
    if (f.fail) return Fail(Injected());
    return out;
  };
  ops.read_file = [plan, base](const std::string& p) -> Result<std::string> {
    Fate f = Next(*plan);
    if (!f.run) return Fail(Injected());
    auto out = base.read_file(p);
    if (f.fail) return Fail(Injected());
    return out;
  };
  ops.remove = [plan, base](const std::string& p) -> Error {
    Fate f = Next(*plan);
    if (!f.run) return Injected();
    Error err = base.remove(p);
    return f.fail ? Injected() : err;
  };
  ops.write_file_strict = [plan, base](const std::string& p, std::string_view data, mode_t mode) -> Error {
    Fate f = Next(*plan);
    if (!f.run) return Injected();
    // Goes to the operation in base, not to the wrapped state writer, so one strict write takes
    // one number even where base builds it on the other.
    Error err = base.write_file_strict(p, data, mode);
    return f.fail ? Injected() : err;
  };
  ops.write_file_strict_state = [plan, base](const std::string& p, std::string_view data,
                                             mode_t mode) -> fileutil::StrictResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto out = base.write_file_strict_state(p, data, mode);
    // With kFailAfter this yields committed = true together with an error, the case
    // commitTruncateStagesLocked must settle by syncing the directory or taking its marker back.
    return f.fail ? fileutil::StrictResult{out.committed, Injected()} : out;
  };
  ops.stage_copy = [plan, base](const std::string& p, std::string_view data, mode_t mode) -> Result<StagedWrite> {
    // Capturing by reference works because Staged calls the function before it returns and does
    // not keep it.
    return Staged(plan, [&] { return base.stage_copy(p, data, mode); });
  };
  ops.append_synced = [plan, base](const std::string& p, const FileMark& expect, off_t at,
                                   std::string_view data, off_t reserve) -> Result<FileMark> {
    Fate f = Next(*plan);
    if (!f.run) return Fail(Injected());
    auto out = base.append_synced(p, expect, at, data, reserve);
    if (f.fail) return Fail(Injected());
    return out;
  };
  ops.rename_durable = [plan, base](const std::string& from,
                                    const std::string& to) -> fileutil::StrictResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto out = base.rename_durable(from, to);
    return f.fail ? fileutil::StrictResult{out.committed, Injected()} : out;
  };
  ops.remove_durable = [plan, base](const std::string& p) -> fileutil::RemoveResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto out = base.remove_durable(p);
    // The real removed flag survives the injected error, so a caller can see a file gone although
    // the call failed.
    return f.fail ? fileutil::RemoveResult{out.removed, Injected()} : out;
  };
  ops.sync_dir = [plan, base](const std::string& dir) -> Error {
    Fate f = Next(*plan);
    if (!f.run) return Injected();
    Error err = base.sync_dir(dir);
    return f.fail ? Injected() : err;
  };
  ops.restore_write = [plan, base](const fileutil::Root* root, std::string_view name, std::string_view data,
                                   mode_t mode) -> fileutil::StrictResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto out = base.restore_write(root, name, data, mode);
    return f.fail ? fileutil::StrictResult{out.committed, Injected()} : out;
  };
  ops.restore_stage = [plan, base](const fileutil::Root* root, std::string_view name, std::string_view data,
                                   mode_t mode) -> Result<StagedWrite> {
    return Staged(plan, [&] { return base.restore_stage(root, name, data, mode); });
  };
  ops.restore_sync_dir = [plan, base](const fileutil::Root* root, std::string_view dir) -> Error {
    Fate f = Next(*plan);
    if (!f.run) return Injected();
    Error err = base.restore_sync_dir(root, dir);
    return f.fail ? Injected() : err;
  };
  ops.restore_remove = [plan, base](const fileutil::Root* root,
                                    std::string_view name) -> fileutil::RemoveResult {
    Fate f = Next(*plan);
    if (!f.run) return {false, Injected()};
    auto out = base.restore_remove(root, name);
    return f.fail ? fileutil::RemoveResult{out.removed, Injected()} : out;
  };
  return ops;
}

}  // namespace kestrune::checkpoint::testing
