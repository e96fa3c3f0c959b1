// A knowledge base filled before its secrets went to the vault, for the migration's
// tests: a real store under a temporary state directory opened with the program's
// hooks (the real classifier), the real vault beside it, and secrets the classifier
// recognises, written straight into the stored records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fileutil/test_util.h"
#include "knowledge/assembly/assembly.h"
#include "knowledge/bundle_fixtures.h"
#include "knowledge/ids.h"
#include "knowledge/protected_testing.h"
#include "knowledge/vault/protected_items_fixtures.h"
#include "knowledge/vault/protected_migration.h"
#include "knowledge/vault/protected_vault.h"

namespace kestrune::knowledge::vault::testing {

inline const std::string kMigKey = "sk-proj-Q7wE9rT1yU3iO5pA8sD2fG4h";
inline const std::string kMigOtherKey = "AKIAIOSFODNN7EXAMPLE";
inline const std::string kMigPem =
    "-----BEGIN PRIVATE "
    "KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7\nVJTUt9Us8cKjMzEfYyjiWA4R4\n"
    "-----END PRIVATE KEY-----";
// A password whose every character needs escaping in JSON or in HTML.
inline const std::string kMigPassword = "P&ss<w\"rd\\9x>";

inline std::string FakeItemID(int i) {
  std::string hex = std::to_string(i);
  return "protected-" + std::string(32 - hex.size(), '0') + hex;
}

// The bundle world with texts changed by edit before it is committed.
struct MigrationWorldValues {
  Source source = [] {
    Source s = knowledge::testing::ValidSource("source-1");
    s.managed_asset.reset();
    s.superseded_managed_asset_ids.clear();
    s.authorized_ops = {"read", "index"};
    return s;
  }();
  Snapshot snapshot = knowledge::testing::ValidSnapshot();
  WikiPage page = knowledge::testing::ValidWikiPage();
  std::vector<CommitValue> extra;
  // When not empty, the bundle world's objects of other types are left out.
  std::set<std::string> kept_types;

  void SetSnapshotContent(std::string content) {
    snapshot.content = std::move(content);
    snapshot.content_hash = hashBytes(snapshot.content);
  }
  std::vector<CommitValue> Values() const {
    std::vector<CommitValue> out;
    for (CommitValue& v : knowledge::testing::BundleWorldValues()) {
      if (!kept_types.empty() && !kept_types.contains(v.type)) continue;
      if (v.type == "source" && v.id == "source-1") v = *MakeCommitValue("source", source.id, source);
      if (v.type == "snapshot" && v.id == "snapshot-1")
        v = *MakeCommitValue("snapshot", snapshot.id, snapshot);
      if (v.type == "wiki_page" && v.id == "wiki-1") v = *MakeCommitValue("wiki_page", page.id, page);
      out.push_back(std::move(v));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  template <class T>
  void Add(std::string_view type, const T& v) {
    extra.push_back(*MakeCommitValue(type, v.id, v));
  }
};

// A store holding every kind of leak the run must clean: a private-key block and a
// password that JSON escapes in a snapshot, a key in a page, a key past the first MiB
// of a 3 MiB snapshot, and an entity whose id was made from a secret.
// Only the leak test takes the long snapshot: screening it dominates a run's time.
inline MigrationWorldValues LeakyWorld(bool long_snapshot = false) {
  MigrationWorldValues v;
  v.SetSnapshotContent("héllo world\nkey:\n" + kMigPem + "\npassword=" + kMigPassword + " end\n");
  v.page.body = "deploy with " + kMigKey;
  v.page.project_ids = {"proj-a"};
  Snapshot big = knowledge::testing::ValidSnapshot("snapshot-big");
  big.content = "héllo ";
  const size_t size = long_snapshot ? size_t{3} << 20 : 4096;
  while (big.content.size() < size / 2) big.content += "filler text line of a long note\n";
  big.content += "id " + kMigOtherKey + ".\n";
  while (big.content.size() < size) big.content += "more filler line of a long note\n";
  big.content_hash = hashBytes(big.content);
  v.Add("snapshot", big);
  v.Add("entity", knowledge::testing::ValidEntity(stableID("entity", {kMigKey})));
  return v;
}
inline const std::vector<std::string> kLeakySecrets = {kMigPem, kMigPassword, kMigOtherKey, kMigKey};

class MigrationWorld {
 public:
  MigrationWorld() { Open(); }
  // A world over a copy of another's state directory, closed (Close) after it was
  // filled: many cases start from one prepared state without building it again.
  explicit MigrationWorld(const std::string& copy_of) {
    std::filesystem::copy(copy_of, path_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    Open();
  }
  // The same with the copy made at the path at, which must not exist yet, and removed
  // when the world goes: the children of a kill loop, forked before the loop, find
  // each case's world by a name they can tell.
  MigrationWorld(const std::string& copy_of, std::string at) : path_(std::move(at)), owns_path_(true) {
    std::filesystem::copy(copy_of, path_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    Open();
  }
  ~MigrationWorld() {
    Close();
    if (owns_path_) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
  }
  // Closes the service and the vault; the files stay until the world goes.
  void Close() {
    service_.reset();
    if (vault_) (void)vault_->Close();
    vault_.reset();
  }

  // Opens the store and the service again, as the next start of the program does
  // (finishing a compaction that a killed process left).
  void Reopen() {
    service_.reset();
    auto service = assembly::OpenService(path_);
    ASSERT_TRUE(service.has_value()) << service.error().Text();
    service_ = std::move(*service);
    service_->AttachProtectedVault(vault_);
  }
  Service& service() { return *service_; }
  Store& store() { return service_->store(); }
  ProtectedVault& vault() { return *vault_; }
  std::shared_ptr<ProtectedVault> shared_vault() { return vault_; }
  std::string root() const { return RootForStateDir(path_); }
  std::string VaultDir() const { return path_ + "/knowledge/protected-v1"; }
  const std::string& state_dir() const { return path_; }

  void Commit(const std::vector<CommitValue>& values) {
    auto op = NewID("op");
    auto done = commitValues(Context::Background(), store(), *op, "legacy knowledge", values);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }
  void Commit(const MigrationWorldValues& w) { Commit(w.Values()); }

  struct Run {
    ProtectedMigrationResult result;
    Error err;
  };
  Run Migrate(std::string op = "op-migrate-1",
              ProtectedAccessContext access = knowledge::testing::TrustedSaveAccess()) {
    Run r;
    r.err = MigrateProtectedCanonical(Context::Background(), *service_, {.operation_id = std::move(op)},
                                      access, &r.result);
    return r;
  }

  std::vector<ProtectedItem> Items() {
    std::vector<ProtectedItem> items;
    Error err =
        vault_->SearchProtected(Context::Background(), vault::testing::Access("metadata_search"), "", &items);
    EXPECT_FALSE(err) << err.Text();
    return items;
  }
  std::string Reveal(const std::string& id) {
    ProtectedSecret secret;
    Error err = vault_->RevealProtected(Context::Background(), vault::testing::Access("reveal"), id, &secret);
    EXPECT_FALSE(err) << err.Text();
    return secret.secret;
  }

  // The first file under the store's root that holds needle, or "".
  std::string FileHolding(std::string_view needle) const {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      if (fileutil::testing::ReadFileOrDie(entry.path().string()).find(needle) != std::string::npos)
        return entry.path().string();
    }
    return "";
  }
  // The first file holding any marker of any of the values.
  std::string FileHoldingAnyMarker(const std::vector<std::string>& values) const {
    std::vector<std::string> markers;
    for (const std::string& v : values)
      for (std::string& m : protectedMigrationValueMarkers(v)) markers.push_back(std::move(m));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
      if (entry.is_symlink() || !entry.is_regular_file()) continue;
      const std::string bytes = fileutil::testing::ReadFileOrDie(entry.path().string());
      for (const std::string& m : markers)
        if (bytes.find(m) != std::string::npos) return entry.path().string() + " holds a marker of a secret";
    }
    return "";
  }

 private:
  void Open() {
    auto service = assembly::OpenService(path_);
    EXPECT_TRUE(service.has_value()) << service.error().Text();
    if (service) service_ = std::move(*service);
    auto vault = OpenProtectedVault(VaultDir(), vault::testing::VaultKey());
    EXPECT_TRUE(vault.has_value()) << vault.error().Text();
    if (vault) vault_ = std::move(*vault);
    if (service_) service_->AttachProtectedVault(vault_);
  }

  fileutil::testing::TempDir dir_;
  std::string path_ = dir_.path();  // the state directory: dir_ or the path given
  bool owns_path_ = false;
  std::unique_ptr<Service> service_;
  std::shared_ptr<ProtectedVault> vault_;
};

// Sets the migration's step hook for one scope.
class StepHook {
 public:
  explicit StepHook(std::function<Error(std::string_view)> hook) {
    detail::protectedMigrationStepHook() = std::move(hook);
  }
  ~StepHook() { detail::protectedMigrationStepHook() = nullptr; }
  StepHook(const StepHook&) = delete;
  StepHook& operator=(const StepHook&) = delete;
};

}  // namespace kestrune::knowledge::vault::testing
