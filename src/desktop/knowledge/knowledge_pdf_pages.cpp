// PDF page rendering for a knowledge model: `pdftoppm` in a private folder, its
// output files read back through a root handle and checked as PNG images.

#include "desktop/knowledge/knowledge_pdf_pages.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/context.h"
#include "base/env.h"
#include "base/filepath.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "fileutil/file.h"
#include "fileutil/os_error.h"
#include "fileutil/root.h"
#include "fileutil/root_strict.h"
#include "knowledge/service.h"
#include "proc/run.h"
#include "sandbox/bwrap.h"
#include "sandbox/settings.h"

namespace kestrune::desktop {
namespace {

// Turns PDF bytes into checked PNG pages held in memory, and checks the headers of model images in
// general. A rendering goes one way: a fresh folder, the PDF written into it, a command line built
// and run, and the numbered output files read back, checked and sorted. The folder belongs to a
// local value, so an early error return removes it just as success does. The self-test sends a
// small built-in PDF down the same path and settles once whether the process has a renderer.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// A folder of its own in the system's temporary directory, removed with all it
// holds when the value goes.
class RenderDir {
 public:
  // mkdtemp rewrites the six X characters in place, so after the call templ holds the real path of
  // the new folder.
  static Result<RenderDir> Make() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string templ = filepath::JoinElems({base, "kestrune-knowledge-render-XXXXXX"});
    if (::mkdtemp(templ.data()) == nullptr)
      return Fail(Errorf("create PDF render folder: %w", fileutil::SystemErrnoError(errno)));
    // The value takes over the folder before the chmod, so a failing chmod still has the folder
    // removed on the way out.
    RenderDir dir(templ);
    if (::chmod(templ.c_str(), 0700) != 0)
      return Fail(Errorf("protect PDF render folder: %w", fileutil::SystemErrnoError(errno)));
    return dir;
  }
  // Emptying the source's path leaves one owner: the moved-from value's destructor sees an empty
  // path and removes nothing.
  RenderDir(RenderDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  RenderDir& operator=(RenderDir&&) = delete;
  ~RenderDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // links are removed, never followed
  }
  const std::string& path() const { return path_; }

 private:
  explicit RenderDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

Error WritePrivateFile(const std::string& path, std::string_view bytes) {
  // O_EXCL makes the open fail if anything already has this name, a link included, so the PDF
  // never lands in an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("write PDF for rendering: %w", fileutil::SystemErrnoError(errno));
  fileutil::File file(fd, path);
  TRY(file.WriteAll(bytes));
  // The result of closing is returned as well, because some write errors surface only then.
  return file.Close();
}

// The page number of "page-N.png": N a decimal integer, a sign and leading zeros
// allowed; nullopt for any other name and for numbers below 1.
std::optional<int64_t> PageNumberOf(std::string_view name) {
  constexpr std::string_view kPrefix = "page-", kSuffix = ".png";
  // The prefix and suffix take 9 characters, so a name needs at least 10; "page-.png" stops here.
  // The length test also keeps the subtraction below from wrapping. For "page-07.png", 11
  // characters long, two digits are left and the result is 7.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts a minus but not a plus. A second sign
  // does not help a name: "+-5" parses as -5 and fails the range test.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Parsing must use up all the characters, which refuses "1x"; a number too large for int64_t
  // arrives here as an error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || n < 1) return std::nullopt;
  return n;
}

// The command line: bubblewrap around the program when it confines here, with the
// render folder as the only place it may write and no network.
Result<std::vector<std::string>> RenderCommandLine(const std::string& binary, const std::string& dir, bool confine) {
  // The last page asked for is 65, one over the limit, so a 70-page document gives 65 files and is
  // refused by count without its other pages being rendered. At 144 dots per inch a 72-point side
  // becomes 144 pixels. The final argument is the prefix from which the program forms names such
  // as "page-1.png", the form PageNumberOf reads.
  std::vector<std::string> args = {binary,  "-f", "1", "-l", std::to_string(kMaxKnowledgePDFPages + 1),
                                   "-png",  "-r", "144", filepath::JoinElems({dir, "source.pdf"}),
                                   filepath::JoinElems({dir, "page"})};
  if (!confine) return args;
  auto launcher = sandbox::FindLauncher({dir});
  // With no launcher found the plain command line is used, whereas a failure to build the
  // launcher's options below fails the rendering.
  if (!launcher) return args;
  sandbox::Confinement settings;
  settings.mode = "enforce";
  settings.write_roots = {dir};
  settings.network = false;
  std::vector<std::string> line = {*launcher};
  auto options = TRY(sandbox::BwrapOptions(settings));
  line.insert(line.end(), options.begin(), options.end());
  line.push_back("--");
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Runs line.front() with the rest as its arguments under a time limit. Standard output is dropped,
// since the pages arrive as files; the start of standard error is kept for the error text.
Error RunRenderer(const std::vector<std::string>& line, std::chrono::nanoseconds timeout) {
  auto limited = WithTimeout(Context::Background(), timeout);
  auto cmd = std::make_shared<proc::Command>(limited.ctx, line.front(),
                                             std::vector<std::string>(line.begin() + 1, line.end()));
  auto stderr_writer = std::make_shared<LimitedDesktopWriter>(kKnowledgePDFStderrLimit);
  cmd->std_in = proc::Stdio::Null();
  cmd->std_out = proc::Stdio::Null();
  cmd->std_err = proc::Stdio::To(stderr_writer);
  proc::RunOptions options;
  options.track = true;
  proc::RunResult run = proc::RunCommand(limited.ctx, cmd, options);
  limited.cancel();
  if (!run.err) return {};
  return Errorf("render PDF pages: %w: %s", run.err, strings::TrimSpace(stderr_writer->Contents()));
}

Result<std::vector<DesktopRenderedPDFPage>> ReadRenderedPages(const std::string& dir) {
  std::vector<std::pair<int64_t, std::string>> found;
  std::error_code ec;
  // A listing error ends the loop through ec and is reported after it, so a partly read folder is
  // not taken for a complete result.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status looks at the entry itself, so a link is skipped even when it points to a
    // regular file, and so is a pipe.
    if (it->symlink_status().type() != std::filesystem::file_type::regular) continue;
    std::string name = it->path().filename().string();
    if (auto page = PageNumberOf(name)) found.emplace_back(*page, std::move(name));
  }
  if (ec) return Fail(Errorf("list rendered PDF pages: %w", fileutil::SystemErrnoError(ec.value())));
  auto root = TRY(fileutil::Root::Open(dir, fileutil::RootLinks::kRefuse));
  std::vector<DesktopRenderedPDFPage> pages;
  // Pages already read are overwritten before the error leaves, so a bad third page does not leave
  // the first two in freed memory.
  auto fail = [&](Error err) -> Result<std::vector<DesktopRenderedPDFPage>> {
    ClearDesktopRenderedPDFPages(pages);
    return Fail(std::move(err));
  };
  const Error invalid = Error::New("renderer produced an invalid PNG page");
  for (auto& [page, name] : found) {
    auto bytes = fileutil::ReadFileRootStrictReauthorizedBounded(&root, name, kMaxKnowledgePDFPageFileBytes);
    if (!bytes) return fail(invalid);
    if (VerifyCompilationImage("image/png", *bytes)) {
      // These bytes have not joined pages yet, so fail would not reach them and they are cleared
      // here.
      knowledge::clearBytes(*bytes);
      return fail(invalid);
    }
    pages.push_back({page, std::move(*bytes)});
  }
  // Directory order is unspecified. Sorting by number puts 10 after 2, which sorting by name would
  // not; equal numbers keep the order they were listed in.
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.page < b.page; });
  if (pages.empty() || static_cast<int64_t>(pages.size()) > kMaxKnowledgePDFPages)
    return fail(Error::New("renderer produced an unsupported page count"));
  return pages;
}

// Expects type already in lower case and one of the four supported kinds, because whatever is not
// WebP, PNG or JPEG is tested as GIF.
Error VerifyHeader(std::string_view type, std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  if (type == "image/webp") {
    int w = 0, h = 0;
    if (!WebPGetInfo(data, bytes.size(), &w, &h)) return Error::New("invalid WebP header");
    return {};
  }
  // stb_image recognises a format from the bytes alone, so without this test a PNG declared as
  // JPEG would pass.
  bool signature = type == "image/png"    ? bytes.starts_with(kPngSignature)
                   : type == "image/jpeg" ? bytes.starts_with("\xFF\xD8\xFF")
                                          : bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (!signature) return Errorf("not a %s image", type);
  // stb_image takes the length as an int, so a larger size must be refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Error::New("image is too large");
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp))
    return Errorf("%s", stbi_failure_reason() ? stbi_failure_reason() : "unreadable image header");
  if (w <= 0 || h <= 0) return Error::New("image has no dimensions");
  return {};
}

}  // namespace

PdftoppmKnowledgeRenderer::PdftoppmKnowledgeRenderer(std::string binary, std::chrono::nanoseconds timeout,
                                                     bool confine)
    : binary_(std::move(binary)), timeout_(timeout), confine_(confine) {}

// dir is destroyed after the return value is built, so the pages are in memory before their files
// go.
Result<std::vector<DesktopRenderedPDFPage>> PdftoppmKnowledgeRenderer::RenderPDF(std::string_view pdf) {
  RenderDir dir = TRY(RenderDir::Make());
  TRY(WritePrivateFile(filepath::JoinElems({dir.path(), "source.pdf"}), pdf));
  auto line = TRY(RenderCommandLine(binary_, dir.path(), confine_));
  TRY(RunRenderer(line, timeout_));
  return ReadRenderedPages(dir.path());
}

std::string KnowledgePDFSelfTestFixture() {
  const std::vector<std::string> objects = {
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n",
      "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n",
      "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Resources << >> /Contents 4 0 R >>\nendobj\n",
      "4 0 obj\n<< /Length 0 >>\nstream\n\nendstream\nendobj\n",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (const std::string& object : objects) {
    // The offset is taken before the object is appended, so it marks the object's first byte: 9
    // for object 1, right after the header line.
    offsets.push_back(pdf.size());
    pdf += object;
  }
  const size_t xref = pdf.size();
  // Five entries: the free entry 0 and the four objects. An entry must be exactly 20 bytes, hence
  // the space before its newline.
  pdf += "xref\n0 5\n0000000000 65535 f \n";
  for (size_t offset : offsets) pdf += Sprintf("%010d 00000 n \n", offset);
  pdf += Sprintf("trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", xref);
  return pdf;
}

std::shared_ptr<KnowledgePDFPageRenderer> selfTestKnowledgePDFRenderer(std::string_view path_list) {
  auto binary = proc::LookPath("pdftoppm", path_list);
  if (!binary) return nullptr;
  auto renderer = std::make_shared<PdftoppmKnowledgeRenderer>(*binary);
  auto pages = renderer->RenderPDF(KnowledgePDFSelfTestFixture());
  if (!pages) return nullptr;
  const bool one = pages->size() == 1 && pages->front().page == 1;
  ClearDesktopRenderedPDFPages(*pages);
  return one ? renderer : nullptr;
}

std::shared_ptr<KnowledgePDFPageRenderer> SelfTestedKnowledgePDFRenderer() {
  static std::once_flag once;
  static std::shared_ptr<KnowledgePDFPageRenderer> renderer;
  // Concurrent first callers wait here for one result. A null result is kept too, so a later
  // change of PATH has no effect.
  std::call_once(once, [] { renderer = selfTestKnowledgePDFRenderer(kestrune::Getenv("PATH").value_or("")); });
  return renderer;
}

Error VerifyCompilationImage(std::string_view media_type, std::string_view bytes) {
  // Emptiness is tested before the type, so empty bytes of an unsupported type are reported as
  // empty.
  if (bytes.empty()) return Error::New("verified image is empty");
  const std::string type = strings::ToLower(strings::TrimSpace(media_type));
  if (type != "image/gif" && type != "image/png" && type != "image/jpeg" && type != "image/webp")
    return Error::New("image format is not supported for model input");
  if (Error err = VerifyHeader(type, bytes)) return Errorf("decode verified image: %w", err);
  return {};
}

// The entries stay in the vector with their page numbers; what is overwritten is the image bytes.
void ClearDesktopRenderedPDFPages(std::vector<DesktopRenderedPDFPage>& pages,
                                  const knowledge::ByteClearObserver& observer) {
  for (DesktopRenderedPDFPage& page : pages) knowledge::clearOwnedBytes(observer, page.png);
}

}  // namespace kestrune::desktop
