// Files added to the knowledge: what is read from each kind, what is refused, and
// what is left behind, over real files, links, FIFOs and devices and the real store.
#include "desktop/knowledge/knowledge_sources_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "desktop/knowledge/knowledge_sources_testing.h"
#include "desktop/settings/workspace_files.h"
#include "desktop/tabs/tab.h"
#include "event/event.h"
#include "i18n/messages.h"
#include "i18n/testing.h"
#include "knowledge/capture/pipeline.h"
#include "platform/shell/bridge.h"

namespace kestrune::desktop {
namespace {

namespace cap = knowledge::capture;
using testing::KnowledgeSourcesTest;

// Signature bytes followed by filler: 8 + 24 = 32 bytes here and 4 + 24 = 28 for the JPEG. Neither
// would decode as a picture, so whatever type the capture reports has to come from the leading
// bytes or the file name.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(24, 'p');
const std::string kJPEG = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(24, 'j');
// Carries the "%PDF-" header but no pages. That is enough because the tests replace the extractor,
// so nothing has to parse the body.
const std::string kPDF = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
// The page offsets in TwoPages are counted on this text: the first sentence is 21 bytes, the blank
// line takes bytes 21 and 22, and the second sentence runs from 23 up to 45. Changing the wording
// means changing those offsets and the expected anchors.
const std::string kPages = "First page text here.\n\nSecond page text here.";

// Stands in for the extractor's answer. The page ranges stay the same whatever text is passed, and
// they fit kPages. The garbled case passes just 21 bytes, which does no harm there because its
// text is dropped and no anchors are expected.
control::PagedPDFText TwoPages(std::string text, bool truncated) {
  control::PagedPDFText p;
  p.text = std::move(text);
  p.extractor = "pdftotext";
  p.truncated = truncated;
  p.pages = {{1, 0, 21}, {2, 23, 45}};
  return p;
}

class KnowledgeFileTest : public KnowledgeSourcesTest {
 protected:
  // Goes straight to CaptureKnowledgeFile with a fixed project and tag, so neither the dialog nor
  // the tab lookup takes part. Tests that need those call the KnowledgeImportFiles method instead.
  Result<KnowledgeFileOutcome> CaptureFile(const std::string& path) {
    return CaptureKnowledgeFile(Context::Background(), Bridge(), Service(), path, "project-1", {"t"});
  }
  // Narrows the temporary leftovers to names made by SnapshotOpenedKnowledgePDF. An empty list
  // after a capture shows that the private copy was removed.
  std::vector<std::string> PDFCopies() {
    std::vector<std::string> out;
    for (const std::string& p : TempLeftovers()) {
      if (p.find("kestrune-knowledge-pdf-") != std::string::npos) out.push_back(p);
    }
    return out;
  }
};

TEST_F(KnowledgeFileTest, EachKindOfFileGetsTheTextItCanGive) {
  // Rows are filled by position, so a new field belongs at the end with a default. A row with an
  // error stops there, and the fields after it are not looked at.
  struct Case {
    std::string name, file, bytes;
    // Null means the extractor must not be called for this file at all, not merely that its result
    // is unimportant.
    std::function<Result<control::PagedPDFText>(const std::string&)> pdf;
    std::string error;  // or, when empty, what was captured:
    std::string source_type, processing, text_status, content, mime, title = "";
    // The same two pages give {2, 2, 0, {}} when the text is whole and {3, 2, 0, {2}} when it was
    // cut, so truncation shows in the coverage as well as in the two statuses.
    knowledge::SourceCoverage coverage = {};
    std::vector<std::string> anchors = {};
  } cases[] = {
      {"pdf without its header", "plain.pdf", "just some words", nullptr, "", "pdf", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "text/plain", "", {1, 0, 0, {}}},
      {"pdf whose extractor fails", "broken.pdf", kPDF,
       [](const std::string&) -> Result<control::PagedPDFText> { return Fail(Error::New("pdftotext: crashed")); },
       "", "pdf", "waiting_for_model", "unavailable", std::string(kKnowledgePlaceholder), "application/pdf", "",
       {1, 0, 0, {}}},
      {"pdf with garbled text", "garbled.pdf", kPDF,
       [](const std::string&) -> Result<control::PagedPDFText> {
         // Five replacement characters of three bytes each around " page " make 15 of the 21
         // bytes. The string is valid UTF-8, so it is the reliability rating that has to turn it
         // down, not the encoding check.
         return TwoPages("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD page \xEF\xBF\xBD\xEF\xBF\xBD", false);
       },
       "", "pdf", "waiting_for_model", "unavailable", std::string(kKnowledgePlaceholder), "application/pdf", "",
       {2, 0, 0, {}}},
      {"pdf with reliable text", "good.pdf", kPDF,
       [](const std::string&) -> Result<control::PagedPDFText> { return TwoPages(kPages, false); }, "", "pdf",
       "text_readable", "available", kPages, "application/pdf", "", {2, 2, 0, {}},
       {"pdf/page/1 0 21 1", "pdf/page/2 23 45 2"}},
      {"pdf whose text was cut", "cut.pdf", kPDF,
       [](const std::string&) -> Result<control::PagedPDFText> { return TwoPages(kPages, true); }, "", "pdf",
       "partially_readable", "partial", kPages, "application/pdf", "", {3, 2, 0, {2}},
       {"pdf/page/1 0 21 1", "pdf/page/2 23 45 2"}},
      {"png", "shot.png", kPNG, nullptr, "", "file", "waiting_for_model", "unavailable",
       std::string(kKnowledgePlaceholder), "image/png", "", {1, 0, 0, {}}},
      {"png holding a jpeg", "photo.png", kJPEG, nullptr, "", "file", "no_reliable_path", "unavailable",
       std::string(kKnowledgePlaceholder), "image/jpeg", "", {1, 0, 0, {}}},
      {"csv is text by its type", "table.csv", "a,b\n1,2\n", nullptr, "", "file", "text_readable", "available",
       "a,b\n1,2\n", "text/csv", "", {1, 1, 0, {}}, {"document 0 8 0"}},
      {"a NUL byte", "nul.txt", std::string("text\0more", 9), nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "application/octet-stream", "", {1, 0, 0, {}}},
      {"upper-case extension", "NOTES.TXT", "# Notes\nbody\n", nullptr, "", "file", "text_readable", "available",
       "# Notes\nbody\n", "text/plain", "", {1, 1, 0, {}}, {"section/Notes 0 13 0"}},
      {"html with paragraphs", "page.html", "<title>Page Title</title><h1>H</h1><p>body</p>", nullptr, "", "file",
       "text_readable", "available", "# H\n\nbody", "text/html", "Page Title", {1, 1, 0, {}}, {"html/H 0 9 0"}},
      {"html of divisions only", "divs.html", "<div>only divisions</div>", nullptr,
       "knowledge capture requires non-empty content"},
      {"markdown of white space", "blank.md", " \n\t\n", nullptr, "knowledge capture requires non-empty content"},
      {"empty file", "empty.txt", "", nullptr, "managed source asset metadata is invalid"},
      // Bytes that are not UTF-8 are not text: the file is kept, its text is not read.
      {"latin-1 readme", "README.txt", "Fran\xE7ois, caf\xE9 cr\xE8me\n", nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "text/plain", "", {1, 0, 0, {}}},
      {"a lone continuation byte", "lone.md", "before \x80 after\n", nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "text/markdown", "", {1, 0, 0, {}}},
      {"a sequence cut at the end", "cut.txt", "\xE4\xB8\xAD\xE6\x96", nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "text/plain", "", {1, 0, 0, {}}},
      {"an overlong slash", "overlong.txt", "a\xC0\xAF b\n", nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "text/plain", "", {1, 0, 0, {}}},
      {"a pdf named .txt", "000101.txt", kPDF + "\xD0\xD4\xC5\xD8\n", nullptr, "", "file", "no_reliable_path",
       "unavailable", std::string(kKnowledgePlaceholder), "application/pdf", "", {1, 0, 0, {}}},
      {"han text", "笔记.txt", "中文笔记：缓存与索引\n", nullptr, "", "file", "text_readable", "available",
       "中文笔记：缓存与索引\n", "text/plain", "", {1, 1, 0, {}}, {"document 0 31 0"}},
  };
  for (const Case& c : cases) {
    KnowledgeSourceSeams seams;
    // The extractor needs both the .pdf extension and the PDF header. "plain.pdf" lacks the header
    // and "000101.txt" lacks the extension, and each would trip this failure if one sign were
    // enough.
    seams.pdf_text = c.pdf ? c.pdf : [&](const std::string&) -> Result<control::PagedPDFText> {
      ADD_FAILURE() << c.name << ": the extractor ran";
      return Fail(Error::New("unexpected"));
    };
    // Wraps the row's extractor to look at the temporary copy while it still exists; by the time
    // CaptureFile returns it has to be gone.
    if (c.pdf) {
      auto inner = c.pdf;
      seams.pdf_text = [inner, &c](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << c.name;
        // The copy holds the user's document in a temporary directory, so it may be readable and
        // writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        // The full size must already be on disk when the extractor starts, since the extractor is
        // given a path and reads the file by itself.
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.bytes.size())) << c.name;
        return inner(path);
      };
    }
    Bridge().ReplaceSourceSeamsForTesting(seams);
    // The store is shared by all rows and keeps growing, so each row is measured against the count
    // just before it.
    const size_t assets = Assets().size();
    const std::string path = Put(c.file, c.bytes);
    auto got = CaptureFile(path);
    // Checked before the branch below, so it covers refused files and failed extractions as well
    // as successful captures.
    EXPECT_TRUE(PDFCopies().empty()) << c.name;
    if (!c.error.empty()) {
      // The literal "captured" makes an unexpected success fail as a plain text mismatch instead
      // of asking a successful result for its error.
      EXPECT_EQ(got ? "captured" : got.error().Text(), c.error) << c.name;
      EXPECT_EQ(Assets().size(), assets) << c.name << ": an asset was left behind";
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // A file over the size limit also returns success, with a skip reason and no result, so the
    // check above does not yet prove that anything was captured.
    ASSERT_TRUE(got->result) << c.name;
    EXPECT_EQ(Assets().size(), assets + 1) << c.name;
    // What the pipeline was handed, as opposed to what it returned. Most of the expectations are
    // about this request, because that is where the kind of file has been turned into text,
    // statuses and anchors.
    const cap::CaptureRequest r = LastRequest();
    EXPECT_EQ(r.source_type, c.source_type) << c.name;
    EXPECT_EQ(r.processing_status, c.processing) << c.name;
    EXPECT_EQ(r.text_status, c.text_status) << c.name;
    EXPECT_EQ(r.content, c.content) << c.name;
    EXPECT_EQ(r.mime, c.mime) << c.name;
    // The file name is the title unless the content supplies one, as the HTML row does with its
    // title element. A Markdown-style heading does not count: "NOTES.TXT" keeps its file name.
    EXPECT_EQ(r.title, c.title.empty() ? c.file : c.title) << c.name;
    EXPECT_EQ(r.coverage, c.coverage) << c.name;
    EXPECT_EQ(r.location, path) << c.name;
    EXPECT_EQ(r.workspace_root, files_.path()) << c.name;
    EXPECT_EQ(r.project_id, "project-1") << c.name;
    EXPECT_EQ(r.tags, std::vector<std::string>{"t"}) << c.name;
    EXPECT_TRUE(r.operation_id.empty() && !r.compile_literal && !r.continuous_sync) << c.name;
    std::vector<std::string> anchors;
    // Written as path, start, end, page. Offsets count bytes, not characters: the Han note has ten
    // characters of three bytes and a newline, hence "document 0 31 0". The page is 0 for anything
    // that is not a PDF.
    for (const auto& a : r.anchors) anchors.push_back(Sprintf("%s %d %d %d", a.structure_path, a.start, a.end, a.page));
    EXPECT_EQ(anchors, c.anchors) << c.name;
    ASSERT_TRUE(r.managed_asset) << c.name;
    EXPECT_EQ(r.managed_asset->byte_size, static_cast<int64_t>(c.bytes.size())) << c.name;
    // The asset and the request must agree on the type. For "photo.png" both say image/jpeg, so
    // the content wins over the extension.
    EXPECT_EQ(r.managed_asset->media_type, c.mime) << c.name;
    auto stored = Service().OpenSourceAsset(*r.managed_asset);
    ASSERT_TRUE(stored) << c.name;
    // Holds for unreadable files too. The placeholder replaces the text given to the knowledge
    // base, not the stored file.
    EXPECT_EQ(*stored, c.bytes) << c.name << ": the exact bytes are kept";
    EXPECT_EQ(got->result->processing_status, c.processing) << c.name;
  }
}

TEST_F(KnowledgeFileTest, OnlyARegularFileThatStaysTheSameIsRead) {
  const std::string target = Put("real.txt", "real text");
  const std::string link = files_.Join("link.txt");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = files_.Join("pipe.txt");
  // No process ever writes to this pipe, so a plain blocking open for reading would hang the test.
  // The refusal has to come from the look at the entry, before any open.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(files_.Join("folder.txt"));
  struct Case {
    std::string path, want;
  } refused[] = {
      {link, "selected knowledge file is not a regular file"},
      {files_.Join("folder.txt"), "selected knowledge file is not a regular file"},
      {fifo, "selected knowledge file is not a regular file"},
      {"/dev/null", "selected knowledge file is not a regular file"},
      {"/dev/zero", "selected knowledge file is not a regular file"},
  };
  for (const Case& c : refused) {
    auto got = CaptureFile(c.path);
    EXPECT_EQ(got ? "captured" : got.error().Text(), c.want) << c.path;
  }
  // Swapped between the look at its entry and the open: another file renamed over
  // it, or a FIFO put in its place (the open must not wait for a writer).
  const std::string swapped = Put("swapped.txt", "first");
  // Both files are regular, so after the rename a check of the file type alone would still pass.
  // Only comparing the opened file's identity with the entry seen earlier reveals the swap.
  const std::string other = Put("other.txt", "second");
  const std::string piped = Put("piped.txt", "first");
  KnowledgeSourceSeams seams;
  // Runs after the entry was accepted and before the open, which is the gap the second look has to
  // cover. Paths other than these two are left alone.
  seams.before_open = [&](const std::string& path) {
    if (path == swapped) std::filesystem::rename(other, swapped);
    if (path == piped) {
      std::filesystem::remove(piped);
      ASSERT_EQ(::mkfifo(piped.c_str(), 0600), 0);
    }
  };
  Bridge().ReplaceSourceSeamsForTesting(seams);
  for (const std::string& path : {swapped, piped}) {
    auto got = CaptureFile(path);
    EXPECT_EQ(got ? "captured" : got.error().Text(), "selected knowledge file changed while it was being authorized")
        << path;
  }
  // Covers every refusal above: each one happens before any bytes are stored and before the
  // pipeline is asked for anything.
  EXPECT_TRUE(Assets().empty());
  EXPECT_TRUE(requests_.empty());
}

TEST_F(KnowledgeFileTest, SixtyFourMebibytesAreTheLimit) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  // The limit is inclusive: 64 << 20 is 67108864 bytes, which is still captured, while one byte
  // more is skipped.
  auto at = CaptureFile(Sparse("at-limit.bin", int64_t{64} << 20));
  ASSERT_TRUE(at) << at.error().Text();
  ASSERT_TRUE(at->result);
  EXPECT_EQ(at->result->managed_asset->byte_size, int64_t{64} << 20);
  auto over = CaptureFile(Sparse("over-limit.bin", (int64_t{64} << 20) + 1));
  // Too large is an outcome and not an error, which lets a batch list the file under "skipped"
  // apart from the files that failed.
  ASSERT_TRUE(over) << over.error().Text();
  EXPECT_FALSE(over->result);
  EXPECT_EQ(over->skipped, "over-limit.bin（超过 64 MB）");
  EXPECT_EQ(Assets().size(), 1u);
}

TEST_F(KnowledgeFileTest, AFailedCaptureOrCopyLeavesNothingBehind) {
  const std::string pdf = Put("doc.pdf", kPDF);
  KnowledgeSourceSeams seams;
  seams.pdf_text = [](const std::string&) -> Result<control::PagedPDFText> { return TwoPages(kPages, false); };
  Bridge().ReplaceSourceSeamsForTesting(seams);
  // Makes the pipeline refuse after the file's bytes were stored, so the empty asset list at the
  // end shows that the stored asset is taken back.
  capture_error_ = Error::New("capture refused");
  // The PDF has a temporary copy to clean up besides its asset, while the note has just the asset.
  for (const std::string& path : {pdf, Put("note.md", "# Note\nbody")}) {
    auto got = CaptureFile(path);
    EXPECT_EQ(got ? "captured" : got.error().Text(), "capture refused") << path;
  }
  // Cleared so that the next failure can come from nothing but the missing temporary folder.
  capture_error_ = {};
  seams.temp_dir = files_.Join("no-such-folder");
  Bridge().ReplaceSourceSeamsForTesting(seams);
  // A failed copy fails the whole file. A failed extractor does not: "broken.pdf" above is still
  // captured, with its text left waiting for a model.
  auto copy = CaptureFile(pdf);
  ASSERT_FALSE(copy);
  EXPECT_TRUE(copy.error().Text().starts_with("create temporary knowledge PDF: ")) << copy.error().Text();
  EXPECT_TRUE(Assets().empty());
  EXPECT_TRUE(PDFCopies().empty());
  // The copy enforces the size limit itself, so a caller that has not checked the length is still
  // refused, and no partial file is left.
  EXPECT_EQ(SnapshotOpenedKnowledgePDF(std::string((int64_t{64} << 20) + 1, 'x'), "").error().Text(),
            "selected knowledge PDF exceeds 64 MB");
  EXPECT_TRUE(PDFCopies().empty());
}

// The chooser's title and filters, and what the answer says of a skipped file, read
// in the interface's language at the moment it opens.
TEST_F(KnowledgeFileTest, TheDialogReadsInTheInterfaceLanguage) {
  struct Case {
    const i18n::Messages& language;
    std::string title, supported, all, skipped;
  } cases[] = {
      {i18n::English(), "Add to my knowledge", "Supported documents and images", "All files",
       "big.bin (larger than 64 MB)"},
      {i18n::TraditionalChinese(), "新增到我的知識", "支援的文件與圖片", "所有檔案", "big.bin（超過 64 MB）"},
  };
  Start();
  auto m = app_->Methods();
  const Json request = Json::array({Json{{"tabId", "tab_k"}}});
  // One oversized file is enough for every language: it is skipped each time, so the store does
  // not change and the answer still carries a translated reason.
  const std::string big = Sparse("big.bin", (int64_t{64} << 20) + 1);
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the title, the filters and the skip reason must all be
    // looked up during this call and not kept from an earlier one.
    i18n::testing::ScopedInterface language(c.language);
    Answer({.open_paths = {big}});
    auto got = m["KnowledgeImportFiles"](Context::Background(), request);
    ASSERT_TRUE(got) << got.error().Text();
    // The window's list of dialogs grows with each pass, so the last entry is the one just opened.
    const shell::OpenDialogOptions dialog = window_.OpenDialogs().back();
    EXPECT_EQ(dialog.title, c.title);
    ASSERT_EQ(dialog.filters.size(), 2u);
    EXPECT_EQ(dialog.filters[0].name, c.supported);
    EXPECT_EQ(dialog.filters[1].name, c.all);
    EXPECT_EQ((*got)["skipped"], Json::array({c.skipped}));
  }
}

// A real user's folder holds README files in Latin-1 and PDFs named .txt: each is added
// with its bytes kept and its text marked unreadable, beside a Han note whose text is
// read, in whatever language the interface is; no batch stops and no vault error shows.
TEST_F(KnowledgeFileTest, FilesThatAreNotUTF8AreAddedUnreadInEitherLanguage) {
  Start();
  auto m = app_->Methods();
  const Json request = Json::array({Json{{"tabId", "tab_k"}}});
  const struct Language {
    const i18n::Messages& messages;
    // Goes into the file names and into the Han note's text, so the two passes do not import the
    // same names or the same readable text.
    std::string prefix;
  } languages[] = {{i18n::English(), "en-"}, {i18n::SimplifiedChinese(), "zh-"}};
  for (const Language& lang : languages) {
    i18n::testing::ScopedInterface language(lang.messages);
    // Each of the first four breaks UTF-8 differently: 0xE7 opens a three-byte sequence but an "o"
    // follows, 0x80 continues nothing, 0xE6 0x96 lacks its third byte, and 0xC0 0xAF is an
    // overlong "/". The readable note must stay last, because the checks below treat the final
    // entry as the exception.
    const struct File {
      std::string name, bytes, processing;
    } files[] = {
        {"latin1.txt", "Fran\xE7ois, caf\xE9 cr\xE8me\n", "no_reliable_path"},
        {"lone.md", "before \x80 after\n", "no_reliable_path"},
        {"cut.txt", "\xE4\xB8\xAD\xE6\x96", "no_reliable_path"},
        {"overlong.txt", "a\xC0\xAF b\n", "no_reliable_path"},
        {"笔记.txt", lang.prefix + "中文笔记：缓存与索引\n", "text_readable"},
    };
    std::vector<std::string> paths;
    for (const File& f : files) paths.push_back(Put(lang.prefix + f.name, f.bytes));
    const size_t assets = Assets().size();
    Answer({.open_paths = paths});
    auto got = m["KnowledgeImportFiles"](Context::Background(), request);
    ASSERT_TRUE(got) << got.error().Text();
    // An empty array and not null: null is what a cancelled dialog gives, whereas here files were
    // chosen and none failed.
    EXPECT_EQ((*got)["errors"], Json::array()) << lang.prefix;
    ASSERT_EQ((*got)["imported"].size(), std::size(files)) << lang.prefix;
    EXPECT_EQ(Assets().size(), assets + std::size(files)) << lang.prefix;
    for (size_t i = 0; i < std::size(files); ++i) {
      // Names and results are matched by index, so both must keep the order in which the dialog
      // returned the files.
      EXPECT_EQ((*got)["names"][i], lang.prefix + files[i].name);
      EXPECT_EQ((*got)["imported"][i]["processingStatus"], files[i].processing) << files[i].name;
    }
    // The stored text is the same bytes whichever language the person reads.
    const std::vector<cap::CaptureRequest> sent(requests_.end() - std::ssize(files), requests_.end());
    for (size_t i = 0; i + 1 < std::size(files); ++i)
      EXPECT_EQ(sent[i].content, kKnowledgePlaceholder) << lang.prefix << files[i].name;
    EXPECT_EQ(sent.back().content, files[std::size(files) - 1].bytes) << lang.prefix;
  }
}

TEST_F(KnowledgeFileTest, TheDialogsFilesAreImportedOneByOne) {
  // The dialog and its lists read as the Chinese interface shows them.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto m = app_->Methods();
  const Json request = Json::array({Json{{"tabId", "tab_k"}, {"tags", {"x"}}}});
  // Called before Start, so there is no window yet. The call must fail without opening a dialog,
  // which the count of one dialog further down confirms.
  auto early = m["KnowledgeImportFiles"](Context::Background(), request);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "桌面窗口尚未就绪");
  // The message follows the interface language, so callers have to recognise the error by its kind
  // and not by its words.
  EXPECT_TRUE(early.error().Is(kErrDesktopRuntime));
  Start();

  Answer({.open_paths = {}});
  auto cancelled = m["KnowledgeImportFiles"](Context::Background(), request);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  // Cancelling is a success with nothing in it. The lists are null here, while an import whose
  // files all failed gives an empty "imported" array.
  EXPECT_EQ(cancelled->dump(), R"({"imported":null,"skipped":null,"errors":null})");
  ASSERT_EQ(window_.OpenDialogs().size(), 1u);
  const shell::OpenDialogOptions dialog = window_.OpenDialogs()[0];
  EXPECT_EQ(dialog.title, "添加到我的知识");
  ASSERT_EQ(dialog.filters.size(), 2u);
  EXPECT_EQ(dialog.filters[0].name, "支持的文档与图片");
  EXPECT_EQ(dialog.filters[0].patterns,
            "*.md;*.markdown;*.txt;*.text;*.pdf;*.png;*.jpg;*.jpeg;*.webp;*.gif;*.heic;*.heif;*.json;*.yaml;*.yml;"
            "*.toml;*.go;*.ts;*.tsx;*.js;*.jsx;*.py;*.rs;*.java;*.c;*.cpp;*.h;*.hpp;*.css;*.html");
  EXPECT_EQ(dialog.filters[1].name, "所有文件");
  EXPECT_EQ(dialog.filters[1].patterns, "*");
  EXPECT_TRUE(dialog.default_name.empty());
  // The home folder first, never the folder the process started in.
  EXPECT_EQ(dialog.default_directory, detail::dialogDefaultDirectory(""));
  // Without this, the comparison above would also pass if both sides were empty.
  EXPECT_FALSE(dialog.default_directory.empty());
  EXPECT_FALSE(dialog.show_hidden || dialog.create_folders);
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});

  const std::string link = files_.Join("first.md");
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
  const std::string big = Sparse("big.bin", (int64_t{64} << 20) + 1);
  // Three fates in one batch: the link fails, the note is imported and the large file is skipped,
  // so no file stops the ones after it. The spaces around the second path must be trimmed, or that
  // file would not be found.
  Answer({.open_paths = {link, " " + Put("second.md", "# Second\ntext") + " ", big}});
  auto two = m["KnowledgeImportFiles"](Context::Background(), request);
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_EQ((*two)["imported"].size(), 1u);
  EXPECT_FALSE((*two)["imported"][0]["sourceId"].get<std::string>().empty());
  EXPECT_EQ((*two)["errors"], Json::array({"first.md: 所选的不是普通文件"}));
  EXPECT_EQ((*two)["skipped"], Json::array({"big.bin（超过 64 MB）"}));
  const std::optional<KnowledgeTabSnapshot> tab = Bridge().SnapshotTab("tab_k");
  ASSERT_TRUE(tab);
  // Rules out the case where the comparison below holds just because both project ids are empty.
  EXPECT_FALSE(LastRequest().project_id.empty());
  EXPECT_EQ(LastRequest().project_id, Bridge().ProjectIDFor(&*tab, ""));
  EXPECT_EQ(LastRequest().tags, std::vector<std::string>{"x"});
  // The count is of files imported, one here, not of the three chosen. The cancelled call before
  // it added no event.
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"files_imported 1"});

  // Every file failing raises nothing; a tab that is gone is told once files were chosen.
  Answer({.open_paths = {link}});
  auto failed = m["KnowledgeImportFiles"](Context::Background(), request);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["imported"], Json::array());
  // The dialog after a choice opens in the chosen files' folder.
  ASSERT_EQ(window_.OpenDialogs().size(), 3u);
  // The remembered folder shows in the third dialog, after the second one returned files. The
  // first had to fall back to the default because nothing had been chosen yet.
  EXPECT_EQ(window_.OpenDialogs()[2].default_directory, files_.path());
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{"files_imported 1"});
  // The leading space makes this a different id. Tab ids are matched exactly, although chosen
  // paths are trimmed.
  auto gone = m["KnowledgeImportFiles"](Context::Background(), Json::array({Json{{"tabId", " tab_k"}}}));
  EXPECT_EQ(gone ? "imported" : gone.error().Text(), "要导入知识的标签页已不可用");
  Answer({.open_error = Error::New("portal failed")});
  EXPECT_EQ(m["KnowledgeImportFiles"](Context::Background(), request).error().Text(), "portal failed");
  // No tab and the global scope give no project.
  Answer({.open_paths = {Put("third.md", "third")}});
  ASSERT_TRUE(m["KnowledgeImportFiles"](Context::Background(), Json::array({Json::object()})));
  EXPECT_EQ(LastRequest().project_id, "");
  Answer({.open_paths = {Put("fourth.md", "fourth")}});
  ASSERT_TRUE(m["KnowledgeImportFiles"](Context::Background(),
                                        Json::array({Json{{"tabId", "tab_k"}, {"scope", "GLOBAL"}}})));
  // The same tab gave a project earlier, so the global scope overrides the tab, and it is accepted
  // in upper case.
  EXPECT_EQ(LastRequest().project_id, "");
}

// What a person reads beside each file that was not added, and of a call refused as
// a whole, in each interface language: a file that is not a regular one, an empty
// one, one gone since it was chosen, a text file that is blank (refused by the
// capture, in the library's words), a PDF whose temporary copy has no folder to go
// to (the temporary folder removed), and a tab that is gone.
TEST_F(KnowledgeFileTest, ARefusedFileIsSaidInTheInterfacesLanguage) {
  KnowledgeSourceSeams seams;
  // This folder is never created, so the PDF fails at its temporary copy, before any extractor
  // could run.
  seams.temp_dir = files_.Join("removed-temporary-folder");
  Bridge().ReplaceSourceSeamsForTesting(seams);
  Start();
  auto m = app_->Methods();
  const std::string link = files_.Join("link.md");
  ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
  const std::string empty = Put("empty.md", "");
  const std::string gone = files_.Join("gone.md");
  const std::string blank = Put("blank.md", " \n\t\n");
  const std::string pdf = Put("doc.pdf", kPDF);
  struct Language {
    const i18n::Messages* messages;
    // In the order of the chosen files, since the whole list is compared at once. Each entry is
    // the file's name, a colon and the translated reason.
    std::vector<std::string> errors;
    std::string tab_gone;
  } languages[] = {
      {&i18n::English(),
       {"link.md: selected knowledge file is not a regular file", "empty.md: managed source asset metadata is invalid",
        "gone.md: lstat " + gone + ": No such file or directory",
        "blank.md: knowledge capture requires non-empty content",
        "doc.pdf: create temporary knowledge PDF: No such file or directory"},
       "knowledge import tab is unavailable"},
      {&i18n::SimplifiedChinese(),
       {"link.md: 所选的不是普通文件", "empty.md: 文件是空的，不能作为来源保存",
        "gone.md: 无法查看 " + gone + "：没有那个文件或目录", "blank.md: 要加入知识的内容是空的",
        "doc.pdf: 无法创建 PDF 的临时副本：没有那个文件或目录"},
       "要导入知识的标签页已不可用"},
      {&i18n::TraditionalChinese(),
       {"link.md: 所選的不是一般檔案", "empty.md: 檔案是空的，無法作為來源儲存",
        "gone.md: 無法查看 " + gone + "：沒有此一檔案或目錄", "blank.md: 要加入知識的內容是空的",
        "doc.pdf: 無法建立 PDF 的暫存副本：沒有此一檔案或目錄"},
       "要匯入知識的分頁已無法使用"},
  };
  for (const Language& l : languages) {
    // Names the failing language in the test output, as the tab message differs in all three.
    SCOPED_TRACE(l.tab_gone);
    i18n::testing::ScopedInterface said(*l.messages);
    Answer({.open_paths = {link, empty, gone, blank, pdf}});
    auto got = m["KnowledgeImportFiles"](Context::Background(), Json::array({Json{{"tabId", "tab_k"}}}));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)["imported"], Json::array());
    EXPECT_EQ((*got)["errors"], Json(l.errors));
    // A file that would import without trouble, so the missing tab is the sole reason for the
    // refusal.
    Answer({.open_paths = {Put("kept.md", "kept")}});
    // Sent as a page's message through the dispatcher, because the reply built there is what
    // carries "error" and "forms"; calling the method directly gives just an error value.
    const std::string message =
        Json{{"name", "KnowledgeImportFiles"}, {"args", Json::array({Json{{"tabId", "gone"}}})}}.dump();
    Result<Json> reply = ParseJson(shell::Dispatch(m, Context::Background(), message));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["error"], l.tab_gone);
    // Beside its words the refusal in every language, for a later switch.
    EXPECT_EQ((*reply)["forms"], (Json{{"en", languages[0].tab_gone},
                                       {"zh", languages[1].tab_gone},
                                       {"zh-TW", languages[2].tab_gone}}));
  }
  // Said or not, a refusal is the one a caller checks for.
  i18n::testing::ScopedInterface chinese(i18n::SimplifiedChinese());
  auto link_got = CaptureFile(link);
  ASSERT_FALSE(link_got);
  // The translated refusal must still match its error kind, so code that tests for it works in any
  // interface language.
  EXPECT_TRUE(link_got.error().Is(kErrKnowledgeFileNotRegular));
  EXPECT_EQ(SnapshotOpenedKnowledgePDF(std::string((int64_t{64} << 20) + 1, 'x'), "").error().Text(), "所选 PDF 超过 64 MB");
  // Includes the blank note, whose capture was refused in the pipeline, and "kept.md", which was
  // never captured because its tab was gone.
  EXPECT_TRUE(Assets().empty());
  EXPECT_TRUE(PDFCopies().empty());
  EXPECT_EQ(requests_.size(), 3u);  // the blank file's capture, in each language, refused
  EXPECT_EQ(ChangesSoFar(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune::desktop
