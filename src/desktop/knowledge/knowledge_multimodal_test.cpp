// The payload of a knowledge model call over a real store: a scanned PDF rendered by
// a renderer that returns what each case needs, beside a text file; the pages are
// used all or none, and every document and page buffer is wiped.

#include "desktop/knowledge/knowledge_multimodal.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hash.h"
#include "knowledge/compile/compile_test_world.h"

namespace kestrune::desktop {
namespace {

namespace compile = knowledge::compile;
using compile::testing::CompileWorld;
using compile::testing::WorldRequest;

// Drives both payload calls over a CompileWorld store and a renderer whose pages each case
// scripts. A scanned PDF is the source that needs rendering, a text file the one that does not,
// and a photo is added where image assets matter. The renderer's hook changes the store in the
// middle of a call, and the clear observer records which buffers get wiped. The continuing test
// runs its windows in sequence, each going on from the first manifest and an earlier cursor.
const std::string kPNG = Base64StdDecode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==").value();

// Each call returns a copy of pages, so the wiping of what it returned leaves the script whole for
// the next rendering.
class ScriptedRenderer final : public KnowledgePDFPageRenderer {
 public:
  explicit ScriptedRenderer(std::vector<DesktopRenderedPDFPage> given) : pages(std::move(given)) {}
  Result<std::vector<DesktopRenderedPDFPage>> RenderPDF(std::string_view pdf) override {
    // Copied, since the caller wipes the document once this returns.
    documents.emplace_back(pdf);
    if (on_render) on_render();
    return pages;
  }
  std::vector<std::string> documents;
  std::vector<DesktopRenderedPDFPage> pages;  // what every rendering gives
  std::function<void()> on_render;           // what happens in the store meanwhile
};

// All pages share the same bytes, so just the number tells them apart and equal data URLs are
// expected.
std::vector<DesktopRenderedPDFPage> Pages(std::initializer_list<int64_t> numbers) {
  std::vector<DesktopRenderedPDFPage> out;
  for (int64_t n : numbers) out.push_back({n, kPNG});
  return out;
}

class KnowledgePayloadTest : public ::testing::Test {
 protected:
  KnowledgePayloadTest() {
    scan_ = w_.CaptureAsset(w_.StoreAsset("%PDF-1.4 scanned", "application/pdf"), "Scan", "pdf");
    notes_ = w_.CaptureFile("The release train leaves every second Tuesday.", "Notes");
  }
  compile::CompilationManifestRequest Request(std::vector<std::string> ids) {
    compile::CompilationManifestRequest r = WorldRequest(std::move(ids));
    r.vision = true;
    return r;
  }
  CompileWorld w_;
  std::string scan_, notes_;
};

TEST_F(KnowledgePayloadTest, ADocumentsPagesAreUsedAllOrNone) {
  std::vector<DesktopRenderedPDFPage> many;
  for (int64_t n = 1; n <= 65; ++n) many.push_back({n, kPNG});
  std::vector<DesktopRenderedPDFPage> one_bad = Pages({1, 2});
  // The bad page comes second, after page 1 was already recorded and kept, so the case covers
  // taking those back.
  one_bad[1].png = "not a png";
  struct Case {
    std::string name;
    std::vector<DesktopRenderedPDFPage> pages;
    size_t want_pages;
  };
  // {2, 1} arrives out of order and is still used whole; in the cases with a bad page, the good
  // ones beside it count for nothing.
  for (const Case& c : std::vector<Case>{
           {"two pages", Pages({2, 1}), 2},
           {"no page", {}, 0},
           {"65 pages", many, 0},
           {"a page twice", Pages({1, 1}), 0},
           {"a page 0", Pages({0, 1}), 0},
           {"one invalid PNG", one_bad, 0},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedRenderer renderer(c.pages);
    // The observer stores copies, and the counts below compare them with the original contents, so
    // it has to be called before the bytes are overwritten.
    std::vector<std::string> wiped;
    auto payload = PrepareDesktopKnowledgeCompilationPayload(
        w_.service(), 0, std::nullopt, &renderer, Request({scan_, notes_}),
        {.clear_observer = [&](std::string_view bytes) { wiped.emplace_back(bytes); }});
    ASSERT_TRUE(payload) << payload.error().Text();
    ASSERT_EQ(renderer.documents, std::vector<std::string>{"%PDF-1.4 scanned"});
    size_t pages = 0;
    for (const auto& unit : payload->window.inputs) pages += unit.mode == "rendered_pdf_page";
    EXPECT_EQ(pages, c.want_pages);
    EXPECT_EQ(payload->images.size(), c.want_pages);
    bool unavailable = false;
    for (const auto& left : payload->manifest.unavailable)
      unavailable |= left.source_id == scan_ && left.reason_code == "pdf_renderer_unavailable";
    // Used pages take the scan off the unavailable list through the second manifest; refused ones
    // leave it there.
    EXPECT_EQ(unavailable, c.want_pages == 0);
    // The document and every page the renderer gave were wiped.
    EXPECT_EQ(std::count(wiped.begin(), wiped.end(), "%PDF-1.4 scanned"), 1);
    // Two pages, one of them bad, leave 2 - 1 = 1 buffer equal to kPNG. The count is a lower bound
    // because the copies in KeptPages are wiped as well.
    EXPECT_GE(static_cast<size_t>(std::count(wiped.begin(), wiped.end(), kPNG)), c.pages.size() - (c.name == "one invalid PNG"));
    if (c.want_pages) {
      EXPECT_EQ(payload->images[0], "data:image/png;base64," + Base64StdEncode(kPNG));
      const auto& spans = payload->material.spans;
      bool handle = false;
      for (const auto& span : spans)
        handle |= span.content.starts_with("[verified image handle source:" + scan_ + " page:1 evidence:");
      EXPECT_TRUE(handle);
    }
    // The material here already holds its hash, unlike when it was computed, so this also shows
    // that the hash doesn't depend on that field.
    EXPECT_EQ(payload->material.manifest_hash, compile::aiSynthesisMaterialHash(payload->material));
  }
}

// A missing renderer is no error: the text alone fills the window, and a request with nothing but
// the scan succeeds with an empty window and no material.
TEST_F(KnowledgePayloadTest, WithoutARendererTheScanWaitsAndTheTextStillGoes) {
  auto payload = PrepareDesktopKnowledgeCompilationPayload(w_.service(), 0, std::nullopt, nullptr,
                                                           Request({scan_, notes_}));
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_EQ(payload->window.inputs.size(), 1u);
  EXPECT_EQ(payload->window.inputs[0].mode, "text");
  ASSERT_EQ(payload->material.spans.size(), 1u);
  EXPECT_EQ(payload->material.spans[0].content, "The release train leaves every second Tuesday.");
  EXPECT_EQ(payload->material.source_ids, std::vector<std::string>{notes_});

  auto scan_only = PrepareDesktopKnowledgeCompilationPayload(w_.service(), 0, std::nullopt, nullptr, Request({scan_}));
  ASSERT_TRUE(scan_only) << scan_only.error().Text();
  EXPECT_TRUE(scan_only->window.inputs.empty());
  EXPECT_TRUE(scan_only->material.spans.empty());
  EXPECT_TRUE(scan_only->images.empty());
}

TEST_F(KnowledgePayloadTest, AnImageGoesAsItsDataURLBehindItsHandle) {
  const std::string photo = w_.CaptureAsset(w_.StoreAsset(kPNG, "image/png"), "Photo");
  auto payload = PrepareDesktopKnowledgeCompilationPayload(w_.service(), 0, std::nullopt, nullptr, Request({photo}));
  ASSERT_TRUE(payload) << payload.error().Text();
  ASSERT_EQ(payload->images.size(), 1u);
  EXPECT_EQ(payload->images[0], "data:image/png;base64," + Base64StdEncode(kPNG));
  // rfind with position 0 can match only at the start, so 0 means the content begins with the
  // handle.
  EXPECT_EQ(payload->material.spans[0].content.rfind("[verified image handle source:" + photo + " unit:", 0), 0u);
}

// The image is read only after its manifest was made, and must still be the one the
// manifest names.
TEST_F(KnowledgePayloadTest, AnImageReplacedAfterItsManifestIsRefused) {
  const std::string photo = w_.CaptureAsset(w_.StoreAsset(kPNG, "image/png"), "Photo");
  // Giving no pages matters: with pages, the manifest would be made again after the swap, from the
  // new image, and the mismatch this test wants would not arise.
  ScriptedRenderer renderer({});
  // The scan is rendered (to nothing) between the manifest and the reading of the
  // window, while the photo's image is replaced.
  renderer.on_render = [&] {
    const knowledge::ManagedSourceAsset other = w_.StoreAsset(kPNG + "another", "image/png");
    w_.EditSource(photo, [&](knowledge::Source& s) { s.managed_asset = other; });
  };
  auto payload = PrepareDesktopKnowledgeCompilationPayload(w_.service(), 0, std::nullopt, &renderer,
                                                           Request({scan_, photo}));
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().Text(), "managed image no longer matches compilation manifest");
}

// A later window goes on with the manifest of the first: its pages are rendered
// again and must come out the same, and the manifest must still describe the store.
TEST_F(KnowledgePayloadTest, ALaterWindowContinuesTheFirstManifestWhileItHolds) {
  const std::string photo = w_.CaptureAsset(w_.StoreAsset(kPNG, "image/png"), "Photo");
  ScriptedRenderer renderer(Pages({1, 2}));
  // Every page and image costs 1024 tokens: one unit a window.
  auto first = PrepareDesktopKnowledgeCompilationPayload(w_.service(), 1024, std::nullopt, &renderer,
                                                         Request({scan_, photo}));
  ASSERT_TRUE(first) << first.error().Text();
  // Two pages and the photo, so the windows hold page 1, page 2 and the photo in turn.
  ASSERT_EQ(first->manifest.inputs->size(), 3u);
  ASSERT_TRUE(first->window.next_cursor);
  // A commit between the windows: a manifest prepared now would be another.
  w_.CaptureFile("Unrelated notes.", "Other");

  auto second = ContinueDesktopKnowledgeCompilationPayload(w_.service(), 1024, *first->window.next_cursor, &renderer,
                                                           first->manifest);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->manifest.manifest_hash, first->manifest.manifest_hash);
  ASSERT_EQ(second->window.inputs.size(), 1u);
  EXPECT_EQ(second->window.inputs[0].page, 2);
  EXPECT_EQ(renderer.documents.size(), 2u) << "the scan was not rendered again";
  // Both pages were rendered again, but only the one in this window becomes an image.
  EXPECT_EQ(second->images, std::vector<std::string>{"data:image/png;base64," + Base64StdEncode(kPNG)});
  ASSERT_TRUE(second->window.next_cursor);
  ASSERT_TRUE(second->material.compilation_cursor);
  // Only the material's copy of the cursor has its expiry blanked; the one in the window stays as
  // selected, and that is what the next call is given.
  EXPECT_TRUE(second->material.compilation_cursor->expires_at.IsZero());

  struct Case {
    std::string name;
    std::vector<DesktopRenderedPDFPage> pages;
    bool renderer;
    std::string want;
  };
  std::vector<DesktopRenderedPDFPage> other = Pages({1, 2});
  // Page 2 either fails the image check or is kept under another digest; in both cases the lookup
  // by the manifest's hash misses and gives the same error.
  other[1].png = kPNG + "redrawn";
  // Both cases go on from the first window's cursor, hence to page 2. Without a renderer the call
  // fails before any material is filled, yet with the same text.
  for (const Case& c : std::vector<Case>{
           {"pages that come out otherwise", other, true, "rendered PDF page no longer matches compilation manifest"},
           {"no renderer any more", Pages({1, 2}), false, "rendered PDF page no longer matches compilation manifest"},
       }) {
    SCOPED_TRACE(c.name);
    renderer.pages = c.pages;
    auto got = ContinueDesktopKnowledgeCompilationPayload(w_.service(), 1024, *first->window.next_cursor,
                                                          c.renderer ? &renderer : nullptr, first->manifest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }

  // The photo of the last window is replaced: the manifest is stale before anything
  // is read.
  const knowledge::ManagedSourceAsset replaced = w_.StoreAsset(kPNG + "another", "image/png");
  w_.EditSource(photo, [&](knowledge::Source& s) { s.managed_asset = replaced; });
  // This cursor leads to the photo, whose own check would say "managed image no longer matches";
  // the other text shows that the manifest check came first.
  auto third = ContinueDesktopKnowledgeCompilationPayload(w_.service(), 1024, *second->window.next_cursor, &renderer,
                                                          first->manifest);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Text(), "compilation preview is stale because source bytes or metadata changed");
}

}  // namespace
}  // namespace kestrune::desktop
