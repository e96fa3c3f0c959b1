// The clipboard image against a real X server (Xvfb) whose clipboard xclip fills.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/test_wait.h"
#include "control/attachments.h"
#include "control/image_test_util.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::control {
namespace {

using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

bool Installed(std::string_view program) {
  return proc::LookPath(program, Getenv("PATH").value_or("")).has_value();
}

// An Xvfb of its own on a display it picks; gone with the fixture.
class XServer {
 public:
  // The display name, or empty when the server did not come up within a minute.
  std::string Start() {
    int fds[2];
    if (::pipe(fds) != 0) return "";
    server_ = std::make_unique<proc::Command>(
        Context::Background(), "Xvfb",
        std::vector<std::string>{"-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24", "-noreset"});
    server_->extra_files = {fds[1]};
    Error err = server_->Start();
    ::close(fds[1]);
    std::string number;
    struct pollfd p {
      fds[0], POLLIN, 0
    };
    while (!err && ::poll(&p, 1, kTestEventWaitMs) == 1) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    return number.empty() ? "" : ":" + number;
  }
  ~XServer() {
    if (server_ && server_->Started()) {
      (void)server_->Signal(SIGTERM);
      (void)server_->Wait();
    }
  }

 private:
  std::unique_ptr<proc::Command> server_;
};

// Owns the clipboard with the file's bytes as type; xclip stays behind serving it
// until the server goes. xclip returns before the process it leaves behind has
// taken the clipboard from the one before, so this waits until the clipboard
// offers type.
void Copy(const std::string& file, std::string_view type) {
  proc::Command cmd(Context::Background(), "xclip",
                    {"-selection", "clipboard", "-t", std::string(type), "-i", file});
  ASSERT_FALSE(cmd.Run()) << "xclip -i";
  auto give_up = std::chrono::steady_clock::now() + kTestEventWait;
  for (;;) {
    proc::Command targets(Context::Background(), "xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
    auto listed = targets.Output();
    if (!listed.err && listed.output.find(type) != std::string::npos) return;
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the clipboard never offered " << type;
    std::this_thread::yield();
  }
}

TEST(ClipboardImage, RealXClipboard) {
  if (!Installed("Xvfb") || !Installed("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
  XServer x;
  std::string display = x.Start();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  ScopedEnv env({{"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
  TempDir root, src;
  std::string dir = root.Join(std::string(kAttachmentDir));
  struct Case {
    std::string bytes, type, ext;
  } cases[] = {{testing::PNG(8, 8), "image/png", ".png"}, {testing::JPEG(8, 8), "image/jpeg", ".jpg"}};
  for (const auto& c : cases) {
    WriteFileOrDie(src.Join("clip"), c.bytes);
    Copy(src.Join("clip"), c.type);
    auto saved = SaveClipboardImageInRoot(Context::Background(), root.path());
    ASSERT_TRUE(saved) << c.type << ": " << saved.error().Text();
    EXPECT_TRUE(saved->ends_with(c.ext)) << *saved;
    EXPECT_EQ(ReadFileOrDie(root.Join(*saved)), c.bytes);
  }
  WriteFileOrDie(src.Join("clip"), "just some text");
  Copy(src.Join("clip"), "UTF8_STRING");
  auto text = SaveClipboardImageInRoot(Context::Background(), root.path());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "clipboard does not contain a supported image");
  // Only the two images: every ".bin" the reads went through is gone.
  EXPECT_EQ(ListNames(dir).size(), 2u);
  for (const auto& name : ListNames(dir)) EXPECT_FALSE(name.ends_with(".bin")) << name;
}

}  // namespace
}  // namespace kestrune::control
