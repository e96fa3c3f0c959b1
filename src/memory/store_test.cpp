/*
 * Runs a Store against real files in a temporary directory and compares what lands on disk: memory
 * files, index lines in MEMORY.md, archive names and listings. The fixture gives the store a
 * project directory, a global one and a clock that stands still, so archive names can be compared
 * as whole strings. Table tests cover the helpers that need no store. The fixture tests drive Save
 * and Archive, often after writing files by hand to set up a state the store must cope with. Saves
 * that must work go through the fixture's own Save; expected failures call the store directly and
 * compare the error text.
 */
#include "memory/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>


#include "base/filepath.h"
#include "base/strings.h"
#include "fileutil/test_util.h"
#include "frontmatter/frontmatter.h"
#include "memory/archive.h"
#include "memory/memory_file.h"
#include "memory/paths.h"
#include "memory/text.h"

namespace kestrune::memory {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// KESTRUNE_TESTDATA has to be defined by the build as the directory of the expected files.
std::string Golden(const std::string& name) {
  return ReadFileOrDie(std::string(KESTRUNE_TESTDATA) + "/" + name);
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : store_(StoreFor(tmp_.path(), "/w/app")) { store_.clock = &clock_; }

  std::string ProjectFile(const std::string& name) const { return filepath::Join(store_.dir, name); }
  std::string GlobalFile(const std::string& name) const { return filepath::Join(store_.global_dir, name); }
  // An ASSERT macro returns only from the function it stands in, so a failed save is reported here
  // but does not end the test that called it.
  void Save(const Memory& m) {
    PathResult r = store_.Save(m);
    ASSERT_FALSE(r.err) << r.err.Text();
  }

  // The order of these members matters: store_ is built from the path of tmp_ and keeps the
  // address of clock_, so both must be made before it and destroyed after it.
  TempDir tmp_;
  // The fraction has nine digits although archive names carry three, which shows that 123456789 ns
  // is cut to ".123".
  FakeClock clock_{Time::Date(2026, 1, 15, 10, 30, 45, 123456789)};
  Store store_;
};

TEST(StoreFor, Directories) {
  Store s = StoreFor("/u", "/w/app");
  EXPECT_EQ(s.dir, "/u/projects/-w-app/memory");
  EXPECT_EQ(s.global_dir, "/u/memory/global");
  // An empty config directory leaves both store directories empty. Writers then fail with one
  // shared message, while List and Index just return nothing.
  Store none = StoreFor("", "/w/app");
  EXPECT_EQ(none.dir, "");
  EXPECT_EQ(none.global_dir, "");
  for (PathResult r : {none.Save({.name = "x", .description = "d", .body = "b"}), none.Archive("x")}) {
    EXPECT_EQ(r.err.Text(), "memory store unavailable (no user config dir)");
  }
  EXPECT_TRUE(none.List().empty());
  EXPECT_EQ(none.Index(), "");
}

TEST(NormalizeType, Table) {
  struct Case {
    // Blanks around the word and its case are ignored, but a blank inside is not: "user s" is no
    // known type and falls back to project, as does an empty one.
    std::string_view in, want;
  } cases[] = {{" Feedback ", "feedback"}, {"USER", "user"},       {"reference", "reference"},
               {"note", "project"},        {"", "project"},        {"user s", "project"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeType(c.in), c.want) << c.in;
}

TEST(Slug, Table) {
  struct Case {
    // Numbers are more than the ASCII digits: "²" and "Ⅻ" both stay, the latter in its lower-case
    // form. The dots and the slash of "../x" vanish, so a slug cannot carry a path.
    std::string_view in, want;
  } cases[] = {{"Prefers Tabs!", "prefers-tabs"}, {"  --a__b--  ", "a-b"}, {"!!!", ""},
               {"../x", "x"},                     {"Ünïcode Straße", "ünïcode-straße"},
               {"v2 ² Ⅻ", "v2-²-ⅻ"},             {"漢字 メモ", "漢字-メモ"}};
  for (const auto& c : cases) EXPECT_EQ(detail::slug(c.in), c.want) << c.in;
}

TEST_F(StoreTest, SaveWritesGoldenFileAndIndex) {
  // Type user sends the memory to the global directory, and the slug of the name becomes the file
  // name.
  PathResult r = store_.Save({.name = "Prefers Tabs", .description = "Use tabs", .type = "user", .body = "Always tabs."});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.path, GlobalFile("prefers-tabs.md"));
  EXPECT_EQ(ReadFileOrDie(r.path), Golden("prefers-tabs.md"));
  EXPECT_EQ(ReadFileOrDie(GlobalFile("MEMORY.md")), Golden("global-index.md"));
  EXPECT_EQ(fileutil::testing::ModeOf(r.path), 0644);
  EXPECT_EQ(fileutil::testing::ModeOf(store_.global_dir), 0755);
  // Saving makes only the directory it writes to; the project one first appears with the save of
  // "deploy" below.
  EXPECT_FALSE(Exists(store_.dir));
  EXPECT_EQ(store_.Path("Prefers Tabs"), r.path);
  // A title is written and shown in the index.
  Save({.name = "deploy", .title = "Deploy  steps", .description = "How", .type = "project", .body = "x"});
  // The line breaks at both ends make this match a whole header line, with the double blank of the
  // title reduced to one.
  EXPECT_NE(ReadFileOrDie(ProjectFile("deploy.md")).find("\ntitle: Deploy steps\n"), std::string::npos);
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "# Memory\n\n- [Deploy steps](deploy.md) — How\n");
}

TEST_F(StoreTest, FrontMatterQuotingRoundTrips) {
  // Values that YAML would read as something else if written bare: booleans, nulls, numbers,
  // dates, comments, or the start of a list, map, alias, tag or block. Each must come back as the
  // same string.
  const char* values[] = {"Build with: make", "plain words", "true", "null", "~", "123", "1.5", "0x1F", "yes",
                          "2026-01-02", "#hash", "a #b", "- dash", "[list]", "{map}", "'single'", "\"double\"",
                          "ends with colon:", "back\\slash", "tab\tinside", "ctrl\001char", "*alias",
                          "!tag", "%pct", "@at", "`tick", "ünïcode — dash", "key: value: more", ": lead",
                          "trailing space ", "\u2028sep", ">folded", "|literal", "?q", "&anchor", ""};
  for (const char* v : values) {
    // White space is squeezed before writing, so "tab\tinside" is expected back as "tab inside",
    // not as it went in.
    std::string expect = detail::oneLine(v);
    std::string text = detail::render({.title = v, .description = v, .body = "b"}, "n");
    auto [header, body] = frontmatter::Split(text);
    EXPECT_EQ(header["description"], expect) << text;
    // Only the title is left unchecked when empty. An empty description must still be written and
    // read back as "".
    if (!expect.empty()) {
      EXPECT_EQ(header["title"], expect) << text;
    }
    EXPECT_EQ(header["type"], "project");
    // The blank line after the header belongs to the body that Split returns, and the body gains a
    // final line break.
    EXPECT_EQ(body, "\nb\n");
  }
  // A colon followed by a blank would start a mapping, hence the quotes. Plain words stay bare,
  // and an empty value needs quotes so as not to be read as null.
  EXPECT_EQ(detail::yamlScalar("Build with: make"), "\"Build with: make\"");
  EXPECT_EQ(detail::yamlScalar("Use tabs"), "Use tabs");
  EXPECT_EQ(detail::yamlScalar(""), "\"\"");
}

TEST_F(StoreTest, ResaveReplacesInPlaceAndKeepsOtherLines) {
  std::filesystem::create_directories(store_.dir);
  // Mixed line ends, a hand-written heading, a free line and an entry without a file: apart from
  // the CRLF, which becomes LF, a save may change only the line of its own name.
  WriteFileOrDie(ProjectFile("MEMORY.md"),
                 "# Notes by hand\r\n- [a](a.md) — first\r\nkeep me\n- [b](b.md) — second\n\n- [gone](gone.md) — stale\n");
  Save({.name = "a", .description = "first v2", .body = "x"});
  // A name without a line yet goes to the end, after the stale entry.
  Save({.name = "c", .description = "third", .body = "x"});
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")),
            "# Notes by hand\n- [a](a.md) — first v2\nkeep me\n- [b](b.md) — second\n\n- [gone](gone.md) — stale\n"
            "- [c](c.md) — third\n");
  // Duplicate lines of a name fold into the first one's place.
  WriteFileOrDie(ProjectFile("MEMORY.md"), "- [a](a.md) — one\nmid\n- [a](a.md) — two\n");
  Save({.name = "a", .description = "three", .body = "x"});
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "- [a](a.md) — three\nmid\n");
}

TEST_F(StoreTest, NameErrors) {
  // Save tells a blank name from one that has characters but no letter or digit. Archive below
  // reports both as a missing name.
  EXPECT_EQ(store_.Save({.name = "  ", .description = "d", .body = "b"}).err.Text(), "memory needs a name");
  EXPECT_EQ(store_.Save({.name = "!!!", .description = "d", .body = "b"}).err.Text(),
            "memory name needs at least one letter or digit");
  // The slug turns "../x" into "x", so this is an ordinary save inside the project directory.
  PathResult r = store_.Save({.name = "../x", .description = "d", .body = "b"});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.path, ProjectFile("x.md"));
  EXPECT_EQ(store_.Archive("?").err.Text(), "memory needs a name");
  // Called directly because names that pass through the slug can no longer hold "../"; the check
  // is a second barrier behind it.
  EXPECT_EQ(detail::safeJoin(store_.dir, "../y.md").error().Text(), "memory path escapes store: ../y.md");
  EXPECT_EQ(detail::safeJoin("", "y.md").error().Text(), "memory store unavailable (no user config dir)");
}

TEST_F(StoreTest, ChangingTypeArchivesTheOtherCopy) {
  Save({.name = "deploy-notes", .description = "d", .type = "project", .body = "p"});
  Save({.name = "other", .description = "o", .type = "project", .body = "p"});
  // The new type moves the memory to the global directory. The old project file must go to the
  // archive and lose its index line, or the name would exist twice.
  Save({.name = "deploy-notes", .description = "d", .type = "user", .body = "u"});
  EXPECT_FALSE(Exists(ProjectFile("deploy-notes.md")));
  EXPECT_TRUE(Exists(GlobalFile("deploy-notes.md")));
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "# Memory\n\n- [other](other.md) — o\n");
  // Date, time and milliseconds of the clock come first, then the slug, so the names sort by age.
  EXPECT_EQ(ListNames(ProjectFile(".archive")), std::vector<std::string>{"20260115-103045.123-deploy-notes.md"});
}

TEST_F(StoreTest, ArchiveNamesAndStaleLines) {
  Save({.name = "prefers-tabs", .description = "d", .type = "user", .body = "b"});
  // Archive takes the name as a person writes it and slugs it, just as Save does.
  PathResult first = store_.Archive("Prefers Tabs");
  ASSERT_FALSE(first.err) << first.err.Text();
  EXPECT_EQ(first.path, GlobalFile(".archive/20260115-103045.123-prefers-tabs.md"));
  EXPECT_FALSE(Exists(GlobalFile("prefers-tabs.md")));
  // With its last entry gone the index keeps the heading, but not the blank line that followed it.
  EXPECT_EQ(ReadFileOrDie(GlobalFile("MEMORY.md")), "# Memory\n");
  // Recreated and archived within the same millisecond.
  Save({.name = "prefers-tabs", .description = "d", .type = "user", .body = "b"});
  // The clock has not moved, so the stamp is the same; "-1" before the ending keeps the first
  // archived copy from being overwritten.
  EXPECT_EQ(store_.Archive("prefers-tabs").path, GlobalFile(".archive/20260115-103045.123-prefers-tabs-1.md"));
  // Nothing to move: no path, no error, and a stale line still goes.
  std::filesystem::create_directories(store_.dir);
  WriteFileOrDie(ProjectFile("MEMORY.md"), "# Memory\n\n- [ghost](ghost.md) — stale\n");
  PathResult ghost = store_.Archive("ghost");
  EXPECT_FALSE(ghost.err);
  EXPECT_EQ(ghost.path, "");
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "# Memory\n");
  // An index with nothing left at all is an empty file.
  WriteFileOrDie(ProjectFile("MEMORY.md"), "- [ghost](ghost.md) — stale\n");
  store_.Archive("ghost");
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "");
  // Blank lines only, then a first line: starts with the heading.
  WriteFileOrDie(ProjectFile("MEMORY.md"), "\n\n");
  Save({.name = "n", .description = "d", .body = "b"});
  EXPECT_EQ(ReadFileOrDie(ProjectFile("MEMORY.md")), "# Memory\n\n- [n](n.md) — d\n");
}

TEST_F(StoreTest, ArchiveRefusesALinkedArchiveFolder) {
  // The save comes first because it makes the project directory in which the link is placed.
  Save({.name = "keep", .description = "d", .body = "b"});
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), ProjectFile(".archive").c_str()), 0);
  // Moving the file through the link would carry it out of the store, so Archive must fail with
  // the memory still in place and the link's target empty.
  PathResult r = store_.Archive("keep");
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(ListNames(elsewhere.path()).empty());
  EXPECT_TRUE(Exists(ProjectFile("keep.md")));
}

TEST_F(StoreTest, ListingAndShadowing) {
  // Type feedback is stored globally, so this "a" and the project file written below share a name.
  // The global one wins in List, Index and Path.
  Save({.name = "a", .description = "global a", .type = "feedback", .body = "g"});
  std::filesystem::create_directories(store_.dir);
  WriteFileOrDie(ProjectFile("a.md"), "---\nname: a\ndescription: project a\n---\nshadowed");
  WriteFileOrDie(ProjectFile("MEMORY.md"), "- [a](a.md) — project a\n- [b](b.md) — project b\n");
  WriteFileOrDie(ProjectFile("b.md"), "No front matter here.\n");
  WriteFileOrDie(ProjectFile("notes.txt"), "not a memory");
  // Neither a folder ending in .md, a file with another ending nor MEMORY.md itself may be listed
  // as a memory.
  std::filesystem::create_directories(ProjectFile("folder.md"));
  std::vector<Memory> list = store_.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Memory{"a", "", "global a", "feedback", "g"}));
  // Without a header the name comes from the file name and the type is project; the description
  // stays empty.
  EXPECT_EQ(list[1], (Memory{"b", "", "", "project", "No front matter here."}));
  EXPECT_EQ(store_.Index(), "- [a](a.md) — global a\n- [b](b.md) — project b\n");
  EXPECT_EQ(store_.Path("a"), GlobalFile("a.md"));
  // Path does not need the file to exist: an unknown name gets the place in the project directory.
  EXPECT_EQ(store_.Path("missing"), ProjectFile("missing.md"));
}

TEST_F(StoreTest, ListArchivedNewestFirst) {
  std::filesystem::create_directories(ProjectFile(".archive"));
  WriteFileOrDie(ProjectFile(".archive/20250101-000000.000-old.md"), "---\nname: old\n---\nx");
  WriteFileOrDie(ProjectFile(".archive/20260101-000000.000-new.md"), "---\nname: new\n---\nx");
  // No stamp in this name, so its archive time has to come from the file's modification time.
  WriteFileOrDie(ProjectFile(".archive/handmade.md"), "---\nname: hand\n---\nx");
  struct timespec times[2] = {{1000, 0}, {1000, 0}};  // 1970
  // The two entries are access and modification time. A time in 1970 makes the file the oldest,
  // although it was written last.
  ASSERT_EQ(::utimensat(AT_FDCWD, ProjectFile(".archive/handmade.md").c_str(), times, 0), 0);
  std::vector<ArchivedMemory> list = store_.ListArchived();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "new");
  EXPECT_EQ(list[0].archived_at, Time::Date(2026, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(list[1].name, "old");
  EXPECT_EQ(list[2].name, "hand");
  EXPECT_EQ(list[2].archived_at, Time::Unix(1000));
  EXPECT_EQ(list[2].path, ProjectFile(".archive/handmade.md"));
}

TEST(ArchiveTimeFromName, Table) {
  // The three digits after the dot are milliseconds, so ".123" becomes 123000000 ns.
  EXPECT_EQ(detail::archiveTimeFromName("20260115-103045.123-x.md"), Time::Date(2026, 1, 15, 10, 30, 45, 123000000));
  // In turn: no dash after the milliseconds, a date one digit short, 31 April, month 13, a name
  // too short for a stamp, and a letter O in place of a zero.
  for (const char* bad : {"20260115-103045.123x.md", "2026011-103045.123-x.md", "20260431-103045.123-x.md",
                          "20261315-103045.123-x.md", "short.md", "2026O115-103045.123-x.md"}) {
    EXPECT_FALSE(detail::archiveTimeFromName(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kestrune::memory
