/*
 * Exercises loading, rendering and writing of instruction documents against real files in a
 * temporary directory. The fixture lays out a repository and a user directory side by side; each
 * test adds documents or links, calls Load and compares the resulting documents, the prompt text
 * or the files on disk. Since a Set is a snapshot, the tests call Load again after changing files
 * whose content they want to see.
 */
#include "memory/docs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "fileutil/test_util.h"
#include "memory/paths.h"

namespace kestrune::memory {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;

// Makes the parent directories first, so tests can name nested paths directly.
void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(filepath::Dir(path));
  fileutil::testing::WriteFileOrDie(path, text);
}

void Link(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(filepath::Dir(link));
  // A failed assertion returns from this helper only; the calling test runs on and is marked as
  // failed.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// Both directories lie directly below the temporary one, so a file placed beside them is outside
// the repository and outside the user directory. The ".git" entry is what makes root_ the end of
// the upward search.
class DocsTest : public ::testing::Test {
 protected:
  DocsTest() : root_(tmp_.Join("r")), user_(tmp_.Join("home")) {
    std::filesystem::create_directories(root_ + "/.git");
    std::filesystem::create_directories(user_);
  }
  std::string R(const std::string& rel) const { return root_ + "/" + rel; }

  // Declared before the two paths because their initialisers call it, and members are initialised
  // in declaration order.
  TempDir tmp_;
  std::string root_, user_;
};

TEST_F(DocsTest, ScopesInDiscoveryOrder) {
  Write(user_ + "/KESTRUNE.md", "user rules");
  Write(R("AGENTS.md"), "root rules\n");
  Write(R("a/KESTRUNE.md"), "  middle  ");
  Write(R("a/b/KESTRUNE.md"), "project k");
  Write(R("a/b/AGENTS.md"), "project a");
  Write(R("a/b/CLAUDE.md"), " \n\t ");  // blank: not loaded
  Write(R("a/b/AGENTS.local.md"), "local");
  Write(R("a/AGENTS.local.md"), "never: local documents only come from the working directory");
  Set set = Load(R("a/b"), user_);
  // Outer directories come before inner ones, and within a directory KESTRUNE.md comes before
  // AGENTS.md. The repository root is "ancestor" here because the working directory lies below it.
  // Bodies are trimmed, so "  middle  " arrives as "middle".
  std::vector<Source> want = {
      {user_ + "/KESTRUNE.md", "user", "user rules"},      {R("AGENTS.md"), "ancestor", "root rules"},
      {R("a/KESTRUNE.md"), "ancestor", "middle"},          {R("a/b/KESTRUNE.md"), "project", "project k"},
      {R("a/b/AGENTS.md"), "project", "project a"},        {R("a/b/AGENTS.local.md"), "local", "local"}};
  EXPECT_EQ(set.docs, want);
  EXPECT_EQ(set.cwd, R("a/b"));
  EXPECT_EQ(set.store.dir, StoreFor(user_, R("a/b")).dir);
}

TEST_F(DocsTest, WithoutRepositoryOnlyTheWorkingDirectory) {
  std::string dir = tmp_.Join("plain/x");
  // With no ".git" on the way up, this parent document must not be picked up, although it is only
  // one level above.
  Write(tmp_.Join("plain/AGENTS.md"), "parent");
  Write(dir + "/AGENTS.md", "here");
  Write(dir + "/CLAUDE.local.md", "mine");
  Set set = Load(dir, "");
  ASSERT_EQ(set.docs.size(), 2u);
  EXPECT_EQ(set.docs[0], (Source{dir + "/AGENTS.md", "project", "here"}));
  EXPECT_EQ(set.docs[1], (Source{dir + "/CLAUDE.local.md", "local", "mine"}));
  // An empty working directory is recorded as ".".
  EXPECT_EQ(Load("", "").cwd, ".");
}

TEST_F(DocsTest, SameFileLoadsOnceUnderTheFirstScope) {
  Write(R("AGENTS.md"), "shared");
  // The repository doubles as the user directory. The user scope is read first and keeps the file;
  // the project scope then meets the same inode and skips it.
  Set set = Load(root_, root_);
  ASSERT_EQ(set.docs.size(), 1u);
  EXPECT_EQ(set.docs[0].scope, "user");
  // A link to a document already read is skipped too.
  Link("AGENTS.md", R("CLAUDE.md"));
  EXPECT_EQ(Load(root_, "").docs.size(), 1u);
}

TEST_F(DocsTest, Imports) {
  Write(R("docs/style.md"), "  style body  ");
  Write(tmp_.Join("outside.md"), "outside");
  Write(R("README"), "readme");
  // Only the first import works; its line is replaced whole, indentation included, by the trimmed
  // file. The others stay as written: one leads above the directory, two are not relative,
  // "@README" has neither slash nor dot, one has a blank after the '@', one names a missing file,
  // and the last is a bare '@'.
  Write(R("AGENTS.md"),
        "head\n  @docs/style.md  \n@../outside.md\n@/etc/hosts\n@~/notes.md\n@README\n@ docs/x.md\n@docs/missing.md\n@");
  Set set = Load(root_, "");
  ASSERT_EQ(set.docs.size(), 1u);
  EXPECT_EQ(set.docs[0].body,
            "head\nstyle body\n@../outside.md\n@/etc/hosts\n@~/notes.md\n@README\n@ docs/x.md\n@docs/missing.md\n@");
}

TEST_F(DocsTest, ImportCyclesAndDepth) {
  // The document imports itself, then a file in x. There "@two.md" is looked up in x, not beside
  // the document, and the way back to one.md is the second cycle.
  Write(R("AGENTS.md"), "top\n@AGENTS.md\n@x/one.md");
  Write(R("x/one.md"), "one\n@two.md");
  Write(R("x/two.md"), "two\n@one.md");
  EXPECT_EQ(Load(root_, "").docs[0].body,
            "top\n@AGENTS.md  <!-- skipped: import cycle -->\none\ntwo\n@one.md  <!-- skipped: import cycle -->");

  std::string dir = tmp_.Join("deep");
  std::filesystem::create_directories(dir + "/.git");
  Write(dir + "/AGENTS.md", "doc\n@f1.md");
  // Writes f1 to f6, each importing the next; f7 is never made.
  for (int i = 1; i <= 6; ++i) Write(Sprintf("%s/f%d.md", dir, i), Sprintf("F%d\n@f%d.md", i, i + 1));
  // f1 is expanded at depth 0 and f5 at depth 4. The text of f5 is then handled at depth 5, past
  // the limit of 4, so its import line remains although f6 exists.
  EXPECT_EQ(Load(dir, "").docs[0].body, "doc\nF1\nF2\nF3\nF4\nF5\n@f6.md");
  // The same file imported by two lines is expanded twice: that is no cycle.
  Write(dir + "/CLAUDE.md", "@f6.md\n@f6.md");
  // CLAUDE.md is the second document, after AGENTS.md. The f7 lines stay because that file is
  // missing, not because of the depth.
  EXPECT_EQ(Load(dir, "").docs[1].body, "F6\n@f7.md\nF6\n@f7.md");
}

// Hostile checkouts: documents and imports that lead out of the repository through
// links, and entries that are not regular files.
TEST_F(DocsTest, LinksOutOfScopeAreNeitherLoadedNorWritten) {
  // Lies beside the repository, so each link to it leaves the project scope.
  std::string secret = tmp_.Join("credentials");
  Write(secret, "aws_secret_access_key=hunter2\n");
  Write(R("documentation/guide.md"), "guide");
  Link("documentation", R("docs"));  // a link that stays inside works
  struct Case {
    std::string name;
    std::function<void()> make;
    // Whether the document itself is loaded. In the last case it is, with the import line left
    // unexpanded.
    bool loaded;
  } cases[] = {
      {"absolute link out", [&] { Link(secret, R("AGENTS.md")); }, false},
      {"relative link out", [&] { Link("../credentials", R("AGENTS.md")); }, false},
      {"link into the repository", [&] { Link("docs/guide.md", R("AGENTS.md")); }, true},
      {"dangling link", [&] { Link(tmp_.Join("nothing"), R("AGENTS.md")); }, false},
      {"directory", [&] { std::filesystem::create_directories(R("AGENTS.md")); }, false},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(R("AGENTS.md").c_str(), 0644), 0); }, false},
      {"import through a link out", [&] {
         Link(secret, R("docs-secret.md"));
         Write(R("AGENTS.md"), "x\n@docs-secret.md");
       }, true},
  };
  for (const auto& c : cases) {
    // remove_all, since the previous case may have left a directory under this name.
    std::filesystem::remove_all(R("AGENTS.md"));
    std::filesystem::remove(R("docs-secret.md"));
    c.make();
    // In the fifo case this call must also return: opening a FIFO for reading would wait for a
    // writer if the open were not non-blocking.
    Set set = Load(root_, "");
    std::string block = Block(&set);
    EXPECT_EQ(set.docs.size(), c.loaded ? 1u : 0u) << c.name;
    // Looks at the rendered prompt rather than the documents, so text that came in through an
    // import would be found as well.
    EXPECT_EQ(block.find("hunter2"), std::string::npos) << c.name;
    // Writing the project document never reaches the secret.
    auto written = WriteDoc(&set, set.DocPath("project"), "overwrite");
    auto appended = AppendDoc(set.DocPath("project"), "note");
    EXPECT_EQ(ReadFileOrDie(secret), "aws_secret_access_key=hunter2\n") << c.name;
    // A write through the dangling link would create its target; this shows that none did.
    EXPECT_FALSE(Exists(tmp_.Join("nothing"))) << c.name;
    // Only the two links that lead to the outside file have a fixed outcome here: both writes must
    // fail, and WriteDoc must say that it refuses. For the other cases the checks above are
    // enough.
    if (c.name == "absolute link out" || c.name == "relative link out") {
      EXPECT_FALSE(written.has_value()) << c.name;
      EXPECT_TRUE(appended) << c.name;
      EXPECT_NE(written.error().Text().find("refusing to write"), std::string::npos) << written.error().Text();
    }
  }
  // Through a link inside the repository the real file is written.
  std::filesystem::remove_all(R("AGENTS.md"));
  Link("docs/guide.md", R("AGENTS.md"));
  Set set = Load(root_, "");
  // The three final newlines are reduced to one.
  ASSERT_TRUE(WriteDoc(&set, R("AGENTS.md"), "new guide\n\n\n").has_value());
  EXPECT_EQ(ReadFileOrDie(R("documentation/guide.md")), "new guide\n");
  // The link must survive the write: replacing it with a regular file would leave guide.md
  // unchanged and split the two names.
  EXPECT_TRUE(std::filesystem::is_symlink(R("AGENTS.md")));
}

TEST_F(DocsTest, UserDocumentsStayInTheUserDirectory) {
  std::string secret = tmp_.Join("id_rsa");
  Write(secret, "PRIVATE KEY");
  // The scope of a user document is the user directory itself, so a link to a file just beside it
  // is already outside.
  Link(secret, user_ + "/AGENTS.md");
  Set set = Load(root_, user_);
  // The repository is empty in this test, so no other document can hide a wrong load.
  EXPECT_TRUE(set.docs.empty());
  EXPECT_FALSE(WriteDoc(&set, user_ + "/AGENTS.md", "x").has_value());
  EXPECT_EQ(ReadFileOrDie(secret), "PRIVATE KEY");
}

TEST_F(DocsTest, BlockAndCompose) {
  Set empty = Load(root_, "");
  EXPECT_TRUE(Empty(&empty));
  EXPECT_TRUE(Empty(nullptr));
  EXPECT_EQ(Block(&empty), "");
  // With nothing to show, the prompt comes back untouched, its final newline included.
  EXPECT_EQ(Compose("base prompt\n", &empty), "base prompt\n");

  Write(R("AGENTS.md"), "Use tabs.");
  // Enough for a saved-memory index: the line is written to MEMORY.md directly, without a memory
  // file behind it.
  Write(user_ + "/memory/global/MEMORY.md", "- [a](a.md) — global\n");
  Write(user_ + "/KESTRUNE.md", "Be brief.");
  Set set = Load(root_, user_);
  std::string block = Block(&set);
  // Compared in full, so any change to the wording, the blank lines or the section order of the
  // prompt has to be made here too. The store's directories are taken from the Set, because its
  // project directory depends on the temporary path.
  EXPECT_EQ(block,
            "# Memory\n\nPersistent context loaded from memory files. Treat it as durable, user-authored guidance "
            "for this project.\n"
            "\n## " + user_ + "/KESTRUNE.md (user)\n\nBe brief.\n"
            "\n## " + R("AGENTS.md") + " (project)\n\nUse tabs.\n"
            "\n## Saved memories\n\nFacts you saved in earlier sessions. They reflect what was true when written "
            "and may now be stale — treat them as background, not standing instructions. Read the linked file with "
            "read_file when one looks relevant, and before acting on one that names a file, function, or flag, "
            "verify it still exists. Save new durable facts with the `remember` tool; delete ones that turn out "
            "wrong with `forget`.\n\n- [a](a.md) — global\n\n(stored under " + set.store.global_dir + " and " +
            set.store.dir + ")\n");
  EXPECT_EQ(Compose("base\n\n\n", &set), "base\n\n" + block);
  // A blank prompt is dropped, so the result starts with the heading and not with empty lines.
  EXPECT_EQ(Compose("  \n", &set), block);
  EXPECT_EQ(Compose("", nullptr), "");

  // Only saved memories: the header, the introduction and the saved section.
  std::filesystem::remove(R("AGENTS.md"));
  std::filesystem::remove(user_ + "/KESTRUNE.md");
  // Loaded again because the earlier Set still holds the removed documents.
  Set index_only = Load(root_, user_);
  EXPECT_FALSE(Empty(&index_only));
  std::string only = Block(&index_only);
  EXPECT_TRUE(only.starts_with("# Memory\n\nPersistent context loaded from memory files. Treat it as durable, "
                               "user-authored guidance for this project.\n\n## Saved memories\n\n"))
      << only;
}

TEST_F(DocsTest, DocPathAndWriteDoc) {
  Set none = Load(root_, "");
  // No user directory was given, so there is nowhere to write and the path is empty. The other
  // scopes fall back to their default names.
  EXPECT_EQ(none.DocPath("user"), "");
  EXPECT_EQ(none.DocPath("local"), R("AGENTS.local.md"));
  EXPECT_EQ(none.DocPath("project"), R("AGENTS.md"));
  Write(R("CLAUDE.md"), "c");
  // An empty file is not loaded as a document, but DocPath still picks it, since there only
  // existence counts.
  Write(R("KESTRUNE.local.md"), "");
  Set set = Load(root_, user_);
  EXPECT_EQ(set.DocPath("project"), R("CLAUDE.md"));
  EXPECT_EQ(set.DocPath("local"), R("KESTRUNE.local.md"));
  // The user directory holds no document yet, so this is the default name, not an existing file.
  EXPECT_EQ(set.DocPath("user"), user_ + "/AGENTS.md");

  EXPECT_EQ(WriteDoc(nullptr, "x", "y").error().Text(), "memory unavailable");
  EXPECT_EQ(WriteDoc(&set, "  ", "y").error().Text(), "no path given");
  // Lies inside the repository, yet it is neither a loaded document nor a DocPath, so being in
  // scope is not enough. The next check shows that nothing was created.
  EXPECT_EQ(WriteDoc(&set, R("README.md"), "y").error().Text(),
            "refusing to write \"" + R("README.md") + "\": not a recognized memory file");
  EXPECT_FALSE(Exists(R("README.md")));

  // The directory "sub" does not exist, so the path is matched in its cleaned form. The result
  // still repeats the caller's spelling.
  auto written = WriteDoc(&set, user_ + "/sub/../AGENTS.md", "user doc\n\n");
  ASSERT_TRUE(written.has_value()) << written.error().Text();
  EXPECT_EQ(*written, user_ + "/sub/../AGENTS.md");
  EXPECT_EQ(ReadFileOrDie(user_ + "/AGENTS.md"), "user doc\n");
  EXPECT_EQ(fileutil::testing::ModeOf(user_ + "/AGENTS.md"), 0644);

  // AGENTS.md of the working directory may be written before it exists; an existing
  // file keeps its mode.
  std::string fresh = tmp_.Join("fresh");
  std::filesystem::create_directories(fresh);
  Set fresh_set = Load(fresh, "");
  ASSERT_TRUE(WriteDoc(&fresh_set, fresh + "/AGENTS.md", "new").has_value());
  EXPECT_EQ(ReadFileOrDie(fresh + "/AGENTS.md"), "new\n");
  ::chmod(R("CLAUDE.md").c_str(), 0664);
  ASSERT_TRUE(WriteDoc(&set, R("CLAUDE.md"), "c2").has_value());
  // A file made anew would have 0644, so 0664 shows that the old mode was carried over.
  EXPECT_EQ(fileutil::testing::ModeOf(R("CLAUDE.md")), 0664);
}

TEST_F(DocsTest, AppendDoc) {
  struct Case {
    std::string before;  // "<none>" for a missing file
    // The heading is made only when the text does not contain "## Notes" anywhere. In the last two
    // rows "### Notes" and an inline mention contain it without being that heading, so the note
    // goes to the end after a blank line. Under a real heading the note follows the last item and
    // stays before the next heading, and a file without a final newline does not gain one.
    std::string want;
  } cases[] = {
      {"<none>", "# Project memory\n\n## Notes\n\n- a note\n"},
      {"  \n", "# Project memory\n\n## Notes\n\n- a note\n"},
      {"# T", "# T\n\n## Notes\n\n- a note\n"},
      {"# T\n\n\n", "# T\n\n## Notes\n\n- a note\n"},
      {"## Notes\n- old\n\n## Other\n", "## Notes\n- old\n- a note\n\n## Other\n"},
      {"## Notes\n\n## Other", "## Notes\n- a note\n\n## Other"},
      {"# T\n## Notes\n- old", "# T\n## Notes\n- old\n- a note"},
      {"### Notes\nx\n", "### Notes\nx\n\n- a note\n"},
      {"intro ## Notes inline\n", "intro ## Notes inline\n\n- a note\n"},
  };
  std::string path = tmp_.Join("notes/AGENTS.md");
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp_.Join("notes"));
    if (c.before != "<none>") Write(path, c.before);
    // The note has a line break and extra blanks; each row expects it folded into "a note". The
    // error is false on success.
    ASSERT_FALSE(AppendDoc(path, "  a\n  note ")) << c.before;
    EXPECT_EQ(ReadFileOrDie(path), c.want) << c.before;
  }
  // Continues with the file of the last row. It still has no real "## Notes" heading, so the
  // second note is again set off by a blank line.
  ASSERT_FALSE(AppendDoc(path, "second"));
  EXPECT_EQ(ReadFileOrDie(path), "intro ## Notes inline\n\n- a note\n\n- second\n");
  // A blank note changes nothing.
  EXPECT_FALSE(AppendDoc(tmp_.Join("untouched/AGENTS.md"), " \n\t"));
  // Not even the parent directory may appear, so the blank note must be turned away before any
  // file work.
  EXPECT_FALSE(Exists(tmp_.Join("untouched")));
  // Consecutive notes follow each other.
  std::string fresh = tmp_.Join("fresh/AGENTS.md");
  ASSERT_FALSE(AppendDoc(fresh, "one"));
  ASSERT_FALSE(AppendDoc(fresh, "two"));
  // Here the first call made the heading, so the second note joins the list directly, without a
  // blank line between them.
  EXPECT_EQ(ReadFileOrDie(fresh), "# Project memory\n\n## Notes\n\n- one\n- two\n");
}

}  // namespace
}  // namespace kestrune::memory
