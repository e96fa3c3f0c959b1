// PDF pages as images for a knowledge model that reads images: the pages of a PDF
// whose text is unusable are rendered by the system's `pdftoppm` into PNG files in
// a private temporary folder, read back without following links and checked to be
// real PNG images. A PDF is outside input, so the program only ever gets a page
// limit, a time limit and a folder of its own, and runs confined when bubblewrap is
// there; nothing of a rendering stays on disk.
//
//   auto renderer = SelfTestedKnowledgePDFRenderer();  // null: no usable pdftoppm
//   if (renderer) pages = TRY(renderer->RenderPDF(pdf_bytes));
//   ...
//   ClearDesktopRenderedPDFPages(pages);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "knowledge/protected.h"
#include "proc/command.h"

namespace kestrune::desktop {

// Pages a document may give; one more is rendered only to tell that it has too many.
inline constexpr int64_t kMaxKnowledgePDFPages = 64;
inline constexpr std::chrono::seconds kKnowledgePDFRenderTimeout{30};
inline constexpr size_t kKnowledgePDFStderrLimit = 8192;
inline constexpr int64_t kMaxKnowledgePDFPageFileBytes = 16 * 1024 * 1024;

struct DesktopRenderedPDFPage {
  int64_t page = 0;  // from 1
  std::string png;
};

class KnowledgePDFPageRenderer {
 public:
  virtual ~KnowledgePDFPageRenderer() = default;
  // Pages 1 to 64 of pdf in page order, each a checked PNG.
  virtual Result<std::vector<DesktopRenderedPDFPage>> RenderPDF(std::string_view pdf) = 0;
};

// The renderer over a `pdftoppm` found on the search path.
class PdftoppmKnowledgeRenderer final : public KnowledgePDFPageRenderer {
 public:
  // confine: run under bubblewrap when it is there (the program's choice); tests
  // of a planted program on the search path run it directly.
  explicit PdftoppmKnowledgeRenderer(std::string binary,
                                     std::chrono::nanoseconds timeout = kKnowledgePDFRenderTimeout,
                                     bool confine = true);
  Result<std::vector<DesktopRenderedPDFPage>> RenderPDF(std::string_view pdf) override;
  const std::string& binary() const { return binary_; }

 private:
  std::string binary_;
  std::chrono::nanoseconds timeout_;
  bool confine_;
};

// A byte sink that keeps the first `remaining` bytes and swallows the rest, so that
// a talkative program is never stopped by a full buffer.
class LimitedDesktopWriter final : public proc::Writer {
 public:
  explicit LimitedDesktopWriter(size_t limit) : remaining_(limit) {}
  void Write(std::string_view data) override;
  std::string Contents() const;

 private:
  mutable std::mutex mu_;
  std::string buffer_;
  size_t remaining_;
};

// The process's renderer: the first call finds `pdftoppm` and renders the fixture
// with it once; a program that does not give exactly page 1 leaves the process
// without a renderer (null), and so does its absence. Later calls reuse the answer.
std::shared_ptr<KnowledgePDFPageRenderer> SelfTestedKnowledgePDFRenderer();
// The same settled once on the search path path_list, for tests of its once-guard.
std::shared_ptr<KnowledgePDFPageRenderer> selfTestKnowledgePDFRenderer(std::string_view path_list);

// A one-page PDF 1.4 document, built in memory.
std::string KnowledgePDFSelfTestFixture();

// Error unless bytes read as an image of media_type (GIF, PNG, JPEG or WebP); only
// the header is read, no pixel is decoded.
Error VerifyCompilationImage(std::string_view media_type, std::string_view bytes);

// Every page's bytes overwritten with zeros (each shown to observer first).
void ClearDesktopRenderedPDFPages(std::vector<DesktopRenderedPDFPage>& pages,
                                  const knowledge::ByteClearObserver& observer = nullptr);

}  // namespace kestrune::desktop
