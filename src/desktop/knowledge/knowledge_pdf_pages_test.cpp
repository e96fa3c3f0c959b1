// PDF pages through the real pdftoppm and through planted programs on the search
// path, and the header checks of model images.

#include "desktop/knowledge/knowledge_pdf_pages.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/format.h"
#include "base/hash.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::desktop {
namespace {

using namespace std::chrono_literals;

// A PDF of n empty pages, with a correct cross-reference table.
std::string PagesPDF(int n) {
  // Object 1 is the catalog, object 2 the page tree, and pages start at 3. For n = 3 the kids are
  // "3 0 R 4 0 R 5 0 R ".
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  std::string kids;
  for (int i = 0; i < n; ++i) kids += Sprintf("%d 0 R ", 3 + i);
  objects.push_back(Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", kids, n));
  for (int i = 0; i < n; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << >> >>");
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    // Object numbers start at 1 while the vector starts at 0, so the order of objects must match
    // the references written above.
    pdf += Sprintf("%d 0 obj\n%s\nendobj\n", i + 1, objects[i]);
  }
  const size_t xref = pdf.size();
  // The table counts the free entry 0 as well: three pages make five objects and a size of 6.
  pdf += Sprintf("xref\n0 %d\n0000000000 65535 f \n", objects.size() + 1);
  for (size_t offset : offsets) pdf += Sprintf("%010d 00000 n \n", offset);
  pdf += Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// The temporary directory is looked up on each call, so the result depends on TMPDIR at that
// moment. A directory that cannot be opened gives an empty list.
std::vector<std::string> RenderLeftovers() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec), ec))
    if (e.path().filename().string().starts_with("kestrune-knowledge-render-")) out.push_back(e.path().string());
  return out;
}

// A temporary folder of the test's own as the system's, so that the leftovers counted
// are this test's, not those of tests running beside it.
struct PrivateTemporaryFolder {
  // The folder is declared before the variable that names it, because members are built in this
  // order and env needs the path.
  fileutil::testing::TempDir dir;
  ScopedEnv env{"TMPDIR", dir.path()};
};

// Compares the render folders present before and after each test, so a test passes only if its
// renderings cleaned up, failed ones included. tmp_ is built before SetUp runs, so both listings
// look in the private folder. When the program is missing and the test is skipped, both lists are
// empty and the final comparison still holds.
class PdftoppmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = proc::LookPath("pdftoppm", Getenv("PATH").value_or(""));
    if (!found) GTEST_SKIP() << "pdftoppm is not installed";
    binary_ = *found;
    before_ = RenderLeftovers();
  }
  void TearDown() override { EXPECT_EQ(RenderLeftovers(), before_) << "a render folder was left behind"; }
  PrivateTemporaryFolder tmp_;
  std::string binary_;
  std::vector<std::string> before_;
};

TEST_F(PdftoppmTest, RendersEachPageAsACheckedPNGInPageOrder) {
  PdftoppmKnowledgeRenderer renderer(binary_);
  auto one = renderer.RenderPDF(KnowledgePDFSelfTestFixture());
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().page, 1);

  auto three = renderer.RenderPDF(PagesPDF(3));
  ASSERT_TRUE(three) << three.error().Text();
  ASSERT_EQ(three->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*three)[i].page, i + 1);
    EXPECT_FALSE(VerifyCompilationImage("image/png", (*three)[i].png));
  }
  // 72 points at 144 dots per inch is 144 pixels wide: the PNG header's width.
  const std::string& png = (*three)[0].png;
  ASSERT_GE(png.size(), 24u);
  // A PNG starts with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
  // so the width sits in bytes 16 to 19, highest byte first. Here they are 0, 0, 0 and 144.
  EXPECT_EQ((uint8_t(png[16]) << 24) | (uint8_t(png[17]) << 16) | (uint8_t(png[18]) << 8) | uint8_t(png[19]), 144);
  ClearDesktopRenderedPDFPages(*three);
  EXPECT_EQ((*three)[0].png, std::string(png.size(), '\0'));
}

// Of the 70 pages, 65 are rendered, and 65 is over the limit of 64. The exact text shows that the
// count was the reason, not a failed run or a bad image.
TEST_F(PdftoppmTest, ADocumentOfMoreThan64PagesIsRefusedAfterAtMost65) {
  PdftoppmKnowledgeRenderer renderer(binary_);
  auto pages = renderer.RenderPDF(PagesPDF(70));
  ASSERT_FALSE(pages);
  EXPECT_EQ(pages.error().Text(), "renderer produced an unsupported page count");
}

TEST_F(PdftoppmTest, NoPDFAtAllFailsWithTheProgramsWords) {
  PdftoppmKnowledgeRenderer renderer(binary_);
  auto pages = renderer.RenderPDF("not a pdf");
  ASSERT_FALSE(pages);
  // Only the prefix is compared, since the rest is the installed program's own wording.
  EXPECT_TRUE(pages.error().Text().starts_with("render PDF pages: ")) << pages.error().Text();
}

TEST_F(PdftoppmTest, ConcurrentFirstCallersShareOneSelfTest) {
  std::vector<std::shared_ptr<KnowledgePDFPageRenderer>> got(4);
  std::vector<std::thread> threads;
  // The vector has its final size before the threads start, so the references stay valid and each
  // thread writes a slot of its own.
  for (auto& slot : got) threads.emplace_back([&slot] { slot = SelfTestedKnowledgePDFRenderer(); });
  for (auto& t : threads) t.join();
  // Four null results would also be equal to each other, so null is ruled out before the
  // comparison.
  ASSERT_NE(got[0], nullptr) << "the installed pdftoppm failed its self-test";
  for (const auto& r : got) EXPECT_EQ(r, got[0]);
}

// A planted "pdftoppm" on a search path of its own.
class PlantedRendererTest : public ::testing::Test {
 protected:
  std::string Plant(const std::string& script) {
    const std::string path = dir_.Join("pdftoppm");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete before it is made executable and run. A later call replaces the earlier script at
    // the same path.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  PrivateTemporaryFolder tmp_;
  fileutil::testing::TempDir dir_;
};

// Runs planted scripts that fail in different ways and checks the start of the error each one
// gives. Inside a script "$9" is the ninth argument, the output prefix in the render folder, so
// "$9-1.png" is where page 1 would be.
TEST_F(PlantedRendererTest, FailuresCarryTheFirst8192BytesOfStandardError) {
  const auto before = RenderLeftovers();
  struct Case {
    std::string name, script, want_prefix;
    std::chrono::nanoseconds timeout = 30s;
    // How many x characters must follow the prefix; 0 leaves the rest of the text unchecked.
    size_t kept = 0;
  };
  // The talkative script writes 10000 bytes, of which 8192 are kept. The sleeping one uses exec so
  // that the time limit meets sleep itself and not a shell waiting for it. The size case is 16 *
  // 1024 * 1024 + 1 bytes, one over the limit. Links and pipes are skipped in the listing, so they
  // end as a page count of zero and not as an invalid page.
  for (const Case& c : std::vector<Case>{
           {"talkative", "head -c 10000 /dev/zero | tr '\\0' x >&2; exit 3", "render PDF pages: exit status 3: ",
            30s, 8192},
           {"sleeping", "exec sleep 60", "render PDF pages: ", 300ms, 0},
           {"no pages", "exit 0", "renderer produced an unsupported page count", 30s, 0},
           {"page 0 and a word", "touch \"$9-0.png\" \"$9-x.png\"", "renderer produced an unsupported page count",
            30s, 0},
           {"not a png", "echo nope > \"$9-1.png\"", "renderer produced an invalid PNG page", 30s, 0},
           // What a hostile document could make a renderer leave: none of it is read.
           {"a link to a secret", "ln -s /etc/passwd \"$9-1.png\"", "renderer produced an unsupported page count",
            30s, 0},
           {"a FIFO", "mkfifo \"$9-1.png\"", "renderer produced an unsupported page count", 30s, 0},
           {"a page above 16 MiB", "head -c 16777217 /dev/zero > \"$9-1.png\"",
            "renderer produced an invalid PNG page", 30s, 0},
       }) {
    SCOPED_TRACE(c.name);
    PdftoppmKnowledgeRenderer renderer(Plant(c.script), c.timeout, /*confine=*/false);
    auto pages = renderer.RenderPDF(KnowledgePDFSelfTestFixture());
    ASSERT_FALSE(pages);
    const std::string text = pages.error().Text();
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
    if (c.kept) {
      EXPECT_EQ(text.substr(c.want_prefix.size()), std::string(c.kept, 'x'));
    }
  }
  // Checked once after all cases, so a folder left by any of them shows up here.
  EXPECT_EQ(RenderLeftovers(), before);
}

// "page-1.png" and "page-01.png" both read as 1, and neither replaces the other: two pages come
// back with the same number. The source image lies outside the render folder under another name,
// so just the two copies are counted.
TEST_F(PlantedRendererTest, PageNumbersReadWithLeadingZerosAreOneAndTheSame) {
  const std::string png = Base64StdDecode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==").value();
  const std::string source = dir_.Join("one.png");
  std::ofstream(source, std::ios::binary) << png;
  PdftoppmKnowledgeRenderer renderer(Plant("cp " + source + " \"$9-1.png\"; cp " + source + " \"$9-01.png\""), 30s,
                                     /*confine=*/false);
  auto pages = renderer.RenderPDF(KnowledgePDFSelfTestFixture());
  ASSERT_TRUE(pages) << pages.error().Text();
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].page, 1);
  EXPECT_EQ((*pages)[1].page, 1);
}

// Each truncated sample is long enough to pass the signature test, so its failure comes from
// reading the header: the PNG keeps 12 bytes of which 8 are signature, the GIF 7 of which 6 are.
// The PNG declared as JPEG fails earlier, at the signature. The type " IMAGE/PNG " passes because
// spaces and case are evened out first.
TEST(CompilationImageTest, OnlyHeadersOfTheDeclaredFormatPass) {
  auto b64 = [](std::string_view s) { return Base64StdDecode(s).value(); };
  const std::string png =
      b64("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==");
  const std::string gif = b64("R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==");
  const std::string webp = b64("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA==");
  const std::string jpeg_start = "\xFF\xD8\xFF\xE0";
  struct Case {
    std::string name, type, bytes, want;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", "image/png", "", "verified image is empty"},
           {"unsupported type", "image/bmp", png, "image format is not supported for model input"},
           {"valid png", " IMAGE/PNG ", png, ""},
           {"truncated png", "image/png", png.substr(0, 12), "decode verified image: "},
           {"valid gif", "image/gif", gif, ""},
           {"truncated gif", "image/gif", gif.substr(0, 7), "decode verified image: "},
           {"valid webp", "image/webp", webp, ""},
           {"truncated webp", "image/webp", webp.substr(0, 14), "decode verified image: "},
           {"truncated jpeg", "image/jpeg", jpeg_start, "decode verified image: "},
           {"png declared as jpeg", "image/jpeg", png, "decode verified image: "},
       }) {
    SCOPED_TRACE(c.name);
    Error err = VerifyCompilationImage(c.type, c.bytes);
    // An empty want means the image must be accepted; otherwise it is the start of the expected
    // error, as the decoder's own words after it may vary.
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with(c.want)) << err.Text();
    }
  }
}

}  // namespace
}  // namespace kestrune::desktop
