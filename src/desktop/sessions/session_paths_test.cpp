// Session path validation over real directories and links: what a path from the page
// may name inside a session directory and inside its trash.
#include "desktop/sessions/session_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/filepath.h"
#include "config/roots.h"
#include "desktop/core/state_test_util.h"
#include "i18n/messages.h"
#include "i18n/shown.h"
#include "i18n/testing.h"

namespace kestrune::desktop {
namespace {

class SessionPathsTest : public testing::PrivateRootsTest {
 protected:
  SessionPathsTest() {
    namespace fs = std::filesystem;
    fs::create_directories(sdir_ + "/sub");
    fs::create_directories(sdir_ + "/x.jsonl");
    fs::create_directories(outside_);
    Write(outside_ + "/s.jsonl", "");
    Write(sdir_ + "/ok.jsonl", "");
    fs::create_directory_symlink(outside_, sdir_ + "/inner");
    fs::create_directory_symlink(outside_, sdir_ + "/L");
    fs::create_symlink(outside_ + "/s.jsonl", sdir_ + "/link.jsonl");
    fs::create_symlink(outside_ + "/not-yet", sdir_ + "/dangle");
    fs::create_directory_symlink(sdir_ + "/sub", sdir_ + "/alias");
    fs::create_directory_symlink(sdir_, dir_.Join("via-link"));
    fs::create_directories(sdir_ + "/.trash");
    fs::create_directory_symlink(outside_, sdir_ + "/.trash/K.jsonl");
  }

  std::string sdir_ = dir_.Join("sessions");
  std::string outside_ = dir_.Join("outside");
};

TEST_F(SessionPathsTest, OnlySessionFilesInsideTheDirectoryValidate) {
  struct Case {
    std::string path;
    std::string want;  // the absolute path, or the error text
    bool ok;
  } cases[] = {
      {"   ", "empty session path", false},
      {"a.jsonl", sdir_ + "/a.jsonl", true},
      {" a.jsonl ", sdir_ + "/a.jsonl", true},
      {sdir_ + "/ok.jsonl", sdir_ + "/ok.jsonl", true},
      {"sub/deep.jsonl", sdir_ + "/sub/deep.jsonl", true},
      {"sub/../ok.jsonl", sdir_ + "/ok.jsonl", true},
      {"alias/x.jsonl", sdir_ + "/alias/x.jsonl", true},
      {"../x.jsonl", "session path outside session dir: ../x.jsonl", false},
      {"/elsewhere/x.jsonl", "session path outside session dir: /elsewhere/x.jsonl", false},
      {sdir_ + "/../sessions2/x.jsonl", "session path outside session dir: " + sdir_ + "/../sessions2/x.jsonl", false},
      {"inner/s.jsonl", "session path escapes session dir: inner/s.jsonl", false},
      {"link.jsonl", "session path escapes session dir: link.jsonl", false},
      {"L/new.jsonl", "session path escapes session dir: L/new.jsonl", false},
      {"L/deeper/new.jsonl", "session path escapes session dir: L/deeper/new.jsonl", false},
      {"dangle/x.jsonl", "session path escapes session dir: dangle/x.jsonl", false},
      {"notes.json", "not a session file: notes.json", false},
      {"x.jsonl", "not a session file: x.jsonl", false},
      {"x.jsonl.bak", "not a session file: x.jsonl.bak", false},
      {".jsonl/..", "not a session file: .jsonl/..", false},
      {std::string("a\0b.jsonl", 9), "lstat " + sdir_ + std::string("/a\0b.jsonl", 10) + ": invalid argument", false},
  };
  for (const Case& c : cases) {
    auto v = ValidateSessionPath(sdir_, c.path);
    if (c.ok) {
      ASSERT_TRUE(v.has_value()) << c.path << ": " << v.error().Text();
      EXPECT_EQ(v->path, c.want) << c.path;
      EXPECT_EQ(v->base, filepath::Base(c.want)) << c.path;
    } else {
      ASSERT_FALSE(v.has_value()) << c.path << " validated as " << v->path;
      EXPECT_EQ(v.error().Text(), c.want) << c.path;
    }
  }
  // A session directory named through a link keeps its files.
  auto via = ValidateSessionPath(dir_.Join("via-link"), "ok.jsonl");
  ASSERT_TRUE(via.has_value()) << via.error().Text();
  EXPECT_EQ(via->path, dir_.Join("via-link") + "/ok.jsonl");
  // A directory that does not exist yet accepts its first session.
  EXPECT_TRUE(ValidateSessionPath(dir_.Join("fresh/sessions"), "new.jsonl").has_value());
}

// A folder where a saved session's file was is found only where the file would have
// validated: inside the directory, by its name and once links are followed.
TEST_F(SessionPathsTest, AFolderInASessionFilesPlaceIsFoundOnlyInside) {
  namespace fs = std::filesystem;
  fs::create_directories(outside_ + "/f.jsonl");
  fs::create_directories(sdir_ + "/sub/g.jsonl");
  fs::create_directory_symlink(outside_ + "/f.jsonl", sdir_ + "/out.jsonl");
  struct Case {
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"x.jsonl", sdir_ + "/x.jsonl"},
      {" x.jsonl ", sdir_ + "/x.jsonl"},
      {sdir_ + "/x.jsonl", sdir_ + "/x.jsonl"},
      {"sub/g.jsonl", sdir_ + "/sub/g.jsonl"},
      {"ok.jsonl", std::nullopt},         // a file
      {"a.jsonl", std::nullopt},          // nothing there
      {"sub", std::nullopt},              // no session's name
      {"out.jsonl", std::nullopt},        // a link to a folder outside
      {".trash/K.jsonl", std::nullopt},   // the same in the trash
      {outside_ + "/f.jsonl", std::nullopt},
      {"../outside/f.jsonl", std::nullopt},
      {"L/f.jsonl", std::nullopt},        // through a link that leads out
      {"   ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionFolderInPlace(sdir_, c.path), c.want) << c.path;
}

TEST_F(SessionPathsTest, TrashedSessionsLieInAnEntryOfTheirOwnName) {
  std::string trash = sdir_ + "/.trash";
  struct Case {
    std::string path;
    std::string want;  // the absolute path, or the error text
    bool ok;
  } cases[] = {
      {"A.jsonl/A.jsonl", trash + "/A.jsonl/A.jsonl", true},
      {trash + "/A.jsonl/A.jsonl", trash + "/A.jsonl/A.jsonl", true},
      {"A.jsonl/B.jsonl", "invalid trash session path: A.jsonl/B.jsonl", false},
      {"A.jsonl", "invalid trash session path: A.jsonl", false},
      {"A.jsonl/sub/A.jsonl", "invalid trash session path: A.jsonl/sub/A.jsonl", false},
      {"../ok.jsonl", "session path outside trash dir: ../ok.jsonl", false},
      {sdir_ + "/ok.jsonl", "session path outside trash dir: " + sdir_ + "/ok.jsonl", false},
      {"K.jsonl/K.jsonl", "session path escapes trash dir: K.jsonl/K.jsonl", false},
      {"A.json/A.json", "not a session file: A.json/A.json", false},
      {"", "empty session path", false},
  };
  for (const Case& c : cases) {
    auto v = ValidateTrashedSessionPath(sdir_, c.path);
    if (c.ok) {
      ASSERT_TRUE(v.has_value()) << c.path << ": " << v.error().Text();
      EXPECT_EQ(v->path, c.want) << c.path;
      EXPECT_EQ(v->base, "A.jsonl") << c.path;
      EXPECT_EQ(v->entry_dir, trash + "/A.jsonl") << c.path;
    } else {
      ASSERT_FALSE(v.has_value()) << c.path << " validated as " << v->path;
      EXPECT_EQ(v.error().Text(), c.want) << c.path;
    }
  }
}

// The trash's refusals, and a blank path to either check, keep their English for the
// log and the callers that match it, and are said in the reader's language, with no
// English word but the path as given.
TEST_F(SessionPathsTest, TheTrashsRefusalsAreSaidInTheReadersLanguage) {
  struct Case {
    std::string path;
    std::string en, zh, tw;  // the frames before the path
  } cases[] = {
      {"A.jsonl/B.jsonl", "invalid trash session path: ", "回收站中的会话文件路径无效：",
       "垃圾桶中的工作階段檔案路徑無效："},
      {"../ok.jsonl", "session path outside trash dir: ", "会话文件不在回收站中：", "工作階段檔案不在垃圾桶中："},
      {"K.jsonl/K.jsonl", "session path escapes trash dir: ", "会话文件经由链接指向回收站之外：",
       "工作階段檔案經由連結指向垃圾桶之外："},
      {"A.json/A.json", "not a session file: ", "这不是会话文件：", "這不是工作階段檔案："},
  };
  for (const auto* language : {&i18n::SimplifiedChinese(), &i18n::TraditionalChinese()}) {
    i18n::testing::ScopedInterface in(*language);
    const bool simplified = language == &i18n::SimplifiedChinese();
    for (const Case& c : cases) {
      auto v = ValidateTrashedSessionPath(sdir_, c.path);
      ASSERT_FALSE(v.has_value()) << c.path;
      EXPECT_EQ(v.error().Text(), c.en + c.path);
      EXPECT_EQ(i18n::SayAgain(v.error()), (simplified ? c.zh : c.tw) + c.path);
    }
    for (auto err : {ValidateTrashedSessionPath(sdir_, " ").error(), ValidateSessionPath(sdir_, "").error()}) {
      EXPECT_EQ(err.Text(), "empty session path");
      EXPECT_EQ(i18n::SayAgain(err), simplified ? "没有指定会话文件" : "沒有指定工作階段檔案");
    }
  }
}

TEST_F(SessionPathsTest, SessionDirectoriesOfWorkspaces) {
  auto cwd = filepath::Abs(".");
  ASSERT_TRUE(cwd.has_value());
  EXPECT_EQ(DesktopSessionDir("  "), config::ProjectSessionDir(*cwd));
  EXPECT_EQ(DesktopSessionDir(" /p/a "), config::ProjectSessionDir("/p/a"));
  EXPECT_EQ(ControllerSessionDir(nullptr), DesktopSessionDir(""));
}

}  // namespace
}  // namespace kestrune::desktop
