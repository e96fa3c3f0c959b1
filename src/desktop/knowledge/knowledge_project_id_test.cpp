// The project identity of workspaces over real folders, links, child processes that
// are killed or race each other, and a file size limit standing for a full disk.
#include "desktop/knowledge/knowledge_project_id.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <random>
#include <regex>

#include "base/json.h"
#include "fileutil/test_children.h"
#include "fileutil/test_util.h"

namespace kestrune::desktop {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ModeOf;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::WriteFileOrDie;

class ProjectIdentity : public ::testing::Test {
 protected:
  std::string Workspace(const std::string& name) {
    std::string root = dir_.Join(name);
    fs::create_directories(root);
    return root;
  }
  static std::string IdFile(const std::string& root) { return root + "/" + std::string(kKnowledgeProjectIDFile); }
  static void PutIdFile(const std::string& root, const std::string& text) {
    fs::create_directories(root + "/.kestrune");
    WriteFileOrDie(IdFile(root), text, 0600);
  }
  std::string Resolve(const std::string& root) {
    auto id = ResolveDesktopKnowledgeProjectID(root, state_);
    EXPECT_TRUE(id) << root << ": " << id.error().Text();
    return id.value_or("<error>");
  }
  std::string Identity(const std::string& root) { return DesktopKnowledgeProjectIDForRoot(root, "project", state_); }
  Json Bindings() const {
    std::string path = state_ + "/" + std::string(kKnowledgeProjectRootsFile);
    return Exists(path) ? Json::parse(ReadFileOrDie(path)) : Json::object();
  }

  fileutil::testing::TempDir dir_;
  std::string state_ = dir_.Join("state");
};

const std::regex kPathIdentity("project-path-[0-9a-f]{24}");

TEST_F(ProjectIdentity, AWorkspaceWithoutAFileGetsItsPathIdentityWrittenAndKeepsItWhenMoved) {
  std::string root = Workspace("first");
  std::string id = Resolve(root);
  EXPECT_TRUE(std::regex_match(id, kPathIdentity)) << id;
  EXPECT_EQ(id, FallbackKnowledgeProjectID(root));
  EXPECT_EQ(ReadFileOrDie(IdFile(root)), id + "\n");
  EXPECT_EQ(ModeOf(IdFile(root)), 0600);
  EXPECT_EQ(ModeOf(root + "/.kestrune"), 0700);
  EXPECT_EQ(Bindings()[id], root);

  std::string moved = dir_.Join("renamed");
  fs::rename(root, moved);
  EXPECT_EQ(Resolve(moved), id);
  EXPECT_EQ(Bindings()[id], moved);
  EXPECT_EQ(ReadFileOrDie(IdFile(moved)), id + "\n");
}

// What a stored file holds decides the identity only when it is valid; an invalid
// file stays as it is and the path identity serves, an empty one is replaced.
TEST_F(ProjectIdentity, TheFileIsUsedOnlyWhenValid) {
  struct Case {
    std::string name, content;
    std::string accepted;  // the identity taken from the file; empty: the path identity
    bool rewritten = false;
  } cases[] = {
      {"capitals", "project-Abcdefghijklmnopqrst\n", ""},
      {"23 bytes", "project-abcdefghijklmno\n", ""},
      {"24 bytes", "project-abcdefghijklmnop\n", "project-abcdefghijklmnop"},
      {"96 bytes", "project-" + std::string(88, 'a') + "\n", "project-" + std::string(88, 'a')},
      {"97 bytes", "project-" + std::string(89, 'a') + "\n", ""},
      {"non-ascii", "project-abcdefghijklmn\xc3\xa9" "op\n", ""},
      {"underscore", "project-abcdefghijklmnop_1\n", ""},
      {"another prefix", "workspace-abcdefghijklmnop\n", ""},
      {"blank lines around", "\n\n  project-kept-0123456789abc \n\n", "project-kept-0123456789abc"},
      {"empty", "", "", true},
      {"blanks only", " \n\t\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = Workspace("case-" + std::to_string(&c - cases));
    PutIdFile(root, c.content);
    std::string path_id = FallbackKnowledgeProjectID(root);
    auto resolved = ResolveDesktopKnowledgeProjectID(root, state_);
    if (!c.accepted.empty()) {
      ASSERT_TRUE(resolved) << resolved.error().Text();
      EXPECT_EQ(*resolved, c.accepted);
      EXPECT_EQ(ReadFileOrDie(IdFile(root)), c.content);
    } else if (c.rewritten) {
      ASSERT_TRUE(resolved) << resolved.error().Text();
      EXPECT_EQ(*resolved, path_id);
      EXPECT_EQ(ReadFileOrDie(IdFile(root)), path_id + "\n");
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().Text(), "Kestrune project knowledge identity is invalid");
      EXPECT_EQ(Identity(root), path_id);
      EXPECT_EQ(ReadFileOrDie(IdFile(root)), c.content);
    }
    EXPECT_EQ(ListNames(root + "/.kestrune"), std::vector<std::string>{"knowledge-project-id"});
  }
}

TEST_F(ProjectIdentity, PathIdentitiesAndEmptyRoots) {
  EXPECT_EQ(FallbackKnowledgeProjectID("/srv/workspaces/golden-project"), "project-path-39794760fb496218a44a76b6");
  EXPECT_EQ(FallbackKnowledgeProjectID("/srv//Workspaces/./Golden-Project/"),
            "project-path-39794760fb496218a44a76b6");
  EXPECT_EQ(FallbackKnowledgeProjectID("/tmp/Case"), FallbackKnowledgeProjectID("/tmp/case"));
  EXPECT_TRUE(ValidKnowledgeProjectID(FallbackKnowledgeProjectID("/x")));
  for (std::string root : {"", " ", "\t\n", ".", " ./ "}) {
    auto id = ResolveDesktopKnowledgeProjectID(root, state_);
    ASSERT_TRUE(id) << Quote(root);
    EXPECT_EQ(*id, "") << Quote(root);
    EXPECT_EQ(Identity(root), "") << Quote(root);
  }
  std::string root = Workspace("scoped");
  EXPECT_EQ(DesktopKnowledgeProjectIDForRoot(root, " GLOBAL ", state_), "");
  EXPECT_FALSE(Exists(IdFile(root)));
  EXPECT_EQ(DesktopKnowledgeProjectIDForRoot(root, "", state_), FallbackKnowledgeProjectID(root));
}

// A workspace opened through a link is the workspace it leads to, on every path,
// the failing one included.
TEST_F(ProjectIdentity, ALinkedRootHasItsTargetsIdentity) {
  std::string real = Workspace("real");
  std::string link = dir_.Join("link");
  fs::create_directory_symlink(real, link);
  std::string id = Resolve(link);
  EXPECT_EQ(id, FallbackKnowledgeProjectID(real));
  EXPECT_EQ(Resolve(real), id);
  EXPECT_EQ(Resolve("  " + link + "/ "), id);

  PutIdFile(real, "not an identity\n");
  EXPECT_EQ(Identity(link), FallbackKnowledgeProjectID(real));
  EXPECT_EQ(Identity(" " + link + "/. "), FallbackKnowledgeProjectID(real));
  EXPECT_EQ(Identity(real), FallbackKnowledgeProjectID(real));
}

// A workspace's own files never lead a read or a write anywhere else.
TEST_F(ProjectIdentity, LinksInsideTheWorkspaceAreNeverFollowed) {
  std::string outside = dir_.Join("outside");
  fs::create_directories(outside);
  WriteFileOrDie(outside + "/victim-id", "project-victim-0123456789abcdef\n");

  std::string dir_link = Workspace("dir-link");
  fs::create_directory_symlink(outside, dir_link + "/.kestrune");
  EXPECT_EQ(Identity(dir_link), FallbackKnowledgeProjectID(dir_link));

  std::string file_link = Workspace("file-link");
  fs::create_directories(file_link + "/.kestrune");
  fs::create_symlink(outside + "/victim-id", IdFile(file_link));
  EXPECT_EQ(Identity(file_link), FallbackKnowledgeProjectID(file_link));

  std::string dangling = Workspace("dangling");
  fs::create_directories(dangling + "/.kestrune");
  fs::create_symlink(outside + "/planted", IdFile(dangling));
  EXPECT_EQ(Identity(dangling), FallbackKnowledgeProjectID(dangling));

  EXPECT_EQ(ListNames(outside), std::vector<std::string>{"victim-id"});
  EXPECT_EQ(ReadFileOrDie(outside + "/victim-id"), "project-victim-0123456789abcdef\n");
  EXPECT_TRUE(fs::is_symlink(dir_link + "/.kestrune"));
  EXPECT_TRUE(fs::is_symlink(IdFile(file_link)));
  EXPECT_FALSE(Bindings().contains("project-victim-0123456789abcdef"));
}

// What a repository can ship at the identity's place instead of a file: none of it
// blocks, changes or is taken as the identity.
TEST_F(ProjectIdentity, WhatARepositoryPlantsAtTheIdentitysPlaceIsNotTaken) {
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> plant;
  } cases[] = {
      {"a pipe", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& f) { fs::create_directories(f + "/inner"); }},
      {"an oversized file",
       [](const std::string& f) { WriteFileOrDie(f, "project-" + std::string(5000, 'a') + "\n", 0600); }},
      {"a file naming the state home's binding", [this](const std::string& f) {
         WriteFileOrDie(f, "project-../../" + state_ + "\n", 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root = Workspace("planted-" + std::to_string(&c - cases));
    fs::create_directories(root + "/.kestrune");
    c.plant(IdFile(root));
    auto before = fs::status(IdFile(root)).type();
    EXPECT_EQ(Identity(root), FallbackKnowledgeProjectID(root));
    EXPECT_EQ(fs::status(IdFile(root)).type(), before);
    EXPECT_EQ(Bindings()[FallbackKnowledgeProjectID(root)], root);
  }
  EXPECT_EQ(Bindings().size(), std::size(cases));
}

// A copy of a workspace (or a repository shipping another project's identity) gets
// an identity of its own while that project exists and holds its identity; once it
// is gone, the claim is taken.
TEST_F(ProjectIdentity, AnIdentityHeldByAnotherExistingWorkspaceIsNotTaken) {
  std::string first = Workspace("first");
  std::string id = Resolve(first);
  std::string copy = Workspace("copy");
  PutIdFile(copy, id + "\n");
  EXPECT_EQ(Resolve(copy), FallbackKnowledgeProjectID(copy));
  EXPECT_NE(Resolve(copy), id);
  EXPECT_EQ(ReadFileOrDie(IdFile(copy)), id + "\n");
  EXPECT_EQ(Bindings()[id], first);
  EXPECT_EQ(Resolve(first), id);

  // The first workspace is given another identity: its old one is free again.
  PutIdFile(first, "project-renamed-0123456789abcd\n");
  EXPECT_EQ(Resolve(copy), id);
  EXPECT_EQ(Bindings()[id], copy);

  // Deleted: the same.
  std::string third = Workspace("third");
  PutIdFile(third, id + "\n");
  EXPECT_EQ(Resolve(third), FallbackKnowledgeProjectID(third));
  fs::remove_all(copy);
  EXPECT_EQ(Resolve(third), id);
  EXPECT_EQ(Bindings()[id], third);
}

// A project moved away keeps the identity its old path gave it; a new workspace made
// at that path gets another one, also where its own file cannot serve.
TEST_F(ProjectIdentity, ANewWorkspaceAtAMovedProjectsOldPathIsAProjectOfItsOwn) {
  std::string old_path = Workspace("project");
  std::string id = Resolve(old_path);
  std::string moved = dir_.Join("moved");
  fs::rename(old_path, moved);
  EXPECT_EQ(Resolve(moved), id);

  fs::create_directories(old_path);
  std::string fresh = Resolve(old_path);
  EXPECT_NE(fresh, id);
  EXPECT_TRUE(std::regex_match(fresh, kPathIdentity)) << fresh;
  EXPECT_EQ(ReadFileOrDie(IdFile(old_path)), fresh + "\n");
  EXPECT_EQ(Resolve(old_path), fresh);
  EXPECT_EQ(Resolve(moved), id);

  PutIdFile(old_path, "Not Valid\n");
  EXPECT_NE(Identity(old_path), id);
  EXPECT_EQ(Identity(old_path), Identity(old_path));
  EXPECT_EQ(Bindings()[id], moved);
}

// A writer killed at any moment leaves no identity file or the whole of it, and the
// next resolution agrees with what is there.
TEST_F(ProjectIdentity, AWriterKilledAtRandomLeavesNoFileOrTheWholeIdentity) {
  std::mt19937 rng(189);
  for (int cycle = 0; cycle < 24; ++cycle) {
    std::string root = Workspace("killed-" + std::to_string(cycle));
    std::string want = FallbackKnowledgeProjectID(root);
    auto outcome = fileutil::testing::RunAndKillChild(
        [&](int, int out) {
          fileutil::testing::Report(out, "start");
          auto id = ResolveDesktopKnowledgeProjectID(root, state_);
          fileutil::testing::Report(out, id ? *id : id.error().Text());
          ::pause();
          return 0;
        },
        3000, rng);
    ASSERT_TRUE(outcome.killed()) << "cycle " << cycle;
    if (Exists(IdFile(root))) {
      EXPECT_EQ(ReadFileOrDie(IdFile(root)), want + "\n") << "cycle " << cycle;
    }
    if (outcome.lines.size() > 1) {
      EXPECT_EQ(outcome.lines[1], want) << "cycle " << cycle;
    }
    EXPECT_EQ(Resolve(root), want) << "cycle " << cycle;
    EXPECT_EQ(ListNames(root + "/.kestrune"), std::vector<std::string>{"knowledge-project-id"}) << cycle;
    EXPECT_EQ(Bindings()[want], root) << "cycle " << cycle;
  }
}

TEST_F(ProjectIdentity, ProcessesCreatingTheFileAtOnceAgreeOnOneIdentity) {
  std::string root = Workspace("raced");
  PutIdFile(root, "");
  fs::remove(IdFile(root));
  auto outcomes = fileutil::testing::RunChildren(6, [&](int, int out) {
    auto id = ResolveDesktopKnowledgeProjectID(root, state_);
    fileutil::testing::Report(out, id ? *id : "error: " + id.error().Text());
    return 0;
  });
  for (const auto& o : outcomes) {
    ASSERT_TRUE(o.exited_zero());
    ASSERT_EQ(o.lines.size(), 1u);
    EXPECT_EQ(o.lines[0], FallbackKnowledgeProjectID(root));
  }
  EXPECT_EQ(ReadFileOrDie(IdFile(root)), FallbackKnowledgeProjectID(root) + "\n");
  EXPECT_EQ(ListNames(root + "/.kestrune"), std::vector<std::string>{"knowledge-project-id"});
}

// Writes past a file size limit fail as on a full disk.
class SmallFileLimit {
 public:
  explicit SmallFileLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    handler_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~SmallFileLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }

 private:
  struct rlimit old_;
  void (*handler_)(int);
};

TEST_F(ProjectIdentity, AFailedWriteLeavesNoEmptyFileAndTheOldBindingWhole) {
  std::string root = Workspace("full");
  {
    // Without a state home nothing is bound first: the identity file's write fails.
    SmallFileLimit limit(8);
    auto id = ResolveDesktopKnowledgeProjectID(root, "");
    EXPECT_FALSE(id) << *id;
  }
  EXPECT_FALSE(Exists(IdFile(root)));
  EXPECT_EQ(ListNames(root + "/.kestrune"), std::vector<std::string>{});
  EXPECT_EQ(Identity(root), FallbackKnowledgeProjectID(root));
  EXPECT_EQ(ReadFileOrDie(IdFile(root)), FallbackKnowledgeProjectID(root) + "\n");

  // A binding file larger than the limit can no longer be rewritten.
  for (int i = 0; i < 60; ++i) EXPECT_EQ(Resolve(Workspace("bound-" + std::to_string(i))).size(), 37u);
  const std::string bindings = state_ + "/" + std::string(kKnowledgeProjectRootsFile);
  const std::string before = ReadFileOrDie(bindings);
  ASSERT_GT(before.size(), 4096u);
  std::string late = Workspace("late");
  {
    SmallFileLimit limit(4096);
    auto id = ResolveDesktopKnowledgeProjectID(late, state_);
    EXPECT_FALSE(id) << *id;
  }
  EXPECT_EQ(ReadFileOrDie(bindings), before);
  EXPECT_EQ(ListNames(state_ + "/knowledge"), std::vector<std::string>{"project-roots.json"});
  EXPECT_EQ(Identity(late), FallbackKnowledgeProjectID(late));
}

}  // namespace
}  // namespace kestrune::desktop
