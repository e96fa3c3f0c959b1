/*
 * Drives read_file through its public Execute call against files made in a temporary tree and
 * compares the exact text or error that comes back. The fixture builds the tool from a Workspace
 * with one forbidden root, two secret paths and one external folder, and the table-driven cases
 * write a file, read it and check the answer. Paging, encodings, hidden files, argument errors and
 * over-long lines are covered this way. The last test needs no files: it builds the tool directly
 * and pins its name, schema and snip hint.
 */
#include "tool/builtin/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "fileutil/test_util.h"
#include "provider/schema.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/workspace.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using fileutil::testing::WriteFileOrDie;

// The name under which base_/ext is registered; messages about files there must show this token
// and not the real folder.
constexpr std::string_view kToken = "__kestrune_external_folder/ext";

std::string Lines(int n, std::string_view prefix = "l") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// An offset or limit left out is absent from the JSON, so the tool's own default applies; passing
// 0 instead sends an explicit zero, which the paging cases tell apart.
std::string Args(std::string_view path, std::optional<int64_t> offset = {},
                 std::optional<int64_t> limit = {}) {
  Json args = {{"path", path}};
  if (offset) args["offset"] = *offset;
  if (limit) args["limit"] = *limit;
  return MustMarshal(args);
}

class ReadFileTest : public ::testing::Test {
 protected:
  // The base is resolved first because forbidden roots are given as real paths and the expected
  // messages contain absolute paths; a temporary directory reached through a link would match
  // neither. The forbidden files are really created, so a "no such file" answer can only come from
  // hiding them.
  void SetUp() override {
    base_ = *realPath(tmp_.path());
    w_ = base_ + "/w";
    fs::create_directories(w_ + "/dir");
    fs::create_directories(w_ + "/forbidden/inner");
    fs::create_directories(base_ + "/ext");
    fs::create_directories(base_ + "/vault");
    WriteFileOrDie(w_ + "/forbidden/secret.txt", "secret\n");
    WriteFileOrDie(base_ + "/credentials.env", "KEY=1\n");
    WriteFileOrDie(base_ + "/vault/key", "k\n");
    auto paths = std::make_shared<PathResolver>();
    paths->RegisterReadRoot(kToken, base_ + "/ext");
    Workspace ws;
    ws.work_dir = w_;
    ws.forbid_read_roots = {w_ + "/forbidden"};
    ws.secret_paths = {base_ + "/credentials.env", base_ + "/vault"};
    ws.paths = paths;
    auto tools = ws.Tools({"read_file"});
    // A fatal failure here keeps the test bodies from running with a null tool_.
    ASSERT_EQ(tools.size(), 1u);
    tool_ = tools[0];
  }

  ExecuteResult Read(const std::string& args) { return tool_->Execute(Context::Background(), args); }
  // The shown name comes from the outer "read" wrapper and the path from the inner "open" error.
  // For an external file both are the token spelling.
  std::string MissingText(const std::string& shown, const std::string& path) {
    return "read " + shown + ": open " + path + ": no such file or directory";
  }

  fileutil::testing::TempDir tmp_;
  std::string base_, w_;
  ToolPtr tool_;
};

TEST_F(ReadFileTest, PagesAndFormats) {
  std::string long_tail = Lines(2001);
  struct Case {
    std::string name, content, args, want;
  } cases[] = {
      {"three lines", "a\nb\nc\n", Args("f"), "1→a\n2→b\n3→c\n"},
      {"window with trailer", Lines(12), Args("f", 8, 2),
       " 9→l9\n10→l10\n\n[more lines below; pass offset=10 to continue]\n"},
      {"window at the end", Lines(10), Args("f", 8, 2), " 9→l9\n10→l10\n"},
      {"offset at the end", Lines(10), Args("f", 10), "(offset 10 is past EOF — file has 10 lines)"},
      {"offset beyond the end", Lines(3), Args("f", 99, 5), "(offset 99 is past EOF — file has 3 lines)"},
      {"empty file", "", Args("f", 5), "(empty file)"},
      {"negative offset", "a\nb\n", Args("f", -4, 1),
       "1→a\n\n[more lines below; pass offset=1 to continue]\n"},
      {"limit 0 means 2000", long_tail, Args("f", 0, 0), ""},
      {"CRLF and a last line without newline", "a\r\nb\r\n\r\nc", Args("f"), "1→a\n2→b\n3→\n4→c\n"},
      {"lone CR stays", "a\rb\n", Args("f"), "1→a\rb\n"},
      {"relative paths against the workspace", "x\n", Args("./f"), "1→x\n"},
      {"absolute path", "x\n", Args("ABS"), "1→x\n"},
  };
  for (auto& c : cases) {
    WriteFileOrDie(w_ + "/f", c.content);
    // "ABS" is a placeholder swapped for the absolute path of the file just written.
    if (c.args == Args("ABS")) c.args = Args(w_ + "/f");
    auto got = Read(c.args);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    if (c.name == "limit 0 means 2000") {
      EXPECT_TRUE(got.text.starts_with("   1→l1\n")) << c.name;
      EXPECT_TRUE(got.text.ends_with("2000→l2000\n\n[more lines below; pass offset=2000 to continue]\n"))
          << c.name;
      continue;
    }
    EXPECT_EQ(got.text, c.want) << c.name;
  }
}

// Pairs each byte with a zero byte, which is correct UTF-16 for ASCII input only, and adds no byte
// order mark; cases that want one prepend it.
std::string Utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char ch : ascii) {
    if (big_endian) out.push_back('\0');
    out.push_back(ch);
    if (!big_endian) out.push_back('\0');
  }
  return out;
}

TEST_F(ReadFileTest, Encodings) {
  // About 499,000 bytes, so the bad byte added below lies past the 256 KiB sample. The encoding is
  // chosen from clean ASCII and the late byte must come through unchanged.
  std::string utf8_then_invalid = Lines(30000, "ascii line ");  // more than 256 KiB
  ASSERT_GT(utf8_then_invalid.size(), 256u << 10);
  utf8_then_invalid += "bad \xFF byte\n";
  // The NUL case puts its zero byte after 9001 others, beyond the 8 KiB head that alone decides
  // whether a file is binary, so the file still reads as text. Literals holding NULs need the s
  // suffix, or they would be cut at the first one.
  struct Case {
    std::string name, content, args, want;
  } cases[] = {
      {"UTF-8", "h\xC3\xA9\n", Args("f"), "1→h\xC3\xA9\n"},
      {"UTF-8 with mark", "\xEF\xBB\xBFhi\nyo", Args("f"), "1→hi\n2→yo\n"},
      {"UTF-16LE with mark", "\xFF\xFE"s + Utf16("hi\r\nyo\n", false), Args("f"), "1→hi\n2→yo\n"},
      {"UTF-16BE with mark", "\xFE\xFF"s + Utf16("hi\nyo\n", true), Args("f"), "1→hi\n2→yo\n"},
      {"UTF-16LE without mark", Utf16("plain ascii text\nsecond\n", false), Args("f"),
       "1→plain ascii text\n2→second\n"},
      {"UTF-16BE without mark", Utf16("plain ascii text\nsecond\n", true), Args("f", 1), "2→second\n"},
      {"GB18030", "\xD6\xD0\xCE\xC4\n\xC4\xE3\xBA\xC3\n", Args("f"), "1→中文\n2→你好\n"},
      {"invalid byte after the sample", utf8_then_invalid, Args("f", 30000), "30001→bad \xFF byte\n"},
      {"undecodable shown unchanged", "caf\xE9\n", Args("f"), "1→caf\xE9\n"},
      {"NUL after the head", std::string(9000, 'a') + "\n" + "x\0y\n"s, Args("f", 1), "2→x\0y\n"s},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(w_ + "/f", c.content);
    auto got = Read(c.args);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.text, c.want) << c.name;
  }

  // The literal is split after \x7F because the following E is a hex digit and would otherwise be
  // taken into the escape.
  WriteFileOrDie(w_ + "/bin",
                 "\x7F"
                 "ELF\x02\x01\x01\0\0\0"s);
  EXPECT_EQ(Read(Args("bin")).err.Text(),
            "binary file " + w_ + "/bin (NUL byte detected); use `bash hexdump` or another tool");
}

TEST_F(ReadFileTest, ForbiddenFilesAnswerAsMissingOnes) {
  fs::create_symlink(w_ + "/forbidden/secret.txt", w_ + "/innocent.txt");
  fs::create_symlink(base_ + "/vault", w_ + "/vault_link");
  WriteFileOrDie(base_ + "/public.txt", "public\n");
  fs::create_symlink(base_ + "/public.txt",
                     w_ + "/forbidden/points_out");  // what the root holds stays hidden
  // hop leads through a link inside the forbidden root to a public file outside it. The final
  // target is harmless, yet the answer must be "missing", so checking only the fully resolved path
  // would not pass.
  fs::create_symlink(w_ + "/forbidden/points_out", w_ + "/hop");
  struct Case {
    std::string name, path;
  } cases[] = {
      {"missing", w_ + "/none.txt"},
      {"forbidden file", w_ + "/forbidden/secret.txt"},
      {"forbidden directory", w_ + "/forbidden/inner"},
      {"forbidden root", w_ + "/forbidden"},
      {"through a link from outside", w_ + "/innocent.txt"},
      {"credentials file", base_ + "/credentials.env"},
      {"vault through a link", w_ + "/vault_link/key"},
      {"dot-dot into the root", w_ + "/dir/../forbidden/secret.txt"},
      {"link in the root leading out", w_ + "/forbidden/points_out"},
      {"chain through a link in the root", w_ + "/hop"},
  };
  // The first case is a file that really is missing; the others must give the same wording, with
  // the path as the caller spelled it, including the "dir/.." form. Directories must answer so
  // too, not with the hint to use ls, so the forbidden check has to come before the directory
  // check.
  for (const auto& c : cases) {
    auto got = Read(Args(c.path));
    EXPECT_EQ(got.err.Text(), MissingText(c.path, c.path)) << c.name;
    EXPECT_EQ(got.text, "") << c.name;
  }
}

TEST_F(ReadFileTest, ArgumentsDirectoriesAndExternalFolders) {
  WriteFileOrDie(base_ + "/ext/a.txt", "external\n");
  WriteFileOrDie(base_ + "/ext/bin", "a\0b"s);
  // The pipe has no writer, so a plain blocking open for reading would hang the test; the tool
  // must refuse it from its file type beforehand.
  ASSERT_EQ(::mkfifo((w_ + "/fifo").c_str(), 0600), 0);
  const std::string t(kToken);
  struct Case {
    std::string name, args, want_text, want_err;
  } cases[] = {
      {"not JSON", "{", "", "invalid args: json: "},
      {"path of the wrong type", R"({"path":5})", "",
       "invalid args: json: cannot unmarshal number into field \"path\" of type string"},
      {"offset of the wrong type", R"({"path":"x","offset":"1"})", "",
       "invalid args: json: cannot unmarshal string into field \"offset\" of type"},
      {"no path", R"({"offset":1,"other":true})", "", "path is required"},
      {"directory", Args("dir"), "",
       w_ +
           "/dir is a directory, not a file — use the ls tool to list it, or read a specific file inside it"},
      {"named pipe is refused without hanging", Args("fifo"), "", w_ + "/fifo is not a regular file"},
      {"external file", Args(t + "/a.txt"), "1→external\n", ""},
      {"external missing file hides the root", Args(t + "/none"), "", MissingText(t + "/none", t + "/none")},
      {"external binary", Args(t + "/bin"), "",
       "binary file " + t + "/bin (NUL byte detected); not shown by read_file"},
      {"external directory", Args(t), "",
       t + " is a directory, not a file — use the ls tool to list it, or read a specific file inside it"},
  };
  for (const auto& c : cases) {
    auto got = Read(c.args);
    EXPECT_EQ(got.text, c.want_text) << c.name;
    if (c.want_err.empty()) {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Text();
    } else {
      // Errors are compared by prefix, since the JSON parser's own wording and the full integer
      // type name are left out of the table.
      EXPECT_TRUE(got.err.Text().starts_with(c.want_err)) << c.name << ": " << got.err.Text();
    }
  }
}

TEST_F(ReadFileTest, OverLongLines) {
  const std::string huge(1 << 20, 'x');
  // A line of 1 << 20 bytes fails and one byte less passes. Skipped lines go through the same
  // scanner, so one before the offset fails as well. The scanner also reads one line past the
  // window to learn whether more follow: with limit 1, a huge second line fails, but a huge third
  // line is never reached because the second already settled it.
  struct Case {
    std::string name, content, args;
    bool fails;
  } cases[] = {
      {"before the window", huge + "\n" + Lines(3), Args("f", 2, 1), true},
      {"inside the window", "a\n" + huge + "\nb\n", Args("f", 0, 2), true},
      {"first line after the window", "a\n" + huge + "\n", Args("f", 0, 1), true},
      {"last line without newline", "a\n" + huge, Args("f"), true},
      {"further down is never read", "a\nb\n" + huge + "\n", Args("f", 0, 1), false},
      {"just under the limit", std::string((1 << 20) - 1, 'y') + "\n", Args("f"), false},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(w_ + "/f", c.content);
    auto got = Read(c.args);
    if (c.fails) {
      EXPECT_TRUE(got.err.Text().starts_with("scan: ")) << c.name << ": " << got.err.Text();
    } else {
      EXPECT_FALSE(got.err) << c.name << ": " << got.err.Text();
    }
  }
}

TEST(ReadFileContract, NameSchemaAndHints) {
  // An empty work directory and a null resolver suffice, since nothing is executed.
  auto t = NewReadFile("", nullptr, {});
  EXPECT_EQ(t->Name(), "read_file");
  EXPECT_TRUE(t->ReadOnly());
  const std::string schema =
      R"j({"type":"object","properties":{"path":{"type":"string","description":"File path"},)j"
      R"j("offset":{"type":"integer","minimum":0,"description":"0-based line offset to start reading from (default 0)"},)j"
      R"j("limit":{"type":"integer","minimum":1,"description":"Maximum lines to return (default 2000)"}},"required":["path"]})j";
  // Compared as text, so key order counts too: path, offset and limit must stay in the order they
  // were inserted. Canonicalizing must leave the length at 307 bytes.
  EXPECT_EQ(t->Schema(), schema);
  EXPECT_EQ(t->Schema().size(), 307u);
  EXPECT_EQ(provider::CanonicalizeSchema(t->Schema()).size(), 307u);
  const auto* hinter = As<SnipHinter>(*t);
  ASSERT_NE(hinter, nullptr);
  EXPECT_EQ(hinter->SnipHint(), (tool::SnipHint{120, 12, 12000, 2000}));
  EXPECT_EQ(As<Previewer>(*t), nullptr);
}

}  // namespace
}  // namespace kestrune::tool::builtin
