/*
 * Tests which @-references become image input, mostly through Composer().InputImages, and why the
 * others do not, through the detail functions whose errors carry the reason. VisionWorkspace
 * writes a user config with one model that sees and one that does not, and puts shot.png in the
 * root; VisionController then builds a controller on that root. Payload decodes a resulting URL so
 * that its bytes can be compared with the file's. The swap test installs a process-wide seam and
 * the rootless test changes the current directory, so both undo this through destructors.
 */
#include "control/vision_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/hash.h"
#include "config/load_test_util.h"
#include "control/attachments.h"
#include "control/compose_session.h"
#include "control/controller.h"
#include "control/controller_options.h"
#include "control/image_test_util.h"
#include "event/event.h"
#include "fileutil/os_error.h"
#include "provider/provider.h"

namespace kestrune::control {
namespace {

using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// The first entry sets vision and the second leaves it out; tests pick between them by passing the
// provider name as ModelRef.
constexpr std::string_view kProviders = R"(
[[providers]]
name = "seeing"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "eye-1"
vision = true
[[providers]]
name = "plain"
kind = "openai"
base_url = "http://127.0.0.1:9/v1"
model = "text-1"
)";

// A failed build is recorded as a test failure with its error text, and the result is then null.
std::shared_ptr<Controller> VisionController(std::string root, std::string model) {
  ControllerOptions opts;
  opts.WorkspaceRoot = std::move(root);
  opts.ModelRef = std::move(model);
  auto built = New(std::move(opts));
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().Text());
  return built ? *built : nullptr;
}

// The bytes a data URL carries, checked to read back as the provider reads it.
std::string Payload(const std::string& url) {
  auto parsed = provider::ParseImageDataURL(url);
  // The URL is cut to 40 characters in the message, as the rest would be a whole encoded image.
  EXPECT_TRUE(parsed.has_value()) << url.substr(0, 40);
  if (!parsed) return "";
  auto bytes = Base64StdDecode(parsed->payload);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : "";
}

// png is a member with an initializer, so it is ready when the constructor body writes it to
// shot.png.
struct VisionWorkspace {
  config::testing::LoadHome home;
  std::string png = testing::PNG(4, 4);
  VisionWorkspace() {
    home.WriteUser(std::string(kProviders));
    WriteFileOrDie(home.InRoot("shot.png"), png);
  }
};

TEST(VisionInput, OnlyForModelsThatSee) {
  VisionWorkspace w;
  auto saved = SaveImageBytesInRoot(w.home.Root(), "", w.png);
  ASSERT_TRUE(saved);
  std::string text = "look at @shot.png and @" + *saved;
  EXPECT_TRUE(VisionController(w.home.Root(), "plain")->Composer().InputImages(text).empty());
  auto images = VisionController(w.home.Root(), "seeing")->Composer().InputImages(text);
  // Images come back in the order the text names them: shot.png first, the saved attachment
  // second.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(Payload(images[0]), w.png);
  // A 4 by 4 PNG is sent with its bytes unchanged, which is why the whole URL can be spelled out
  // here.
  EXPECT_EQ(images[0], "data:image/png;base64," + Base64StdEncode(w.png));
  EXPECT_EQ(Payload(images[1]), w.png);
}

// Only supported images that are what they were when looked at become input.
TEST(VisionInput, WhatGivesNoImage) {
  VisionWorkspace w;
  std::string root = w.home.Root();
  TempDir outside;
  WriteFileOrDie(outside.Join("out.png"), w.png);
  WriteFileOrDie(w.home.InRoot("pic.bmp"), "BM\x36\0\0\0\0\0\0\0\x36\0\0\0" + std::string(64, '\0'));
  // The explicit length of 4 keeps the NUL byte that ends this header; without it the string would
  // stop after three characters.
  WriteFileOrDie(w.home.InRoot("pic.tiff"), std::string("II*\0", 4) + std::string(64, '\0'));
  WriteFileOrDie(w.home.InRoot("notes.png"), "plain text in disguise");
  // One link leads to a good image inside the root and the next to one outside it; both must be
  // refused, wherever they point.
  ASSERT_EQ(::symlink(w.home.InRoot("shot.png").c_str(), w.home.InRoot("link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Join("out.png").c_str(), w.home.InRoot("away.png").c_str()), 0);
  ASSERT_EQ(::mkdir(w.home.InRoot("dir").c_str(), 0755), 0);
  auto ctl = VisionController(root, "seeing");
  for (std::string_view token : {"@pic.bmp", "@pic.tiff", "@notes.png", "@link.png", "@away.png", "@dir",
                                 "@missing.png", "@../escape.png"}) {
    EXPECT_TRUE(ctl->Composer().InputImages(token).empty()) << token;
  }
  // InputImages drops a reference silently, so the reasons are checked by calling the function
  // below it directly.
  EXPECT_EQ(detail::visionFileImageDataURL("link.png", root).error().Text(),
            "image path must not be a symlink");
  EXPECT_EQ(detail::visionFileImageDataURL("pic.bmp", root).error().Text(),
            "pic.bmp is not a supported image");
  // A directory is reported with the size message, not with one of its own.
  EXPECT_EQ(detail::visionFileImageDataURL("dir", root).error().Text(),
            "image must be between 1 byte and 10 MB");
  // A path that climbs out of the root looks the same as a missing file.
  EXPECT_TRUE(detail::visionFileImageDataURL("../escape.png", root).error().Is(fileutil::kErrNotExist));
  EXPECT_EQ(detail::visionFileImageDataURL("shot.png", "").error().Text(),
            "workspace root is required for file image references");
  // A resource whose name ends in .png is still no image, because the choice is made on the
  // reference's kind.
  Ref resource{RefKind::kMCPResource,  "docs", "file:///shot.png", "shot.png", "", "",
               "docs:file:///shot.png"};
  EXPECT_EQ(detail::visionRefImageDataURL(root, resource).error().Text(), "reference is not an image");

  // The seams outlive this test, so the guard resets them even when a failed ASSERT returns early.
  struct SeamGuard {
    ~SeamGuard() { detail::attachmentSeams() = {}; }
  } guard;
  // The hook runs between the look at the file and its opening. It renames a second file with
  // identical bytes over shot.png, so comparing contents or size would notice nothing; only the
  // file's identity differs. Each run writes a new swap.png, since the rename uses up the last
  // one, and so the hook works for both calls below.
  detail::attachmentSeams().after_look = [&](const std::string&) {
    WriteFileOrDie(w.home.InRoot("swap.png"), w.png);
    ASSERT_EQ(::rename(w.home.InRoot("swap.png").c_str(), w.home.InRoot("shot.png").c_str()), 0);
  };
  EXPECT_TRUE(ctl->Composer().InputImages("@shot.png").empty());
  EXPECT_EQ(detail::visionFileImageDataURL("shot.png", root).error().Text(), "image changed while opening");
}

TEST(VisionInput, SizeWindowAndRepeats) {
  VisionWorkspace w;
  // Zero bytes after the PNG pad it to exactly the limit, which is still accepted; over.png is one
  // byte longer and is dropped.
  std::string exact = w.png + std::string(kAttachmentImageMaxBytes - w.png.size(), '\0');
  WriteFileOrDie(w.home.InRoot("exact.png"), exact);
  WriteFileOrDie(w.home.InRoot("over.png"), exact + "x");
  WriteFileOrDie(w.home.InRoot("big.png"), testing::PNG(3000, 2000));
  auto ctl = VisionController(w.home.Root(), "seeing");
  auto images = ctl->Composer().InputImages("@exact.png @over.png @shot.png @./shot.png @big.png");
  // Five references give four images: over.png is gone, while shot.png and ./shot.png each count,
  // as repeats are not merged.
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(Payload(images[0]), exact);
  EXPECT_EQ(images[1], images[2]);
  auto big = testing::InfoOf(Payload(images[3]));
  // The longer side is brought to 1568 and the other follows in proportion: 2000 * 1568 / 3000 =
  // 1045.3, cut to 1045.
  EXPECT_EQ(big.w, 1568);
  EXPECT_EQ(big.h, 1045);
}

// Changes the current directory for one test, as the desktop does for its active
// workspace, and puts it back.
struct InDirectory {
  std::string before;
  explicit InDirectory(const std::string& dir) {
    char buf[4096];
    // If the current directory cannot be read, the destructor goes back to "/" instead.
    before = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InDirectory() { EXPECT_EQ(::chdir(before.c_str()), 0); }
};

TEST(VisionInput, AttachmentsWithoutARoot) {
  VisionWorkspace w;
  auto saved = SaveImageBytesInRoot(w.home.Root(), "", w.png);
  ASSERT_TRUE(saved);
  // Declared after w, so it is destroyed first and the process has left the workspace directory
  // before w goes away.
  InDirectory here(w.home.Root());
  auto ctl = VisionController("", "seeing");
  auto images = ctl->Composer().InputImages("@" + *saved + " @shot.png");
  // Without a root the attachment is found through the current directory, but shot.png gives
  // nothing although it lies in that same directory.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(Payload(images[0]), w.png);
  EXPECT_TRUE(VisionController("", "plain")->Composer().InputImages("@" + *saved).empty());
}

}  // namespace
}  // namespace kestrune::control
