/*
 * Runs outside programs to turn a PDF into text and serves that text in two shapes: readPDFRef
 * gives one string for a prompt, ExtractPDFText gives joined text with byte spans per page. Both
 * take the current extractor from a global slot. The default one tries pdftotext first, then a
 * Python interpreter with the embedded script, and both go through runPDFTextCommand, which
 * applies the time limit and the output cap. The slot and the limits share one mutex, held just
 * for the copy or swap and not while a program runs.
 */
#include "control/refs_pdf.h"

#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "proc/command.h"
#include "proc/run.h"
#include "proc/tree.h"

namespace kestrune::control {
namespace detail {

// Pages are separated by a form feed; an empty page prints nothing but still counts.
const std::string_view kPDFExtractScript = R"PY(import sys
path = sys.argv[1]
def emit(pages):
    first = True
    for text in pages:
        if not first:
            sys.stdout.write("\f")
        first = False
        if text:
            sys.stdout.write(text)
            sys.stdout.write("\n")
try:
    try:
        from pypdf import PdfReader
    except ImportError:
        from PyPDF2 import PdfReader
    reader = PdfReader(path)
    emit((page.extract_text() or "") for page in reader.pages)
    sys.exit(0)
except ImportError:
    pass
try:
    import pdfplumber
except ImportError:
    sys.stderr.write("no supported Python PDF library found")
    sys.exit(2)
with pdfplumber.open(path) as pdf:
    emit((page.extract_text() or "") for page in pdf.pages)
)PY";

namespace {

std::mutex g_mu;
PDFTextExtractor g_extractor;  // empty: the default
PDFCommandLimits g_limits;

// Hands out a copy, so the extractor is called with g_mu released. A replacement made during an
// extraction therefore takes effect from the next call on.
PDFTextExtractor CurrentExtractor() {
  std::lock_guard lock(g_mu);
  if (g_extractor) return g_extractor;
  return extractPDFTextDefault;
}

PDFCommandLimits CurrentLimits() {
  std::lock_guard lock(g_mu);
  return g_limits;
}

// Keeps the first kPDFOutputLimit bytes and says whether any were dropped; it takes
// everything, so a program that writes more runs to its end.
class LimitedBuffer : public proc::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Cannot wrap below zero, because the append below never lets buf_ grow past the limit. With
    // 65530 bytes kept and 10 arriving, room is 6: six bytes are appended and truncated_ is set.
    // Output of exactly 65536 bytes is not marked as truncated.
    size_t room = kPDFOutputLimit - buf_.size();
    if (data.size() > room) truncated_ = true;
    buf_.append(data.substr(0, std::min(room, data.size())));
  }
  std::string String() const {
    std::lock_guard lock(mu_);
    return buf_;
  }
  bool Truncated() const {
    std::lock_guard lock(mu_);
    return truncated_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
  bool truncated_ = false;
};

Result<std::string> LookPath(std::string_view name) {
  return proc::LookPath(name, Getenv("PATH").value_or(""));
}

}  // namespace

PDFTextExtractor setPDFTextExtractor(PDFTextExtractor extractor) {
  std::lock_guard lock(g_mu);
  // After the swap the parameter holds the previous extractor, which is what the caller gets back
  // to restore later.
  std::swap(g_extractor, extractor);
  return extractor;
}

PDFCommandLimits setPDFCommandLimits(PDFCommandLimits limits) {
  std::lock_guard lock(g_mu);
  std::swap(g_limits, limits);
  return limits;
}

Result<std::string> findPython() {
  for (std::string_view name : {"python3", "python", "py"}) {
    if (auto found = LookPath(name)) return *found;
  }
  return Fail(Error::New("python not found"));
}

Result<CommandText> runPDFTextCommand(const std::string& program, const std::vector<std::string>& args) {
  // Copied once, so a change of limits during the run does not affect it.
  const PDFCommandLimits limits = CurrentLimits();
  // Independent of any caller: the limit alone ends the run.
  auto [ctx, cancel] = WithTimeout(Context::Background(), limits.run);
  auto out = std::make_shared<LimitedBuffer>();
  auto err = std::make_shared<LimitedBuffer>();
  auto cmd = std::make_shared<proc::Command>(ctx, program, args);
  cmd->std_in = proc::Stdio::Null();
  cmd->std_out = proc::Stdio::To(out);
  cmd->std_err = proc::Stdio::To(err);
  cmd->wait_delay = limits.after_kill;
  proc::SetCancelKillsTree(cmd.get());
  proc::RunOptions opts;
  opts.cancel_wait_grace = limits.after_kill;
  Error run_err = proc::RunCommand(ctx, cmd, opts).err;
  // Must be sampled before cancel(), so that the cleanup cancel is not mistaken for the time
  // limit.
  const bool timed_out = ctx.Done();
  cancel();
  // A timeout wins over whatever error the killed program reported, and the partial output is
  // dropped.
  if (timed_out) return Fail(Error::New("PDF text extraction timed out"));
  if (run_err) {
    std::string stderr_text(strings::TrimSpace(err->String()));
    // A program that failed without a word leaves just its run error, such as "exit status 3".
    if (stderr_text.empty()) return Fail(run_err);
    if (err->Truncated()) stderr_text += "\n…[truncated]…";
    return Fail(Errorf("%w: %s", run_err, stderr_text));
  }
  return CommandText{out->String(), out->Truncated()};
}

Result<PDFText> extractPDFTextDefault(const std::string& path) {
  // An absolute path can never be read as an option, whatever the file is called.
  std::string abs = path;
  if (auto a = filepath::Abs(path)) abs = *a;
  Error pdftotext_err;
  if (auto prog = LookPath("pdftotext")) {
    auto run = runPDFTextCommand(*prog, {"-enc", "UTF-8", "-layout", abs, "-"});
    // Success ends the search even when the text is empty: a scanned PDF that pdftotext reads
    // without error is not tried again with Python.
    if (run) return PDFText{run->text, "pdftotext", run->truncated};
    pdftotext_err = run.error();
  }
  auto python = findPython();
  if (!python) {
    if (pdftotext_err) {
      // The earlier failure is kept in the message, so that a broken pdftotext is not reported as
      // a missing one.
      return Fail(Errorf("pdftotext failed (%v), and Python PDF libraries are not available", pdftotext_err));
    }
    return Fail(Error::New("pdftotext and Python PDF libraries are not available"));
  }
  auto run = runPDFTextCommand(*python, {"-c", std::string(kPDFExtractScript), abs});
  if (run) return PDFText{run->text, "Python PDF library", run->truncated};
  if (pdftotext_err) {
    return Fail(
        Errorf("pdftotext failed (%v), Python PDF extraction failed (%w)", pdftotext_err, run.error()));
  }
  return Fail(run.error());
}

std::string readPDFRef(const std::string& path, int64_t size) {
  auto got = CurrentExtractor()(path);
  if (!got) {
    return Sprintf(
        "[PDF file %s, %d bytes — text extraction unavailable: %v. If this is a scanned/image-only PDF, use "
        "OCR or "
        "an available multimodal/vision tool with this path.]",
        path, size, got.error());
  }
  // Trimming also removes form feeds, so a document made up of blank pages alone ends in the "no
  // extractable text" note.
  std::string_view text = strings::TrimSpace(got->text);
  if (text.empty()) {
    return Sprintf(
        "[PDF file %s, %d bytes — no extractable text found. It may be scanned/image-only; use OCR or an "
        "available "
        "multimodal/vision tool with this path.]",
        path, size);
  }
  std::string body = Sprintf("[PDF text extracted from %s using %s", path, got->extractor);
  if (got->truncated) body += Sprintf("; truncated to the first %d bytes", kPDFOutputLimit);
  body += "]\n";
  body.append(text);
  return body;
}

}  // namespace detail

Result<PagedPDFText> ExtractPDFText(const std::string& path) {
  auto got = detail::CurrentExtractor()(path);
  if (!got) return Fail(got.error());
  PagedPDFText out{"", got->extractor, got->truncated, {}};
  std::string text = strings::ReplaceAll(got->text, "\r\n", "\n");
  int page = 0;
  // The counter advances for blank pieces too, so page numbers match the document. "one\nline\f\f
  // three " gives page 1 at [0, 8) and page 3 at [10, 15): the blank page adds no text, and the
  // two separator bytes belong to neither span.
  for (const std::string& piece : strings::Split(text, "\f")) {
    ++page;
    std::string_view trimmed = strings::TrimSpace(piece);
    if (trimmed.empty()) continue;
    if (!out.text.empty()) out.text += "\n\n";
    // Taken after the separator is added and before the text is, so the span covers the trimmed
    // page exactly.
    const auto start = static_cast<int64_t>(out.text.size());
    out.text.append(trimmed);
    out.pages.push_back({page, start, static_cast<int64_t>(out.text.size())});
  }
  return out;
}

}  // namespace kestrune::control
