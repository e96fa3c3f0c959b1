#include "control/attachments.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/hash.h"
#include "control/image_test_util.h"
#include "fileutil/test_util.h"

namespace kestrune::control {
namespace {

using fileutil::testing::Exists;
using fileutil::testing::ListNames;
using fileutil::testing::ReadFileOrDie;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

constexpr std::string_view kPNGMagic = "\x89PNG\r\n\x1a\n";

// Clears the seams however a test ends.
struct SeamGuard {
  ~SeamGuard() { detail::attachmentSeams() = {}; }
};

std::string Err(const auto& r) {
  return r ? std::string("ok: ") + *r : r.error().Text();
}

std::vector<std::string> Attachments(const TempDir& root) {
  std::string dir = root.Join(std::string(kAttachmentDir));
  return Exists(dir) ? ListNames(dir) : std::vector<std::string>{};
}

TEST(AttachmentNames, ExtensionsAndForm) {
  struct Case {
    std::string_view name, want;
  } cases[] = {{"Report.PDF", ".pdf"},
               {"archive.tar.gz", ".gz"},
               {"README", ".bin"},
               {"x.averyveryverylongext", ".bin"},
               {"x.abcdefghijkl", ".abcdefghijkl"},
               {".env", ".env"},
               {"dir.d/file", ".bin"},
               {"a.", ".bin"},
               {"a.p_g", ".bin"},
               {"/tmp/x/Shot.PNG", ".png"}};
  for (const auto& c : cases) EXPECT_EQ(detail::attachmentExt(c.name), c.want) << c.name;

  std::string a = detail::attachmentPath(".png"), b = detail::attachmentPath(".png");
  EXPECT_TRUE(RE2::FullMatch(a, R"(\.kestrune/attachments/clipboard-\d{8}-\d{6}\.\d{6}-\d{6,}\.png)")) << a;
  EXPECT_NE(a, b);
}

TEST(AttachmentSave, SizeLimits) {
  TempDir root;
  std::string exact(kAttachmentMaxBytes, 'a');
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {{"", false}, {exact, true}, {exact + "a", false}};
  for (const auto& c : cases) {
    auto r = SaveAttachmentBytesInRoot(root.path(), "notes.txt", c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes.size();
    if (!c.ok) {
      EXPECT_EQ(r.error().Text(), "attachment must be between 1 byte and 25 MB");
    } else {
      EXPECT_EQ(ReadFileOrDie(root.Join(*r)).size(), c.bytes.size());
    }
  }
  std::string image = std::string(kPNGMagic) + std::string(kAttachmentImageMaxBytes - kPNGMagic.size(), '\0');
  EXPECT_TRUE(SaveImageBytesInRoot(root.path(), "", image));
  EXPECT_EQ(Err(SaveImageBytesInRoot(root.path(), "", image + "x")),
            "pasted image must be between 1 byte and 10 MB");
  EXPECT_EQ(Err(SaveImageBytesInRoot(root.path(), "", "")), "pasted image must be between 1 byte and 10 MB");
  WriteFileOrDie(root.Join("empty.txt"), "");
  EXPECT_EQ(Err(SaveAttachmentFileInRoot(root.path(), root.Join("empty.txt"))),
            "attachment must be between 1 byte and 25 MB");
  EXPECT_EQ(Attachments(root).size(), 2u);
}

TEST(AttachmentSave, ImageTypeFromContent) {
  TempDir root;
  std::string png = testing::PNG(4, 4), jpeg = testing::JPEG(4, 4);
  struct Case {
    std::string declared, bytes, want;
  } cases[] = {
      {"image/png", jpeg, ".jpg"},
      {"", png, ".png"},
      {" IMAGE/JPEG ", png, ".png"},
      {"image/webp", testing::WebP(4, 4), ".webp"},
      {"image/gif", testing::GIF(2, 2, {1}), ".gif"},
      {"image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>", "pasted data is not a supported image"},
      {"image/svg+xml", png, "unsupported image type: image/svg+xml"},
      {"", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0", "pasted data is not a supported image"},
  };
  for (const auto& c : cases) {
    auto r = SaveImageBytesInRoot(root.path(), c.declared, c.bytes);
    if (c.want.starts_with(".")) {
      ASSERT_TRUE(r) << c.declared << ": " << r.error().Text();
      EXPECT_TRUE(r->ends_with(c.want)) << *r;
      EXPECT_EQ(ReadFileOrDie(root.Join(*r)), c.bytes);
    } else {
      EXPECT_EQ(Err(r), c.want) << c.declared;
    }
  }
}

TEST(AttachmentSave, DataURLs) {
  TempDir root;
  std::string png64 = Base64StdEncode(testing::PNG(2, 2));
  struct Case {
    std::string url, want;
  } images[] = {
      {"data:image/png;base64," + png64, ".png"},
      {"data:IMAGE/PNG;base64," + png64, ".png"},
      {"data:image/png;name=x;base64," + png64, "unsupported image type: image/png;name=x"},
      {"data:;base64," + png64, "unsupported pasted image"},
      {"data:image/png," + png64, "unsupported pasted image"},
      {"image/png;base64," + png64, "unsupported pasted image"},
      {"data:image/png;base64,iVBORw0KGgo", "decode pasted image: illegal base64 data at input byte 8"},
  };
  for (const auto& c : images) {
    auto r = SaveImageDataURLInRoot(root.path(), c.url);
    if (c.want.starts_with(".")) {
      ASSERT_TRUE(r) << c.url.substr(0, 40) << ": " << r.error().Text();
      EXPECT_TRUE(r->ends_with(c.want));
    } else {
      EXPECT_EQ(Err(r).substr(0, c.want.size()), c.want) << c.url.substr(0, 40);
    }
  }
  auto file = SaveAttachmentDataURLInRoot(root.path(), "Plan.MD",
                                          "data:image/png;base64," + Base64StdEncode("# plan"));
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_TRUE(file->ends_with(".md"));
  EXPECT_EQ(ReadFileOrDie(root.Join(*file)), "# plan");
  EXPECT_EQ(Err(SaveAttachmentDataURLInRoot(root.path(), "a.txt", "data:text/plain,hi")),
            "unsupported pasted file");
  EXPECT_EQ(Err(SaveAttachmentDataURLInRoot(root.path(), "a.txt", "data:;base64,")),
            "attachment must be between 1 byte and 25 MB");
}

// A file from outside is copied only when it stays the file that was looked at.
TEST(AttachmentSave, OutsideFileThatChanges) {
  TempDir root, outside;
  std::string src = outside.Join("shot.png"), other = outside.Join("other.png");
  std::string png = testing::PNG(3, 3);
  SeamGuard guard;
  auto swap = [&](const std::string&) {
    WriteFileOrDie(other, png);
    ASSERT_EQ(::rename(other.c_str(), src.c_str()), 0);
  };
  auto grow = [&](const std::string&) {
    FILE* f = std::fopen(src.c_str(), "ab");
    std::fputs("more", f);
    std::fclose(f);
  };
  struct Case {
    bool image, swap_it;
    std::string want;
  } cases[] = {{false, true, "attachment changed while opening"},
               {false, false, "attachment changed while reading"},
               {true, true, "pasted image changed while opening"},
               {true, false, "pasted image changed while reading"}};
  for (const auto& c : cases) {
    WriteFileOrDie(src, png);
    detail::attachmentSeams() = {};
    if (c.swap_it) {
      detail::attachmentSeams().after_look = swap;
    } else {
      detail::attachmentSeams().after_open = grow;
    }
    auto r = c.image ? SaveImageFileInRoot(root.path(), src) : SaveAttachmentFileInRoot(root.path(), src);
    EXPECT_EQ(Err(r), c.want);
  }
  detail::attachmentSeams() = {};
  ASSERT_EQ(::symlink(src.c_str(), outside.Join("link.png").c_str()), 0);
  EXPECT_EQ(Err(SaveImageFileInRoot(root.path(), outside.Join("link.png"))),
            "pasted image path must not be a symlink");
  EXPECT_EQ(Err(SaveAttachmentFileInRoot(root.path(), outside.Join("link.png"))),
            "attachment path must not be a symlink");
  EXPECT_EQ(Err(SaveAttachmentFileInRoot(root.path(), outside.path())),
            "attachment must be between 1 byte and 25 MB");
  EXPECT_TRUE(Attachments(root).empty());
  WriteFileOrDie(src, png);
  auto copied = SaveImageFileInRoot(root.path(), src);
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(ReadFileOrDie(root.Join(*copied)), png);
}

TEST(AttachmentSave, FailedWriteLeavesNothing) {
  TempDir root;
  SeamGuard guard;
  detail::attachmentSeams().write = [](fileutil::File& f, std::string_view bytes) {
    (void)f.WriteAll(bytes.substr(0, bytes.size() / 2));
    return Error::New("short write");
  };
  EXPECT_EQ(Err(SaveAttachmentBytesInRoot(root.path(), "a.txt", "0123456789")), "short write");
  EXPECT_EQ(Err(SaveImageBytesInRoot(root.path(), "", testing::PNG(2, 2))), "short write");
  EXPECT_TRUE(Attachments(root).empty());
}

// A link at either directory of the chain turns away every save and every read, and
// nothing lands where it points.
TEST(AttachmentLinks, DirectoryChain) {
  for (std::string_view linked : {".kestrune", ".kestrune/attachments"}) {
    TempDir root, elsewhere;
    ASSERT_EQ(::mkdir(elsewhere.Join("attachments").c_str(), 0755), 0);
    if (linked != ".kestrune") {
      ASSERT_EQ(::mkdir(root.Join(".kestrune").c_str(), 0755), 0);
    }
    WriteFileOrDie(elsewhere.Join("attachments/a.png"), testing::PNG(2, 2));
    WriteFileOrDie(elsewhere.Join("a.png"), testing::PNG(2, 2));
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.Join(std::string(linked)).c_str()), 0);
    WriteFileOrDie(root.Join("drop.txt"), "dropped");
    std::string png_url = "data:image/png;base64," + Base64StdEncode(testing::PNG(2, 2));
    std::vector<Result<std::string>> got;
    got.push_back(SaveAttachmentBytesInRoot(root.path(), "a.txt", "x"));
    got.push_back(SaveImageBytesInRoot(root.path(), "", testing::PNG(2, 2)));
    got.push_back(SaveImageDataURLInRoot(root.path(), png_url));
    got.push_back(SaveAttachmentDataURLInRoot(root.path(), "a.txt", png_url));
    got.push_back(SaveAttachmentFileInRoot(root.path(), root.Join("drop.txt")));
    got.push_back(SaveImageFileInRoot(root.path(), elsewhere.Join("a.png")));
    got.push_back(ImageDataURLInRoot(root.path(), ".kestrune/attachments/a.png"));
    got.push_back(detail::visionImageDataURL(root.path(), ".kestrune/attachments/a.png"));
    got.push_back(detail::cleanAttachmentPath(root.path(), ".kestrune/attachments/a.png"));
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(Err(got[i]), "attachment directory must not be a symlink") << linked << " #" << i;
    EXPECT_EQ(ListNames(elsewhere.path()).size(), 2u) << linked;
    EXPECT_EQ(ListNames(elsewhere.Join("attachments")).size(), 1u) << linked;
  }
  TempDir root;
  WriteFileOrDie(root.Join(".kestrune"), "a file");
  EXPECT_EQ(Err(SaveAttachmentBytesInRoot(root.path(), "a.txt", "x")),
            "attachment path exists but is not a directory");
}

TEST(AttachmentLinks, BelowTheDirectory) {
  TempDir root, elsewhere;
  auto saved = SaveImageBytesInRoot(root.path(), "", testing::PNG(2, 2));
  ASSERT_TRUE(saved) << saved.error().Text();
  std::string dir = root.Join(std::string(kAttachmentDir));
  WriteFileOrDie(elsewhere.Join("a.png"), testing::PNG(2, 2));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir + "/sub").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/" + ListNames(dir)[0]).c_str(), (dir + "/file.png").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/real").c_str(), 0755), 0);
  WriteFileOrDie(dir + "/real/text.png", "not an image at all");
  WriteFileOrDie(dir + "/real/ok.png", testing::PNG(2, 2));
  struct Case {
    std::string path, want;
  } cases[] = {
      {".kestrune/attachments/sub/a.png", "attachment path must not contain symlinks"},
      {".kestrune/attachments/file.png", "attachment path must not contain symlinks"},
      {".kestrune/attachments/real/text.png", "attachment is not an image"},
      {".kestrune/attachments/missing.png", "lstat " + dir + "/missing.png: no such file or directory"},
      {".kestrune/attachments/real", "attachment image must be between 1 byte and 10 MB"}};
  for (const auto& c : cases) EXPECT_EQ(Err(ImageDataURLInRoot(root.path(), c.path)), c.want) << c.path;
  auto url = ImageDataURLInRoot(root.path(), ".kestrune/attachments/./real/ok.png");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(*url, "data:image/png;base64," + Base64StdEncode(testing::PNG(2, 2)));
  EXPECT_TRUE(ImageDataURLInRoot(root.path(), *saved));
}

TEST(AttachmentLinks, CleanPath) {
  TempDir root;
  ASSERT_TRUE(detail::ensureAttachmentRootIn(root.path()));
  WriteFileOrDie(root.Join(".kestrune/attachments/a.png"), "x");
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {".kestrune/attachments/./a.png", "ok: .kestrune/attachments/a.png"},
      {".kestrune//attachments/a.png", "ok: .kestrune/attachments/a.png"},
      {"x/../.kestrune/attachments/a.png", "ok: .kestrune/attachments/a.png"},
      {".kestrune/attachments/../notes.png", "attachment path is outside .kestrune/attachments"},
      {".kestrune/attachments", "attachment path is outside .kestrune/attachments"},
      {".kestrune/attachments/", "attachment path is outside .kestrune/attachments"},
      {".", "attachment path is outside .kestrune/attachments"},
      {"../.kestrune/attachments/a.png", "attachment path is outside .kestrune/attachments"},
      {"..", "attachment path is outside .kestrune/attachments"},
      {"/etc/passwd", "attachment path must be relative"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Err(detail::cleanAttachmentPath(root.path(), c.path)), c.want) << c.path;
}

TEST(AttachmentReadBack, ChangedWhileOpeningOrReading) {
  TempDir root;
  auto saved = SaveImageBytesInRoot(root.path(), "", testing::PNG(3, 3));
  ASSERT_TRUE(saved);
  std::string path = root.Join(*saved);
  SeamGuard guard;
  detail::attachmentSeams().after_look = [&](const std::string&) {
    WriteFileOrDie(path + ".new", testing::PNG(3, 3));
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  EXPECT_EQ(Err(ImageDataURLInRoot(root.path(), *saved)), "attachment changed while opening");
  detail::attachmentSeams() = {};
  detail::attachmentSeams().after_open = [&](const std::string&) {
    FILE* f = std::fopen(path.c_str(), "ab");
    std::fputs("tail", f);
    std::fclose(f);
  };
  EXPECT_EQ(Err(ImageDataURLInRoot(root.path(), *saved)), "attachment changed while reading");
}

}  // namespace
}  // namespace kestrune::control
