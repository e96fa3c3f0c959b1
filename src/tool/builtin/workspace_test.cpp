/*
 * Checks the binding of tools against a real temporary directory, comparing resolved paths and the
 * text or error that read_file returns. One test covers selection, order and write roots. The
 * other covers the secret paths in each place they must reach: the read roots, a bound reader, the
 * sandbox settings and the readers made without a work directory.
 */
#include "tool/builtin/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fileutil/test_util.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/register.h"
#include "tool/builtin_table.h"

namespace kestrune::tool::builtin {
namespace {

namespace fs = std::filesystem;
using fileutil::testing::WriteFileOrDie;

std::vector<std::string> NamesOf(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  return names;
}

// The path is pasted into the JSON text without escaping, so it must hold no quote or backslash.
ExecuteResult ReadWith(const ToolPtr& t, const std::string& path) {
  return t->Execute(Context::Background(), R"({"path":")" + path + R"("})");
}

// Each test gets a fresh directory with one readable file under w and two files beside it that the
// tests forbid.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base is resolved first because the expectations compare with resolved paths; a temporary
    // directory reached through a link would otherwise not match.
    base_ = *realPath(tmp_.path());
    fs::create_directories(base_ + "/w");
    WriteFileOrDie(base_ + "/w/f.txt", "inside\n");
    WriteFileOrDie(base_ + "/credentials.env", "KEY=1\n");
    WriteFileOrDie(base_ + "/blocked.txt", "no\n");
  }
  fileutil::testing::TempDir tmp_;
  std::string base_;
};

TEST_F(WorkspaceTest, ToolsBindsTheBuiltinsByName) {
  Workspace ws;
  ws.work_dir = base_ + "/w";
  RegisterBuiltins();
  RegisterBuiltins();  // a second call changes nothing

  auto all = ws.Tools({});
  EXPECT_EQ(NamesOf(all), NamesOf(Builtins()));
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const ToolPtr& a, const ToolPtr& b) { return a->Name() < b->Name(); }));
  // The unknown name is dropped without an error, and alone it gives an empty list rather than the
  // full one that an empty set gives.
  EXPECT_EQ(NamesOf(ws.Tools({"read_file", "no_such_tool"})), (std::vector<std::string>{"read_file"}));
  EXPECT_TRUE(ws.Tools({"no_such_tool"}).empty());

  EXPECT_EQ(ws.RealWriteRoots(), (std::vector<std::string>{base_ + "/w"}));
  // The first root does not exist and still loses its ".." step. The second is a link made only on
  // the next line, which works because roots are resolved when RealWriteRoots is called, not when
  // the field is set.
  ws.write_roots = {base_ + "/w/../other", base_ + "/wl"};
  fs::create_directory_symlink(base_ + "/w", base_ + "/wl");
  EXPECT_EQ(ws.RealWriteRoots(), (std::vector<std::string>{base_ + "/other", base_ + "/w"}));

  // The bound value reads relative to the workspace; the registered one is unbound.
  auto bound = ws.Tools({"read_file"})[0];
  // Binding must build a new object; the same pointer would mean that the shared registered tool
  // was returned.
  EXPECT_NE(bound, LookupBuiltin("read_file"));
  EXPECT_EQ(ReadWith(bound, "f.txt").text, "1→inside\n");
  EXPECT_EQ(ReadWith(LookupBuiltin("read_file"), base_ + "/w/f.txt").text, "1→inside\n");
}

TEST_F(WorkspaceTest, SecretStoresAreAlwaysForbidden) {
  Workspace ws;
  ws.work_dir = base_ + "/w";
  ws.secret_paths = {base_ + "/credentials.env", base_ + "/vault_not_created_yet"};
  // A secret path that does not exist yet must stay in the list, so that it is already covered
  // when it is created.
  EXPECT_EQ(ws.ForbiddenReadRoots(),
            (std::vector<std::string>{base_ + "/credentials.env", base_ + "/vault_not_created_yet"}));
  auto bound = ws.Tools({"read_file"})[0];
  // SetUp did create this file, yet the reader reports it as missing, so the answer does not
  // reveal that it exists.
  EXPECT_EQ(
      ReadWith(bound, base_ + "/credentials.env").err.Text(),
      "read " + base_ + "/credentials.env: open " + base_ + "/credentials.env: no such file or directory");

  ws.sandbox.mode = "enforce";
  ws.sandbox.forbid_read_roots = {"/etc/private", base_ + "/credentials.env"};
  // credentials.env is in both lists and must appear once, in its configured position, with the
  // remaining secret added last.
  EXPECT_EQ(ws.SandboxForTools().forbid_read_roots,
            (std::vector<std::string>{"/etc/private", base_ + "/credentials.env",
                                      base_ + "/vault_not_created_yet"}));
  EXPECT_TRUE(ws.SandboxForTools().Enforce());

  // Without a work directory: the confined readers, with the same rule.
  auto readers = ConfineReaders({base_ + "/blocked.txt"}, {base_ + "/credentials.env"});
  // An assertion rather than an expectation, because the next lines take three elements and would
  // run past the end of a shorter list.
  ASSERT_GE(readers.size(), 3u);
  const std::vector<std::string> reader_names = NamesOf(readers);
  EXPECT_EQ((std::vector<std::string>(reader_names.begin(), reader_names.begin() + 3)),
            (std::vector<std::string>{"read_file", "ls", "glob"}));
  EXPECT_TRUE(ReadWith(readers[0], base_ + "/blocked.txt").err);
  EXPECT_TRUE(ReadWith(readers[0], base_ + "/credentials.env").err);
  EXPECT_EQ(ReadWith(readers[0], base_ + "/w/f.txt").text, "1→inside\n");
}

}  // namespace
}  // namespace kestrune::tool::builtin
