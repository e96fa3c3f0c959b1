// A real workspace for the file feature tests: a folder "ws" with an outside folder
// "out" beside it, WorkspaceFiles acting on ws through a real controller, a clock the
// test moves and a recording window.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "desktop/settings/workspace_files.h"
#include "fileutil/test_util.h"
#include "platform/shell/recording.h"

namespace kestrune::desktop::testing {

// A 1x1 PNG that image libraries load.
inline std::string TinyPNG() {
  return *Base64StdDecode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
}
// Enough of a JPEG for any sniffer.
inline std::string TinyJPEG() {
  return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'x');
}

// A listing's names, a folder's with a "/" after it.
inline std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    std::filesystem::create_directories(ws_);
    std::filesystem::create_directories(out_);
    // Where the temporary folder is reached through a link, tests compare real places.
    ws_ = std::filesystem::canonical(ws_);
    out_ = std::filesystem::canonical(out_);
    control::ControllerOptions opts;
    opts.WorkspaceRoot = ws_;
    auto built = control::New(std::move(opts));
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
    if (built) ctrl_ = *built;
    files_.SetScope(std::make_shared<SessionWorkspaceScope>([this] { return active_ ? ctrl_ : nullptr; }));
  }

  static void Write(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fileutil::testing::WriteFileOrDie(path, data);
  }
  static void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
  }
  // The save dialog's next answer; nullopt plays a cancel.
  void AnswerSaveDialog(std::optional<std::string> path) {
    shell::RecordingWindow::Answers answers;
    answers.save_path = std::move(path);
    window_.SetAnswers(answers);
  }
  std::string W(const std::string& rel) const { return ws_ + "/" + rel; }
  std::string O(const std::string& rel) const { return out_ + "/" + rel; }

  fileutil::testing::TempDir top_;
  std::string ws_ = top_.Join("ws");
  std::string out_ = top_.Join("out");
  std::shared_ptr<control::Controller> ctrl_;
  bool active_ = true;
  FakeClock clock_;
  shell::RecordingWindow window_;
  bool window_ready_ = true;
  WorkspaceFiles files_{{.window = [this]() -> shell::Window* { return window_ready_ ? &window_ : nullptr; },
                         .clock = &clock_}};
};

}  // namespace kestrune::desktop::testing
