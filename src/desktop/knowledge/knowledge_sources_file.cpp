/*
 * Imports local files picked in a dialog into the knowledge store, one capture per file. Each path
 * is opened with a check that it is still the file first looked at, read up to a limit, typed by
 * content and extension, stored as an asset, then given whatever text can be drawn from it before
 * the capture is made. The asset is stored ahead of the capture that names it, so a guard discards
 * it if a later step fails. One file's outcome lands in a shared result as imported, skipped or
 * failed and does not stop the others. The JSON field tables at the top serve both encoding and
 * decoding.
 */
#include "desktop/knowledge/knowledge_sources_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_shown.h"
#include "desktop/knowledge/knowledge_sources_text.h"
#include "event/event.h"
#include "fileref/sniff.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "knowledge/source_assets.h"
#include "knowledge/text_quality.h"
#include "platform/shell/window.h"

namespace kestrune::desktop {
namespace {

namespace cap = knowledge::capture;

constexpr auto kImportRequestFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgeImportRequest::tab_id, json::Omit::kEmpty},
    json::Field{"scope", &DesktopKnowledgeImportRequest::scope, json::Omit::kEmpty},
    json::Field{"tags", &DesktopKnowledgeImportRequest::tags, json::Omit::kEmpty},
    json::Field{"recursive", &DesktopKnowledgeImportRequest::recursive});
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeImportRequest, kImportRequestFields, "KnowledgeImportRequest");

// The first three lists are marked kNever and so stay in the encoded record even with nothing in
// them; names is left out when empty.
constexpr auto kImportResultFields = json::Fields(
    json::Field{"imported", &DesktopKnowledgeImportResult::imported, json::Omit::kNever},
    json::Field{"skipped", &DesktopKnowledgeImportResult::skipped, json::Omit::kNever},
    json::Field{"errors", &DesktopKnowledgeImportResult::errors, json::Omit::kNever},
    json::Field{"names", &DesktopKnowledgeImportResult::names, json::Omit::kEmpty});
KESTRUNE_WIRE_RECORD(DesktopKnowledgeImportResult, kImportResultFields, "KnowledgeImportResult");

constexpr auto kWebImportRequestFields = json::Fields(
    json::Field{"tabId", &DesktopKnowledgeWebImportRequest::tab_id, json::Omit::kEmpty},
    json::Field{"url", &DesktopKnowledgeWebImportRequest::url},
    json::Field{"scope", &DesktopKnowledgeWebImportRequest::scope, json::Omit::kEmpty},
    json::Field{"tags", &DesktopKnowledgeWebImportRequest::tags, json::Omit::kEmpty});
KESTRUNE_WIRE_REQUEST(DesktopKnowledgeWebImportRequest, kWebImportRequestFields, "KnowledgeWebImportRequest");

// Entries in both tables are lower case and keep the leading dot, because lookups compare whole
// strings. Pass them the form KnowledgeExtension returns: ".PNG" or "png" would not match.
constexpr std::string_view kImageExtensions[] = {".gif", ".jpg", ".jpeg", ".png", ".webp", ".heic", ".heif"};
// An extension here lets a file count as text even when its media type does not begin with
// "text/". The bytes must still pass the checks in DecideOther.
constexpr std::string_view kTextExtensions[] = {
    ".c",   ".h",   ".go",  ".js",   ".md",   ".py",   ".rs",   ".ts",   ".cpp",  ".css",  ".hpp",     ".htm",
    ".jsx", ".tsx", ".txt", ".yml",  ".html", ".java", ".json", ".text", ".toml", ".yaml", ".markdown"};

bool In(std::span<const std::string_view> table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

std::string TooLarge(std::string_view path) { return i18n::SayF(i18n::text::kSkippedTooLargeFmt, filepath::Base(path)); }

// At most limit+1 bytes of the open file, so that a larger one is told apart.
Result<std::string> ReadBounded(const fileutil::File& file, int64_t limit) {
  std::string out;
  std::array<char, 1 << 16> buf;
  while (static_cast<int64_t>(out.size()) <= limit) {
    // Never zero inside the loop: with a limit of 10 and 10 bytes held, it asks for 1 more, and
    // the loop ends at 11. A request for zero bytes would make read return 0 and look like the end
    // of the file.
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit + 1 - static_cast<int64_t>(out.size())));
    ssize_t n = ::read(file.fd(), buf.data(), want);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so the same read is tried again.
      if (errno == EINTR) continue;
      return Fail(
          i18n::SayError(i18n::text::kKnowledgeFileReadFmt, file.Name(), fileutil::SystemErrnoError(errno)));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

bool LooksLikePDF(std::string_view content) { return content.size() > 4 && content.starts_with("%PDF-"); }

// Cuts parameters off the detected type, so "text/html; charset=utf-8" becomes "text/html" and can
// be compared as a plain string.
std::string SniffedType(std::string_view content) {
  std::string sniffed = fileref::DetectContentType(content);
  return strings::ToLower(strings::TrimSpace(strings::Cut(sniffed, ";").before));
}

// Discards a stored asset unless the capture that names it committed.
class AssetGuard {
 public:
  AssetGuard(knowledge::Service& service, knowledge::ManagedSourceAsset asset)
      : service_(service), asset_(std::move(asset)) {}
  // A copy would carry its own kept_ flag and could discard an asset that the other copy had been
  // told to keep.
  AssetGuard(const AssetGuard&) = delete;
  AssetGuard& operator=(const AssetGuard&) = delete;
  ~AssetGuard() {
    // A destructor has no way to report a failure, so the result of the discard is dropped.
    if (!kept_) (void)service_.DiscardUnreferencedSourceAsset(asset_);
  }
  void Keep() { kept_ = true; }

 private:
  knowledge::Service& service_;
  knowledge::ManagedSourceAsset asset_;
  bool kept_ = false;
};

// Coverage for a source counted as a single whole. The decisions below set units_readable to 1
// once its text is usable, and a PDF replaces the total with its page count.
knowledge::SourceCoverage OneUnit() {
  knowledge::SourceCoverage c;
  c.units_total = 1;
  return c;
}

// A skip is a successful Result that carries a reason, which is how RecordKnowledgeFileOutcome
// tells it from an error.
KnowledgeFileOutcome Skip(std::string reason) {
  KnowledgeFileOutcome out;
  out.skipped = std::move(reason);
  return out;
}

// The defaults describe a file from which no text was drawn. The Decide functions change the
// statuses only once they have something better, so an early return from them leaves a complete,
// valid verdict.
struct TextDecision {
  std::string processing = "no_reliable_path";
  std::string text_status = "unavailable";
  std::string content{kKnowledgePlaceholder};
  std::string title;
  knowledge::SourceCoverage coverage = OneUnit();
  std::vector<cap::EvidenceAnchor> anchors;
};

// Two kinds of failure are kept apart. If the temporary copy cannot be made, copy_err is set and
// the caller fails the file; if extraction fails or its text is judged unreliable, the file is
// still captured with the placeholder and waits for the model.
void DecidePDF(const KnowledgeSourceSeams& seams, std::string_view content, TextDecision& d, Error& copy_err) {
  // A .pdf file without the PDF signature keeps the "no_reliable_path" default and is never handed
  // to the extractor.
  if (!LooksLikePDF(content)) return;
  Result<std::string> copy = SnapshotOpenedKnowledgePDF(content, seams.temp_dir);
  if (!copy) {
    copy_err = copy.error();
    return;
  }
  // Declared before extraction so that the copy is unlinked on each return below. The extractor
  // reads by path, so the file has to exist until then.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{*copy};
  d.processing = "waiting_for_model";
  // A seam, when set, stands in for the real extractor.
  auto extract = seams.pdf_text ? seams.pdf_text : control::ExtractPDFText;
  Result<control::PagedPDFText> pages = extract(*copy);
  if (!pages) return;  // the model may read the pages later; the placeholder stands
  // Text that comes without page spans counts as one unit, so the total is never zero.
  int64_t n = pages->pages.empty() ? 1 : static_cast<int64_t>(pages->pages.size());
  d.coverage.units_total = n;
  // A returned error means the text is unreliable. Stopping here keeps that text out of the
  // capture, though the page count set above remains.
  if (ValidateKnowledgeExtractedText(pages->text, "pdf")) return;
  d.content = pages->text;
  d.processing = "text_readable";
  d.text_status = "available";
  d.coverage.units_readable = n;
  for (const control::PDFPageSpan& p : pages->pages) {
    d.anchors.push_back(cap::EvidenceAnchor{.structure_path = Sprintf("pdf/page/%d", p.Page),
                                            .start = p.Start, .end = p.End, .page = p.Page});
  }
  // The unread remainder is counted as one extra unit. With 3 pages extracted, units_total becomes
  // 4, units_readable stays 3, and the failed unit is index 3, the one after the last page read.
  if (pages->truncated) {
    d.processing = "partially_readable";
    d.text_status = "partial";
    d.coverage.units_total = n + 1;
    d.coverage.failed_units = {n};
  }
}

void DecideOther(std::string_view ext, std::string_view content, std::string_view media_type,
                 std::string_view base, TextDecision& d) {
  // The zero byte needs its own test because it is valid UTF-8. Beyond that, either the media type
  // or the extension is enough: a .json file typed "application/json" gets in by its extension.
  bool text = content.find('\0') == std::string_view::npos && strings::ValidUTF8(content) &&
              (media_type.starts_with("text/") || KnowledgeTextFileExtension(ext));
  if (!text) return;
  bool readable = false;
  if (ext == ".html" || ext == ".htm") {
    Result<KnowledgeHTMLText> page = ExtractKnowledgeHTML(content, base);
    if (page) {
      d.content = page->text;
      d.title = page->title;
      d.anchors = page->anchors;
      readable = !strings::IsBlank(d.content);
    } else {
      // Markup that could not be read leaves empty content in place of the placeholder, and the
      // statuses keep their defaults.
      d.content.clear();
    }
  } else {
    d.content = std::string(content);
    // The anchors are computed from the same bytes that become the content, unlike HTML, where
    // they come with the extracted text.
    d.anchors = StructuredTextAnchors(content);
    readable = !strings::IsBlank(d.content);
  }
  // Blank text keeps the default statuses, so a file of spaces is captured but not marked
  // readable.
  if (!readable) return;
  d.processing = "text_readable";
  d.text_status = "available";
  d.coverage.units_readable = 1;
}

}  // namespace

void to_json(Json& j, const DesktopKnowledgeImportRequest& v) { json::Encode(j, v, kImportRequestFields); }
Error FromJson(const Json& j, DesktopKnowledgeImportRequest* out) {
  return json::Decode(j, out, kImportRequestFields, "DesktopKnowledgeImportRequest");
}
void to_json(Json& j, const DesktopKnowledgeImportResult& v) { json::Encode(j, v, kImportResultFields); }
Error FromJson(const Json& j, DesktopKnowledgeImportResult* out) {
  return json::Decode(j, out, kImportResultFields, "DesktopKnowledgeImportResult");
}
void to_json(Json& j, const DesktopKnowledgeWebImportRequest& v) { json::Encode(j, v, kWebImportRequestFields); }
Error FromJson(const Json& j, DesktopKnowledgeWebImportRequest* out) {
  return json::Decode(j, out, kWebImportRequestFields, "DesktopKnowledgeWebImportRequest");
}

// Gives the three lists a value, if an empty one. RecordKnowledgeFileOutcome dereferences them
// without a check, so a result passed to it has to start here.
DesktopKnowledgeImportResult NewDesktopKnowledgeImportResult() {
  return DesktopKnowledgeImportResult{.imported = std::vector<cap::CaptureResult>{},
                                      .skipped = std::vector<std::string>{},
                                      .errors = std::vector<std::string>{},
                                      .names = {}};
}

// A blank id is a success with no tab. An id that names no current tab is refused, rather than
// letting the import go on as though no tab had been given.
Result<std::optional<KnowledgeTabSnapshot>> KnowledgeImportTab(KnowledgeDesktop& bridge, std::string_view tab_id) {
  if (strings::IsBlank(tab_id)) return std::optional<KnowledgeTabSnapshot>();
  std::optional<KnowledgeTabSnapshot> tab = bridge.SnapshotTab(tab_id);
  if (!tab) return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeImportTabGone, kErrKnowledgeImportTab));
  return tab;
}

// Looks at the path, opens it, then looks at the opened descriptor and requires the same file both
// times. Without the second look, a path replaced between the two calls would be read as if it had
// been the file first checked.
Result<AuthorizedKnowledgeFile> OpenAuthorizedKnowledgeFile(
    const std::string& path, const std::function<void(const std::string&)>& before_open) {
  struct stat first {};
  // lstat does not follow a final symbolic link, so a link is refused below as not regular,
  // whatever it points to.
  if (::lstat(path.c_str(), &first) != 0)
    return Fail(i18n::SayError(i18n::text::kKnowledgeFileLookFmt, path, fileutil::SystemErrnoError(errno)));
  if (!S_ISREG(first.st_mode))
    return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeFileNotRegular, kErrKnowledgeFileNotRegular));
  // Runs in the gap between the check and the open, where a replaced path has to be caught.
  if (before_open) before_open(path);
  // O_NONBLOCK: a FIFO swapped in must not hold the import until a writer comes.
  fileutil::File file = TRY(fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  AuthorizedKnowledgeFile out{.file = std::move(file)};
  if (::fstat(out.file.fd(), &out.info) != 0)
    return Fail(
        i18n::SayError(i18n::text::kKnowledgeFileOpenedLookFmt, path, fileutil::SystemErrnoError(errno)));
  // Device and inode are compared together because an inode number is unique only within one
  // device.
  if (!S_ISREG(out.info.st_mode) || out.info.st_dev != first.st_dev || out.info.st_ino != first.st_ino)
    return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeFileChanged, kErrKnowledgeFileChanged));
  // Reads of a regular file never block; the flag only mattered for the open.
  int flags = ::fcntl(out.file.fd(), F_GETFL);
  // fcntl returns -1 on failure, and clearing a bit in that value would ask for nearly every flag,
  // hence the test.
  if (flags >= 0) (void)::fcntl(out.file.fd(), F_SETFL, flags & ~O_NONBLOCK);
  return out;
}

// Lower-cases the result, so "/a/Report.PDF" gives ".pdf", the form the tables and comparisons
// here expect.
std::string KnowledgeExtension(std::string_view path) {
  return strings::ToLower(filepath::Ext(filepath::Base(filepath::Clean(path))));
}

bool IsKnowledgeImageExtension(std::string_view ext) { return In(kImageExtensions, ext); }
bool KnowledgeTextFileExtension(std::string_view ext) { return In(kTextExtensions, ext); }

// The extension chooses which signature must be present, so JPEG bytes in a file named .png do not
// pass. The size tests come first because substr throws when its start lies past the end.
bool IsVerifiedKnowledgeImage(std::string_view ext, std::string_view c) {
  if (ext == ".gif") return c.size() >= 6 && (c.starts_with("GIF87a") || c.starts_with("GIF89a"));
  if (ext == ".jpg" || ext == ".jpeg") return c.size() >= 3 && c.starts_with("\xFF\xD8\xFF");
  if (ext == ".png") return c.size() >= 8 && c.starts_with("\x89PNG\r\n\x1A\n");
  // Bytes 4 to 7 hold the RIFF length, which varies, so the two markers around it are matched
  // separately.
  if (ext == ".webp") return c.size() >= 12 && c.starts_with("RIFF") && c.substr(8, 4) == "WEBP";
  if (ext == ".heic" || ext == ".heif") {
    // The box type "ftyp" sits at offset 4, after a four-byte length, and the major brand follows
    // at offset 8.
    if (c.size() < 12 || c.substr(4, 4) != "ftyp") return false;
    std::string_view brand = c.substr(8, 4);
    return brand.starts_with("hei") || brand == "mif1";
  }
  return false;
}

// Content outranks the extension. A PDF or image gets the type its name suggests only if its
// signature agrees; otherwise the sniffed type stands.
std::string DetectedKnowledgeAssetMediaType(std::string_view ext, std::string_view content,
                                            const fileref::MimeTable& mime) {
  std::string sniffed = SniffedType(content);
  if (ext == ".pdf") return LooksLikePDF(content) ? "application/pdf" : sniffed;
  if (IsKnowledgeImageExtension(ext)) {
    if (!IsVerifiedKnowledgeImage(ext, content)) return sniffed;
    // Both spellings share one type, as .jpg and .jpeg do below; the remaining image extensions
    // become the subtype without their dot, so ".webp" gives "image/webp".
    if (ext == ".heic" || ext == ".heif") return "image/heic";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    return "image/" + std::string(ext.substr(1));
  }
  std::string by_ext = strings::ToLower(strings::TrimSpace(strings::Cut(mime.TypeByExtension(ext), ";").before));
  // Only plain text is refined by extension, since sniffing cannot tell one text format from
  // another. If the table maps .json to "application/json", a JSON file sniffed as "text/plain"
  // gets that type, while sniffed "text/html" would be left alone.
  if (!by_ext.empty() && sniffed == "text/plain") return by_ext;
  return sniffed.empty() ? "application/octet-stream" : sniffed;
}

// Only "pdf" text is rated; any other format is accepted without being looked at.
Error ValidateKnowledgeExtractedText(std::string_view text, std::string_view format) {
  if (format != "pdf") return {};
  knowledge::TextQualityAssessment rating = knowledge::AssessExtractedText(text);
  if (!rating.reliable) return Errorf("PDF extracted text is not reliable (%s)", rating.code);
  return {};
}

// Writes the bytes already in memory to a new file instead of handing out the original path, so
// the extractor sees the same content that was stored. On success the caller owns the file and
// must remove it.
Result<std::string> SnapshotOpenedKnowledgePDF(std::string_view content, const std::string& dir) {
  std::error_code ec;
  // The overload taking ec reports failure with an empty path instead of throwing, which the next
  // line turns into "/tmp".
  std::string base = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (base.empty()) base = "/tmp";
  std::string name = filepath::JoinElems({base, "kestrune-knowledge-pdf-XXXXXX.pdf"});
  // The 4 is the length of ".pdf", which must stay after the X characters. The call rewrites those
  // characters in place, so name then holds the real path.
  int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);  // 0600
  if (fd < 0)
    return Fail(i18n::SayError(i18n::text::kKnowledgePDFCopyFmt, fileutil::SystemErrnoError(errno)));
  fileutil::File file(fd, name);
  // Failures after the file exists go through here, so that no partial copy is left in the
  // directory.
  auto fail = [&](Error err) -> Result<std::string> {
    (void)file.Close();
    ::unlink(name.c_str());
    return Fail(std::move(err));
  };
  if (static_cast<int64_t>(content.size()) > kKnowledgeFileLimit)
    return fail(i18n::SayError(i18n::text::kKnowledgePDFTooLarge));
  if (Error err = file.WriteAll(content)) return fail(err);
  if (::fsync(file.fd()) != 0)
    return fail(i18n::SayError(i18n::text::kKnowledgePDFSyncFmt, fileutil::SystemErrnoError(errno)));
  if (Error err = file.Close()) return fail(err);
  return name;
}

// Order matters: nothing is stored until the size and emptiness checks pass, and the guard takes
// over as soon as the asset exists. An oversized file is a skip, while an empty one is an error.
Result<KnowledgeFileOutcome> CaptureKnowledgeFile(const Context& ctx, KnowledgeDesktop& bridge,
                                                  knowledge::Service& service, std::string_view raw_path,
                                                  std::string_view project_id, const std::vector<std::string>& tags) {
  const KnowledgeSourceSeams seams = bridge.SourceSeams();
  const std::string path = filepath::Clean(strings::TrimSpace(raw_path));
  AuthorizedKnowledgeFile opened = TRY(OpenAuthorizedKnowledgeFile(path, seams.before_open));
  // Spares the read when the size is already over the limit. The check after reading is still
  // needed, as the file may grow in between.
  if (opened.info.st_size > kKnowledgeFileLimit) return Skip(TooLarge(path));
  std::string content = TRY(ReadBounded(opened.file, kKnowledgeFileLimit));
  if (static_cast<int64_t>(content.size()) > kKnowledgeFileLimit) return Skip(TooLarge(path));
  (void)opened.file.Close();
  // The store holds no asset of no bytes and would refuse it by its metadata; said
  // here, before anything is written, in the words a person reads.
  if (content.empty()) return Fail(i18n::SayError(i18n::text::kKnowledgeFileEmpty));

  const std::string ext = KnowledgeExtension(path);
  const std::string base = filepath::Base(path);
  const fileref::MimeTable& mime = seams.mime ? *seams.mime : fileref::MimeTable::System();
  const std::string media_type = DetectedKnowledgeAssetMediaType(ext, content, mime);

  size_t offset = 0;
  // Hands out content in pieces and returns 0 once offset reaches the end. It refers to local
  // variables, so it must not be called after this function returns.
  knowledge::Service::AssetReader reader = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, content.size() - offset);
    std::memcpy(buf, content.data() + offset, k);
    offset += k;
    return k;
  };
  Result<knowledge::ManagedSourceAsset> asset = service.StoreSourceAsset(reader, media_type, knowledge::kMaxSourceAssetBytes);
  if (!asset) {
    // The store can fail after it has already published the asset, and then passes it inside the
    // error. No guard exists yet at this point, so the discard is done by hand.
    if (const auto* published = asset.error().As<knowledge::ManagedSourceAsset>(); published && !published->id.empty())
      (void)service.DiscardUnreferencedSourceAsset(*published);
    return Fail(asset.error());
  }
  AssetGuard guard(service, *asset);

  TextDecision d;
  Error copy_err;
  if (ext == ".pdf") {
    DecidePDF(seams, content, d, copy_err);
    if (copy_err) return Fail(copy_err);
  } else if (!IsKnowledgeImageExtension(ext)) {
    DecideOther(ext, content, media_type, base, d);
  } else if (IsVerifiedKnowledgeImage(ext, content)) {
    d.processing = "waiting_for_model";
  }

  cap::CaptureRequest req;
  req.source_type = ext == ".pdf" ? "pdf" : "file";
  // Only HTML extraction supplies a title here; other files go by their file name.
  req.title = d.title.empty() ? base : d.title;
  req.location = path;
  req.workspace_root = filepath::Dir(path);
  req.content = std::move(d.content);
  req.project_id = std::string(project_id);
  req.tags = tags;
  req.mime = media_type;
  req.managed_asset = *asset;
  req.processing_status = d.processing;
  req.text_status = d.text_status;
  req.coverage = d.coverage;
  req.anchors = std::move(d.anchors);
  cap::CaptureResult result = TRY(bridge.capture()(ctx, service, std::move(req)));
  // Must follow the successful capture. Any earlier, and a failed capture would leave an asset
  // that nothing names.
  guard.Keep();
  KnowledgeFileOutcome out;
  out.result = std::move(result);
  return out;
}

// Returns true only for an imported file. Expects a result made by
// NewDesktopKnowledgeImportResult.
bool RecordKnowledgeFileOutcome(DesktopKnowledgeImportResult& into, std::string_view path,
                                Result<KnowledgeFileOutcome> outcome) {
  if (!outcome) {
    // The capture's and the store's refusals are the library's, in its English words;
    // each file's line says them as the call's own refusals are said.
    into.errors->push_back(filepath::Base(filepath::Clean(strings::TrimSpace(path))) + ": " +
                           ShowStoredKnowledgeReason(outcome.error()).Text());
    return false;
  }
  if (!outcome->skipped.empty()) {
    into.skipped->push_back(outcome->skipped);
    return false;
  }
  // Relies on an outcome holding either a skip reason or a result, as CaptureKnowledgeFile
  // produces them. names grows in step with imported, so equal indexes refer to the same file.
  into.imported->push_back(std::move(*outcome->result));
  into.names.push_back(filepath::Base(filepath::Clean(strings::TrimSpace(path))));
  return true;
}

Result<DesktopKnowledgeImportResult> KnowledgeImportFiles(KnowledgeDesktop& bridge,
                                                          const DesktopKnowledgeImportRequest& request) {
  shell::Window* window = bridge.host().KnowledgeWindow();
  if (window == nullptr) return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeDesktopRuntimeUnavailable, kErrDesktopRuntime));
  // The shared pointer keeps the service alive through the loop, where the captures and their
  // guards use it by reference.
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  shell::OpenDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kAddToKnowledgeTitle));
  options.filters = {{std::string(i18n::Say(i18n::text::kSupportedDocumentsFilter)),
                      "*.md;*.markdown;*.txt;*.text;*.pdf;*.png;*.jpg;*.jpeg;*.webp;*.gif;*.heic;*.heif;*.json;*.yaml;"
                      "*.yml;*.toml;*.go;*.ts;*.tsx;*.js;*.jsx;*.py;*.rs;*.java;*.c;*.cpp;*.h;*.hpp;*.css;*.html"},
                     {std::string(i18n::Say(i18n::text::kAllFilesFilter)), "*"}};
  options.default_directory = bridge.DialogFolder();
  std::vector<std::string> paths = TRY(window->OpenFilesDialog(options));
  if (!paths.empty()) bridge.RememberDialogChoice(paths.front());
  // A cancelled dialog is a success with a default result. It returns before the tab lookup, so
  // cancelling never reports a missing tab.
  if (paths.empty()) return DesktopKnowledgeImportResult{};
  // Looked up after the dialog closes, so a tab that went away while it was open is noticed before
  // any file is read.
  std::optional<KnowledgeTabSnapshot> tab = TRY(KnowledgeImportTab(bridge, request.tab_id));
  const std::string project_id = bridge.ProjectIDFor(tab ? &*tab : nullptr, request.scope);
  const Context ctx = bridge.BootContext();
  DesktopKnowledgeImportResult result = NewDesktopKnowledgeImportResult();
  for (const std::string& path : paths)
    RecordKnowledgeFileOutcome(result, path, CaptureKnowledgeFile(ctx, bridge, *service, path, project_id, request.tags));
  // Sent once for the whole batch with the number imported: 3 imported and 2 skipped sends "3",
  // and a batch with no imports sends nothing.
  if (!result.imported->empty()) bridge.EmitKnowledgeChanged("files_imported", std::to_string(result.imported->size()));
  return result;
}

}  // namespace kestrune::desktop
