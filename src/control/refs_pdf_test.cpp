/*
 * Checks PDF extraction at three depths: with stub extractors for the wording of notes and for
 * page spans, with the real pdftotext and python3 on a PDF built in memory, and with plain shell
 * commands for exit status, output cap and timeout. Tests that need pdftotext or python3 skip
 * themselves when it is missing from /usr/bin and /bin. Several tests change process-wide state,
 * namely the extractor slot, the command limits and PATH, and put it back before they end, so they
 * must not run in parallel within one process.
 */
#include "control/refs_pdf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/test_wait.h"
#include "control/refs_read.h"
#include "fileutil/test_util.h"
#include "proc/command.h"

namespace kestrune::control {
namespace {

using namespace std::chrono_literals;
using fileutil::testing::TempDir;
using fileutil::testing::WriteFileOrDie;

// A PDF whose pages show the given lines of text ("" for an empty page).
std::string MakePDF(const std::vector<std::string>& pages) {
  // Objects are numbered by their position in this list, starting at 1: catalog 1, page tree 2,
  // font 3, then a page and its content stream for each entry. Page i is object 4 + 2i and its
  // stream 5 + 2i, so two pages give kids 4 and 6 and seven objects in all. Adding an object
  // before the pages means shifting these formulas.
  std::vector<std::string> objs;
  std::string kids;
  const size_t n = pages.size();
  for (size_t i = 0; i < n; ++i) kids += Sprintf("%d 0 R ", 4 + 2 * i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", kids, n));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t i = 0; i < n; ++i) {
    // The text goes into a PDF string literal unescaped, so callers must pass text without
    // backslashes or unbalanced parentheses.
    std::string stream = pages[i].empty() ? "" : "BT /F1 12 Tf 72 720 Td (" + pages[i] + ") Tj ET";
    objs.push_back(
        Sprintf("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                ">> /Contents %d 0 R >>",
                5 + 2 * i));
    objs.push_back(Sprintf("<< /Length %d >>\nstream\n%s\nendstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Recorded before the object is appended, since the cross-reference table needs the byte
    // position where each object begins.
    offsets.push_back(out.size());
    out += Sprintf("%d 0 obj\n%s\nendobj\n", i + 1, objs[i]);
  }
  size_t xref = out.size();
  out += Sprintf("xref\n0 %d\n0000000000 65535 f \n", objs.size() + 1);
  // Each entry has to be exactly 20 bytes, which is why there is a space before the newline.
  for (size_t off : offsets) out += Sprintf("%010d 00000 n \n", off);
  // The size counts the reserved entry 0 as well, so seven objects give 8. The doubled percent
  // signs are format escapes and come out as "%%EOF".
  out += Sprintf("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", objs.size() + 1, xref);
  return out;
}

// Installs an extractor for one test and restores the default after it.
struct ExtractorFor {
  explicit ExtractorFor(PDFTextExtractor e) { detail::setPDFTextExtractor(std::move(e)); }
  // Resets to the default and not to the extractor found at construction, so when one of these is
  // nested in another, the outer stub is gone once the inner one is destroyed.
  ~ExtractorFor() { detail::setPDFTextExtractor({}); }
};

// Covers the four outcomes of readPDFRef: a failure, blank text, text, and truncated text. The
// third case shows that only the ends are trimmed, while the "\r\n" inside stays as it was.
TEST(ReadPDFRef, NotesThroughTheExtractor) {
  struct Case {
    Result<PDFText> got;
    std::string want;
  } cases[] = {
      {Fail(Error::New("pdftotext and Python PDF libraries are not available")),
       "[PDF file /w/a.pdf, 42 bytes — text extraction unavailable: pdftotext and Python PDF libraries are "
       "not "
       "available. If this is a scanned/image-only PDF, use OCR or an available multimodal/vision tool with "
       "this "
       "path.]"},
      {PDFText{" \n\f \n", "pdftotext", false},
       "[PDF file /w/a.pdf, 42 bytes — no extractable text found. It may be scanned/image-only; use OCR or "
       "an "
       "available multimodal/vision tool with this path.]"},
      {PDFText{"\n  Title\r\nbody  \n", "Python PDF library", false},
       "[PDF text extracted from /w/a.pdf using Python PDF library]\nTitle\r\nbody"},
      {PDFText{"cut", "pdftotext", true},
       "[PDF text extracted from /w/a.pdf using pdftotext; truncated to the first "
       "65536 bytes]\ncut"},
  };
  for (auto& c : cases) {
    // The stub captures c by reference, which is fine because it is replaced at the end of each
    // round, while c is still alive.
    ExtractorFor use([&](const std::string&) { return c.got; });
    EXPECT_EQ(detail::readPDFRef("/w/a.pdf", 42), c.want);
  }
}

// The input has four pieces: "one\r\nline", an empty one, "  three " and an empty one after the
// last form feed. Two of them survive, numbered 1 and 3, and the spans must cut exactly their text
// out of the joined string.
TEST(ExtractPDFText, PagesAndSpans) {
  ExtractorFor use([](const std::string&) {
    return Result<PDFText>(PDFText{"one\r\nline\f\f  three \f", "x", true});
  });
  auto got = ExtractPDFText("/w/a.pdf");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "one\nline\n\nthree");
  ASSERT_EQ(got->pages.size(), 2u);
  EXPECT_EQ(got->pages[0].Page, 1);
  EXPECT_EQ(got->text.substr(got->pages[0].Start, got->pages[0].End - got->pages[0].Start), "one\nline");
  EXPECT_EQ(got->pages[1].Page, 3);
  EXPECT_EQ(got->text.substr(got->pages[1].Start, got->pages[1].End - got->pages[1].Start), "three");
  EXPECT_TRUE(got->truncated);
  // Takes over from the first stub, which is still in scope, to show that an extractor's error
  // reaches the caller unchanged.
  ExtractorFor fail([](const std::string&) { return Result<PDFText>(Fail(Error::New("boom"))); });
  EXPECT_EQ(ExtractPDFText("/w/a.pdf").error().Text(), "boom");
}

// The real programs on a two-page document whose second page is empty; the name
// begins with "-" and must still be read as a file.
class RealPDF : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("-report.PDF");
    WriteFileOrDie(path_, MakePDF({"Hello from page one", ""}));
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(RealPDF, Pdftotext) {
  // The fixed search path decides whether to skip, whereas ExtractPDFText below looks the program
  // up in the PATH of the process.
  auto prog = proc::LookPath("pdftotext", "/usr/bin:/bin");
  if (!prog) GTEST_SKIP() << "pdftotext is not installed";
  auto got = detail::runPDFTextCommand(*prog, {"-enc", "UTF-8", "-layout", path_, "-"});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto paged = ExtractPDFText(path_);
  ASSERT_TRUE(paged.has_value()) << paged.error().Text();
  EXPECT_EQ(paged->extractor, "pdftotext");
  EXPECT_EQ(paged->text, "Hello from page one");
  // The blank second page leaves no span, just as it leaves no text.
  ASSERT_EQ(paged->pages.size(), 1u);
  EXPECT_EQ(paged->pages[0].Page, 1);
  // Through a reference: the ".PDF" name takes the PDF route.
  auto body = detail::readFileRef("-report.PDF", dir_.path());
  ASSERT_TRUE(body.has_value());
  // The header shows the absolute path although the reference was relative, because readFileRef
  // hands the resolved path to readPDFRef.
  EXPECT_EQ(body->body, "[PDF text extracted from " + path_ + " using pdftotext]\nHello from page one");
}

TEST_F(RealPDF, PythonScriptWithPypdf) {
  auto python = proc::LookPath("python3", "/usr/bin:/bin");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  auto got = detail::runPDFTextCommand(*python, {"-c", std::string(detail::kPDFExtractScript), path_});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // The script ends the first page with a newline, writes the form feed that precedes the second
  // page, and prints nothing for that page as it is empty.
  EXPECT_EQ(got->text, "Hello from page one\n\f");
  // A document the library cannot read fails with its error output appended.
  WriteFileOrDie(dir_.Join("bad.pdf"), "not a pdf");
  auto bad = detail::runPDFTextCommand(*python,
                                       {"-c", std::string(detail::kPDFExtractScript), dir_.Join("bad.pdf")});
  ASSERT_FALSE(bad.has_value());
  // The interpreter exits with status 1 on an uncaught exception, and its traceback on stderr
  // forms the rest of the message.
  EXPECT_TRUE(bad.error().Text().starts_with("exit status 1: ")) << bad.error().Text();
}

// The programs are found on the search path, absolute entries only, and a failing
// pdftotext hands over to the script.
TEST_F(RealPDF, DefaultExtractorFallbacks) {
  auto python = proc::LookPath("python3", "/usr/bin:/bin");
  if (!python) GTEST_SKIP() << "python3 is not installed";
  const std::string bin = dir_.Join("bin"), pybin = dir_.Join("py");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(pybin.c_str(), 0755), 0);
  WriteFileOrDie(bin + "/pdftotext", "#!/bin/sh\necho 'Syntax Error: broken' >&2\nexit 1\n", 0755);
  ASSERT_EQ(::symlink(python->c_str(), (pybin + "/python3").c_str()), 0);
  const std::string old_path = Getenv("PATH").value_or("");
  struct Case {
    std::string path;
    std::string want;  // the text, or the error after "!"
  } cases[] = {
      {bin + ":" + pybin, "Hello from page one\n\f"},
      {bin,
       "!pdftotext failed (exit status 1: Syntax Error: broken), and Python PDF libraries are not available"},
      {dir_.Join("none"), "!pdftotext and Python PDF libraries are not available"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Setenv("PATH", c.path));
    auto got = detail::extractPDFTextDefault(path_);
    // PATH is restored before the checks on the result, because a failed ASSERT returns from the
    // test at once and would leave the altered value to later tests.
    ASSERT_FALSE(Setenv("PATH", old_path));
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().Text(), c.want.substr(1)) << c.path;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Text();
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->extractor, "Python PDF library");
  }
}

TEST(RunPDFTextCommand, ExitStatusOutputCapAndStderr) {
  auto sh = proc::LookPath("sh", "/usr/bin:/bin");
  ASSERT_TRUE(sh.has_value());
  // Writes 70000 bytes against a cap of 65536. The run still succeeds, since excess output is
  // discarded rather than refused, and text on stderr does not turn exit status 0 into a failure.
  auto big = detail::runPDFTextCommand(*sh, {"-c", "head -c 70000 /dev/zero | tr '\\0' a; echo err >&2"});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->text.size(), kPDFOutputLimit);
  EXPECT_TRUE(big->truncated);
  auto fail =
      detail::runPDFTextCommand(*sh, {"-c", "echo 'no supported Python PDF library found' >&2; exit 2"});
  ASSERT_FALSE(fail.has_value());
  EXPECT_EQ(fail.error().Text(), "exit status 2: no supported Python PDF library found");
  auto silent = detail::runPDFTextCommand(*sh, {"-c", "exit 3"});
  EXPECT_EQ(silent.error().Text(), "exit status 3");
  auto noisy = detail::runPDFTextCommand(*sh, {"-c", "head -c 70000 /dev/zero | tr '\\0' e >&2; exit 1"});
  // The capped stderr is a run of "e" with the marker on a line of its own after it.
  EXPECT_TRUE(noisy.error().Text().ends_with("eee\n…[truncated]…"));
}

// Killed and gone, or killed and waiting for whoever adopted it to reap it.
bool Ended(int pid) {
  // Signal 0 delivers nothing and just tests whether the process can be found.
  if (::kill(pid, 0) != 0) return true;
  // A line read, not a stream iterated: the stream's buffer throws "No such process"
  // when the process is reaped between the open and the read, where getline only fails.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.empty()) return true;
  // The state letter follows the command name, which is in parentheses and may itself contain
  // spaces or ")", hence the search from the end. In "812 (sleep) Z 1" the parenthesis is at index
  // 10 and the state at 12; "Z" marks a zombie.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// A grandchild that sleeps on: the limit ends the run and kills the whole group.
TEST(RunPDFTextCommand, TimeoutKillsTheTree) {
  TempDir dir;
  auto sh = proc::LookPath("sh", "/usr/bin:/bin");
  ASSERT_TRUE(sh.has_value());
  // A limit the shell has written its pid file well within, however loaded the machine;
  // the grandchild still outlasts it by far.
  auto before = detail::setPDFCommandLimits({3s, 200ms});
  const std::string pidfile = dir.Join("pid");
  // The shell records the pid of its background sleep and then waits, so the shell itself is still
  // running when the limit strikes.
  auto got = detail::runPDFTextCommand(*sh, {"-c", "sleep 30 & echo $! > " + pidfile + "; wait"});
  // Restored before the first assertion, so a failure here cannot leave the short limits to other
  // tests.
  detail::setPDFCommandLimits(before);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "PDF text extraction timed out");
  const int pid = std::stoi(fileutil::testing::ReadFileOrDie(pidfile));
  bool gone = false;
  // Polls up to a deadline, because the killed process may take a moment to vanish after the run
  // has returned.
  for (auto until = std::chrono::steady_clock::now() + kTestEventWait;
       !gone && std::chrono::steady_clock::now() < until;) {
    gone = Ended(pid);
    if (!gone) Context::Background().WaitFor(10ms);
  }
  EXPECT_TRUE(gone) << "grandchild " << pid << " still runs";
}

}  // namespace
}  // namespace kestrune::control
