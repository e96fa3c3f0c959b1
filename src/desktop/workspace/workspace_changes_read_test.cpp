// Candidate reads over real trees: links, FIFOs, hard links, budgets, files that
// change while they are read, and several reads of one root at once.
#include "desktop/workspace/workspace_changes_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/hash.h"
#include "desktop/workspace/workspace_changes_test_util.h"

namespace kestrune::desktop {
namespace {

// Exercises the candidate reads against files, links and FIFOs created on disk. Each test starts
// from a pinned ws directory, builds its tree, then checks the contents, observations and reasons
// that come back, or the error text of a single read. Hooks alter a file between the size check
// and the read, so those races happen at a fixed point and need no sleeping.
class WorkspaceCandidateRead : public testing::GitWorkspaceTest {
 protected:
  WorkspaceCandidateRead() {
    ws_ = tmp_ + "/ws";
    std::filesystem::create_directories(ws_);
    // The directory has to exist before it is opened, and the open handle is then shared by the
    // reads in a test.
    root_ = std::move(*OpenWorkspaceChangeRoot(ws_));
  }
  std::string ws_;
  WorkspaceChangeRoot root_;
};

TEST_F(WorkspaceCandidateRead, OnlyRegularFilesWithOneNameThroughNoLink) {
  Put(ws_ + "/dir/real/file.txt", "inside");
  std::filesystem::create_directory_symlink(ws_ + "/dir/real", ws_ + "/dir/link");
  std::filesystem::create_symlink(ws_ + "/dir/real/file.txt", ws_ + "/file-link.txt");
  // A link without a target still counts as a link, not as missing, because the walk stops at the
  // link itself.
  std::filesystem::create_symlink(ws_ + "/none", ws_ + "/dangling.txt");
  std::filesystem::create_symlink("/etc/hosts", ws_ + "/hosts");
  // A plain read-only open of a FIFO waits for a writer, so the batch read below would hang
  // without O_NONBLOCK in the open flags.
  ASSERT_EQ(::mkfifo((ws_ + "/fifo").c_str(), 0600), 0);
  Put(ws_ + "/linked.txt", "two names");
  // The second name lies outside the workspace, so only the link count of 2 can reveal it.
  std::filesystem::create_hard_link(ws_ + "/linked.txt", tmp_ + "/outside-name");
  // Makes "plain/file/below" pass through a regular file, which fails as ENOTDIR and not as a
  // missing path.
  Put(ws_ + "/plain/file", "x");
  Put(ws_ + "/ok.txt", "hello");

  const std::vector<std::string> paths = {"dir/link/file.txt", "file-link.txt", "dangling.txt", "hosts", "fifo",
                                          "linked.txt", "plain/file/below", "missing.txt", "gone/dir/x.txt",
                                          "ok.txt", "../x", "/etc/hosts", ".", ".grok/config"};
  WorkspaceCandidates got = ReadWorkspaceCandidates(&root_, paths, -1, -1, {});
  std::map<std::string, std::string> want = {
      {"dir/link/file.txt", "symlink-candidate"}, {"file-link.txt", "symlink-candidate"},
      {"dangling.txt", "symlink-candidate"},      {"hosts", "symlink-candidate"},
      {"fifo", "fingerprint-read-failed"},        {"linked.txt", "alias-candidate"},
      {"plain/file/below", "fingerprint-read-failed"}, {"../x", "fingerprint-read-failed"},
      {"/etc/hosts", "fingerprint-read-failed"},  {".", "protected-path"},
      {".grok/config", "protected-path"}};
  // Comparing the whole map also proves that the missing paths and ok.txt have no reason.
  EXPECT_EQ(got.reasons, want);
  for (const auto& [path, reason] : want) {
    EXPECT_EQ(got.observations[path].state, "unknown") << path;
    EXPECT_EQ(got.observations[path].fingerprint, checkpoint::Fingerprint{}) << path;
    EXPECT_FALSE(got.contents.contains(path)) << path;
  }
  for (const char* missing : {"missing.txt", "gone/dir/x.txt"}) {
    EXPECT_EQ(got.observations[missing].state, "missing");
    EXPECT_EQ(got.observations[missing].fingerprint, checkpoint::Fingerprint{});
    // Checked first because operator[] would insert an empty string and let the next line pass.
    ASSERT_TRUE(got.contents.contains(missing));
    EXPECT_EQ(got.contents[missing], "");
  }
  EXPECT_EQ(got.contents["ok.txt"], "hello");
  EXPECT_EQ(got.observations["ok.txt"].fingerprint, (checkpoint::Fingerprint{true, 5, Sha256Hex("hello")}));

  // Single reads expose the error text, which the batch folds into fingerprint-read-failed.
  auto one = ReadWorkspaceCandidateWithOptions(&root_, "../x", 0, -1, {});
  EXPECT_EQ(one.err.Text(), "workspace candidate \"../x\" is not local");
  EXPECT_EQ(ReadWorkspaceCandidateWithOptions(&root_, "/etc/hosts", 0, -1, {}).err.Text(),
            "workspace candidate \"/etc/hosts\" is not local");
  EXPECT_EQ(ReadWorkspaceCandidateWithOptions(&root_, "fifo", 0, -1, {}).err.Text(),
            "workspace candidate \"fifo\" is not a regular file");
  // The path checks come before the root check, so an allowed path is needed to reach this error.
  EXPECT_EQ(ReadWorkspaceCandidateWithOptions(nullptr, "ok.txt", 0, -1, {}).err.Text(),
            "workspace root handle is nil");
}

TEST_F(WorkspaceCandidateRead, LimitsAndBudgets) {
  Put(ws_ + "/a", "666666");
  Put(ws_ + "/b", "bbbbbb");
  Put(ws_ + "/c", "4444");
  // Budget 10: a takes 6 and leaves 4, b needs 6 and is refused without charge, c needs exactly 4
  // and fits.
  WorkspaceCandidates got = ReadWorkspaceCandidates(&root_, {"a", "b", "c"}, 0, 10, {});
  EXPECT_EQ(got.contents, (std::map<std::string, std::string>{{"a", "666666"}, {"c", "4444"}}));
  EXPECT_EQ(got.reasons, (std::map<std::string, std::string>{{"b", "aggregate-byte-limit-exceeded"}}));

  got = ReadWorkspaceCandidates(&root_, {"a", "c"}, 4, -1, {});
  EXPECT_EQ(got.contents, (std::map<std::string, std::string>{{"c", "4444"}}));
  EXPECT_EQ(got.reasons, (std::map<std::string, std::string>{{"a", "file-size-limit-exceeded"}}));

  // Two names of one batch that reach the same file (as A.txt and a.txt do on a volume
  // that ignores case): neither keeps its bytes.
  got = ReadWorkspaceCandidates(&root_, {"c", "./c", "a"}, 0, -1, {});
  EXPECT_EQ(got.contents, (std::map<std::string, std::string>{{"a", "666666"}}));
  EXPECT_EQ(got.reasons, (std::map<std::string, std::string>{{"c", "alias-candidate"}, {"./c", "alias-candidate"}}));
  EXPECT_EQ(got.observations["c"].state, "unknown");
}

TEST_F(WorkspaceCandidateRead, AFileThatChangesWhileItIsRead) {
  Put(ws_ + "/grows.txt", "12345");
  WorkspaceCandidateHooks grow;
  // Runs after the size was recorded as 5; the read then asks for 6 bytes and gets 6, so the count
  // differs.
  grow.before_read = [&](const std::string& p) { std::ofstream(ws_ + "/" + p, std::ios::app) << "6"; };
  EXPECT_EQ(ReadWorkspaceCandidateWithOptions(&root_, "grows.txt", 0, -1, grow).err.Text(),
            "workspace candidate \"grows.txt\" changed while reading");

  Put(ws_ + "/swapped.txt", "12345");
  WorkspaceCandidateHooks swap;
  // The replacement has the same length and content, so the byte count passes and only the second
  // walk by name can notice the new inode.
  swap.before_read = [&](const std::string& p) {
    Put(ws_ + "/other.txt", "12345");
    std::filesystem::rename(ws_ + "/other.txt", ws_ + "/" + p);
  };
  auto r = ReadWorkspaceCandidateWithOptions(&root_, "swapped.txt", 0, -1, swap);
  EXPECT_EQ(r.err.Text(), "workspace candidate \"swapped.txt\" identity changed while reading");
  EXPECT_EQ(r.observation.state, "unknown");
  EXPECT_TRUE(r.bytes.empty());

  // Both before-open callbacks see the cleaned path, in order.
  std::vector<std::string> seen;
  WorkspaceCandidateHooks order;
  order.before_open_first = [&](const std::string& p) { seen.push_back("1 " + p); };
  order.before_open_second = [&](const std::string& p) { seen.push_back("2 " + p); };
  auto ok = ReadWorkspaceCandidateWithOptions(&root_, " ./swapped.txt ", 0, -1, order);
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"1 swapped.txt", "2 swapped.txt"}));
  EXPECT_FALSE(ok.identity.empty());
}

TEST_F(WorkspaceCandidateRead, SeveralReadsOfOneRootAtOnce) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    paths.push_back("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt");
    Put(ws_ + "/" + paths.back(), std::string(size_t(i + 1), 'x'));
  }
  // Sized up front so that each thread writes its own element and the references stay valid.
  std::vector<WorkspaceCandidates> got(6);
  {
    std::vector<std::thread> readers;
    for (auto& g : got) readers.emplace_back([&] { g = ReadWorkspaceCandidates(&root_, paths, 0, -1, {}); });
    for (auto& t : readers) t.join();
  }
  for (const auto& g : got) {
    EXPECT_TRUE(g.reasons.empty());
    ASSERT_EQ(g.contents.size(), paths.size());
    // paths[9] is d1/f9.txt, written with 9 + 1 = 10 bytes.
    EXPECT_EQ(g.contents.at(paths[9]), std::string(10, 'x'));
  }
  // Each walk closes its duplicate, not the shared root descriptor, which must remain open.
  EXPECT_TRUE(root_.Dir().valid());
}

}  // namespace
}  // namespace kestrune::desktop
