// PDF files as text for @-references and for knowledge capture: the text comes from
// outside programs (pdftotext, else a Python PDF library through a short script),
// each run bounded in time and in output, and a failure becomes a note for the model
// rather than an error for the turn.
//
//   std::string body = detail::readPDFRef("/abs/report.pdf", size);  // never fails
//   auto pages = ExtractPDFText("/abs/report.pdf");                    // text with page spans
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::control {

inline constexpr size_t kPDFOutputLimit = 65536;

// One page of extracted text: the 1-based page number and its bytes [Start, End) in
// the joined text.
struct PDFPageSpan {
  int Page = 0;
  int64_t Start = 0;
  int64_t End = 0;
};

struct PDFText {
  std::string text;
  std::string extractor;  // "pdftotext" or "Python PDF library"
  bool truncated = false;
};

struct PagedPDFText {
  std::string text;  // non-empty pages, trimmed, one blank line between them
  std::string extractor;
  bool truncated = false;
  std::vector<PDFPageSpan> pages;
};

// The extractor's text split at form feeds into numbered pages.
Result<PagedPDFText> ExtractPDFText(const std::string& path);

using PDFTextExtractor = std::function<Result<PDFText>(const std::string& path)>;

namespace detail {

// The body of a PDF reference's block: the text under a header, or a note saying why
// there is none. size is the caller's status of the file.
std::string readPDFRef(const std::string& path, int64_t size);

// Replaces the extractor both entry points use (an empty one restores the default);
// returns the one before.
PDFTextExtractor setPDFTextExtractor(PDFTextExtractor extractor);
Result<PDFText> extractPDFTextDefault(const std::string& path);

// The first of python3, python and py on the search path (absolute entries only).
Result<std::string> findPython();

// How long one program may run, and how long its output may stay open after the kill.
struct PDFCommandLimits {
  std::chrono::nanoseconds run{std::chrono::seconds(8)};
  std::chrono::nanoseconds after_kill{std::chrono::seconds(1)};
};
PDFCommandLimits setPDFCommandLimits(PDFCommandLimits limits);

struct CommandText {
  std::string text;
  bool truncated = false;
};
// Runs program with args in a process group of its own, killed whole at the time
// limit; stdout and stderr are kept up to kPDFOutputLimit bytes each.
Result<CommandText> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args);

// The script handed to the interpreter with -c; its first argument is the PDF path.
extern const std::string_view kPDFExtractScript;

}  // namespace detail
}  // namespace kestrune::control
