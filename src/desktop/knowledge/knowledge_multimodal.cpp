// The multimodal payload of a knowledge model call.

#include "desktop/knowledge/knowledge_multimodal.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "knowledge/compile/manifest.h"
#include "knowledge/compile/window.h"

namespace kestrune::desktop {
namespace {

namespace compile = knowledge::compile;
using knowledge::CompilationSourceInput;

// Turns a compilation manifest into the text spans and image data URLs of one model call.
// Preparing makes a manifest, renders the PDFs it lists as unavailable and, when that gave pages,
// makes the manifest again with them; continuing checks a given manifest against the store and
// renders only the documents its window needs. Both then select the window and fill the material
// from it, in that order, since each step reads what the one before put into the payload. Page
// bytes travel beside the manifest in KeptPages, keyed by the digest that the manifest's units
// name.
const Error kErrManagedImageChanged = Error::New("managed image no longer matches compilation manifest");
const Error kErrRenderedPageChanged = Error::New("rendered PDF page no longer matches compilation manifest");

// The NUL between the parts keeps keys apart that would otherwise run together: source "s1" page
// 12 and source "s11" page 2 would both begin "s112". The digest is part of the key, so a lookup
// with the digest of other bytes finds nothing.
std::string RenderedPageKey(std::string_view source_id, int64_t page, std::string_view digest) {
  return std::string(source_id) + '\0' + std::to_string(page) + '\0' + std::string(digest);
}

// The page copies a payload keeps until it ends; wiped on every way out.
class KeptPages {
 public:
  explicit KeptPages(const knowledge::ByteClearObserver& observer) : observer_(observer) {}
  KeptPages(const KeptPages&) = delete;
  KeptPages& operator=(const KeptPages&) = delete;
  ~KeptPages() {
    for (auto& [key, bytes] : pages_) knowledge::clearOwnedBytes(observer_, bytes);
  }
  void Keep(std::string key, std::string_view bytes) { pages_[std::move(key)] = std::string(bytes); }
  // Wipes and drops every copy of source.
  void DropSource(std::string_view source_id) {
    // The NUL ends the prefix, so dropping "s1" leaves the pages of "s11" alone. Keys with one
    // prefix lie together in the sorted map, so the loop starts at the first of them and stops at
    // the first key of another source.
    const std::string prefix = std::string(source_id) + '\0';
    for (auto it = pages_.lower_bound(prefix); it != pages_.end() && it->first.starts_with(prefix);) {
      knowledge::clearOwnedBytes(observer_, it->second);
      it = pages_.erase(it);
    }
  }
  const std::string* Find(const std::string& key) const {
    auto it = pages_.find(key);
    return it == pages_.end() ? nullptr : &it->second;
  }

 private:
  const knowledge::ByteClearObserver& observer_;
  std::map<std::string, std::string> pages_;
};

// Renders one unavailable PDF source into request and pages, all pages or none.
// Only reading the stored asset can fail the payload.
Error RenderUnavailablePDF(knowledge::Service& service, KnowledgePDFPageRenderer& renderer,
                           std::string_view source_id, compile::CompilationManifestRequest& request, KeptPages& kept,
                           const knowledge::ByteClearObserver& observer) {
  // A source that can't be read, or has no PDF asset, is left as the manifest has it: unavailable,
  // without an error.
  auto source = service.GetSource(source_id);
  if (!source || !source->managed_asset || source->managed_asset->media_type != "application/pdf") return {};
  std::string pdf = TRY(service.OpenSourceAsset(*source->managed_asset));
  auto rendered = renderer.RenderPDF(pdf);
  // Wiped before the result is looked at, so a failed rendering leaves no document behind either.
  knowledge::clearOwnedBytes(observer, pdf);
  if (!rendered) return {};
  std::vector<DesktopRenderedPDFPage>& pages = *rendered;
  if (pages.empty() || static_cast<int64_t>(pages.size()) > kMaxKnowledgePDFPages) {
    ClearDesktopRenderedPDFPages(pages, observer);
    return {};
  }
  std::stable_sort(pages.begin(), pages.end(), [](const auto& a, const auto& b) { return a.page < b.page; });
  // The request may already hold pages of other PDFs; with 3 there and 2 added before a bad page,
  // the resize below goes back to 3.
  const size_t before = request.rendered_pdf_pages.size();
  std::set<int64_t> seen;
  bool stopped = false;
  for (const DesktopRenderedPDFPage& page : pages) {
    // The error of VerifyCompilationImage is true on failure. For pages {1, 1} the first is
    // recorded and kept, the second insert fails, and the rollback below removes both the record
    // and the copy of the first.
    if (page.page < 1 || !seen.insert(page.page).second || VerifyCompilationImage("image/png", page.png)) {
      stopped = true;
      break;
    }
    // One digest, taken from the bytes themselves, goes into both record and key; SpanContent
    // later finds the copy by the unit's content hash.
    const std::string digest = Sha256Hex(page.png);
    request.rendered_pdf_pages.push_back({.source_id = std::string(source_id),
                                          .page = page.page,
                                          .media_type = "image/png",
                                          .byte_size = static_cast<int64_t>(page.png.size()),
                                          .content_digest = digest});
    kept.Keep(RenderedPageKey(source_id, page.page, digest), page.png);
  }
  if (stopped) {
    kept.DropSource(source_id);
    request.rendered_pdf_pages.resize(before);
  }
  ClearDesktopRenderedPDFPages(pages, observer);
  return {};
}

// The content of one window unit, appending its image when it is one.
Result<std::string> SpanContent(knowledge::Service& service, const knowledge::Source& source,
                                const CompilationSourceInput& unit, const KeptPages& kept,
                                std::vector<std::string>& images, const knowledge::ByteClearObserver& observer) {
  if (unit.mode == compile::kModeText) return compile::ReadCompilationTextInput(service, unit);
  if (unit.mode == compile::kModeImage) {
    const auto& asset = source.managed_asset;
    // The source was read again after the manifest was made, so its asset may have been replaced
    // since; id and digest must both still match.
    if (!asset || asset->id != unit.asset_id || asset->content_digest != unit.content_hash)
      return Fail(kErrManagedImageChanged);
    std::string bytes = TRY(service.OpenSourceAsset(*asset));
    // The error is held back until the bytes are wiped; an early return here would skip that. The
    // data URL has to be built first, from the intact bytes.
    Error err = VerifyCompilationImage(unit.media_type, bytes);
    if (!err) images.push_back(CompilationImageDataURL(unit.media_type, bytes));
    knowledge::clearOwnedBytes(observer, bytes);
    if (err) return Fail(err);
    return DesktopCompilationImageHandle(unit);
  }
  if (unit.mode == compile::kModeRenderedPDFPage) {
    // A page missing here was not rendered this time, was dropped with its document or came out
    // with another digest; all three end as the same error.
    const std::string* copy = kept.Find(RenderedPageKey(unit.source_id, unit.page, unit.content_hash));
    if (copy == nullptr || copy->empty() || static_cast<int64_t>(copy->size()) != unit.byte_size ||
        Sha256Hex(*copy) != unit.content_hash)
      return Fail(kErrRenderedPageChanged);
    images.push_back(CompilationImageDataURL("image/png", *copy));
    return DesktopCompilationImageHandle(unit);
  }
  return Fail(Errorf("unsupported compilation input mode %q", unit.mode));
}

std::vector<std::string> EvidenceOf(const CompilationSourceInput& unit) {
  return unit.evidence_ids.value_or(std::vector<std::string>{});
}

}  // namespace

// Trimming comes before the duplicate test: {" a", "b", "a ", ""} gives {"a", "b"}. insert copies
// t, so moving it out afterwards leaves the set intact.
std::vector<std::string> UniqueDesktopStrings(std::span<const std::string> list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& s : list) {
    std::string t = strings::Trimmed(s);
    if (!t.empty() && seen.insert(t).second) out.push_back(std::move(t));
  }
  return out;
}

std::string FirstDesktopString(std::span<const std::string> list) {
  for (const std::string& s : list)
    if (!strings::IsBlank(s)) return strings::Trimmed(s);
  return "";
}

std::string CompilationImageDataURL(std::string_view media_type, std::string_view bytes) {
  return "data:" + strings::ToLower(strings::TrimSpace(media_type)) + ";base64," + Base64StdEncode(bytes);
}

// Page units are told apart by page number, others by unit index: source s1, page 2, evidence e7
// reads "[verified image handle source:s1 page:2 evidence:e7]". Without evidence the line ends in
// "evidence:]".
std::string DesktopCompilationImageHandle(const CompilationSourceInput& unit) {
  const std::string evidence = FirstDesktopString(EvidenceOf(unit));
  if (unit.mode == compile::kModeRenderedPDFPage)
    return Sprintf("[verified image handle source:%s page:%d evidence:%s]", unit.source_id, unit.page, evidence);
  return Sprintf("[verified image handle source:%s unit:%d evidence:%s]", unit.source_id, unit.unit_index, evidence);
}

namespace {

// The window of payload's manifest that starts at cursor.
Error FillWindow(DesktopKnowledgeCompilationPayload& payload, int64_t token_budget,
                 const std::optional<knowledge::CompilationCursor>& cursor, const CompilationPayloadSeams& seams) {
  const Clock& clock = seams.clock ? *seams.clock : SystemClock();
  payload.window = TRY(compile::SelectCompilationInputWindow(token_budget, cursor, clock.Now().UTC(), payload.manifest));
  return {};
}

// What the model reads of payload's window: one span per unit, the images apart.
Error FillMaterial(knowledge::Service& service, DesktopKnowledgeCompilationPayload& payload, const KeptPages& kept,
                   const knowledge::ByteClearObserver& observer) {
  compile::AISynthesisMaterial& material = payload.material;
  material.project_id = payload.manifest.project_id;
  material.knowledge_set_id = payload.manifest.knowledge_set_id;
  material.compilation_manifest = payload.manifest;
  if (payload.window.next_cursor) {
    // The model is shown where this window ends, not when the continuation lapses:
    // the expiry (and the seal over it) moves with each preparation and would change
    // the fingerprint the person confirmed. The run and the result keep the real,
    // sealed cursor.
    material.compilation_cursor = *payload.window.next_cursor;
    material.compilation_cursor->expires_at = Time{};
    material.compilation_cursor->cursor_hash.clear();
  }
  std::vector<std::string> source_ids, evidence_ids;
  for (const CompilationSourceInput& unit : payload.window.inputs) {
    knowledge::Source source = TRY(service.GetSource(unit.source_id));
    const std::vector<std::string> evidence = EvidenceOf(unit);
    compile::AISynthesisMaterialSpan span;
    span.source_id = unit.source_id;
    span.snapshot_id = unit.snapshot_id;
    span.evidence_id = FirstDesktopString(evidence);
    span.title = source.title;
    span.structure_path = unit.structure_path;
    // Adds at most one image per unit, so images keep the window's order.
    span.content = TRY(SpanContent(service, source, unit, kept, payload.images, observer));
    material.spans.push_back(std::move(span));
    source_ids.push_back(unit.source_id);
    evidence_ids.insert(evidence_ids.end(), evidence.begin(), evidence.end());
  }
  material.source_ids = UniqueDesktopStrings(source_ids);
  material.evidence_ids = UniqueDesktopStrings(evidence_ids);
  // Has to come last, once the fields above are filled.
  material.manifest_hash = compile::aiSynthesisMaterialHash(material);
  return {};
}

}  // namespace

Result<DesktopKnowledgeCompilationPayload> PrepareDesktopKnowledgeCompilationPayload(
    knowledge::Service& service, int64_t token_budget, const std::optional<knowledge::CompilationCursor>& cursor,
    KnowledgePDFPageRenderer* renderer, compile::CompilationManifestRequest request,
    const CompilationPayloadSeams& seams) {
  const knowledge::ByteClearObserver& observer = seams.clear_observer;
  // Declared before any step that can fail, so its destructor wipes the pages on each return
  // below.
  KeptPages kept(observer);
  DesktopKnowledgeCompilationPayload payload;
  payload.manifest = TRY(compile::PrepareCompilationInputManifest(Context::Background(), service, request));
  if (renderer != nullptr) {
    std::vector<std::string> tried;
    // Walks the first manifest while pages collect in request; the manifest may be replaced only
    // after the loop, which holds references into it.
    for (const auto& entry : payload.manifest.unavailable) {
      if (entry.reason_code != compile::kReasonPDFRendererUnavailable) continue;
      // A source listed twice under this reason is rendered once; a second go would record its
      // pages twice.
      if (std::find(tried.begin(), tried.end(), entry.source_id) != tried.end()) continue;
      tried.push_back(entry.source_id);
      TRY(RenderUnavailablePDF(service, *renderer, entry.source_id, request, kept, observer));
    }
    // With no page gained, the first manifest stands and its PDFs stay listed as unavailable.
    if (!request.rendered_pdf_pages.empty())
      payload.manifest = TRY(compile::PrepareCompilationInputManifest(Context::Background(), service, request));
  }
  if (!payload.manifest.inputs || payload.manifest.inputs->empty()) return payload;
  TRY(FillWindow(payload, token_budget, cursor, seams));
  TRY(FillMaterial(service, payload, kept, observer));
  return payload;
}

Result<DesktopKnowledgeCompilationPayload> ContinueDesktopKnowledgeCompilationPayload(
    knowledge::Service& service, int64_t token_budget, const knowledge::CompilationCursor& cursor,
    KnowledgePDFPageRenderer* renderer, const compile::CompilationInputManifest& manifest,
    const CompilationPayloadSeams& seams) {
  const knowledge::ByteClearObserver& observer = seams.clear_observer;
  KeptPages kept(observer);
  DesktopKnowledgeCompilationPayload payload;
  TRY(compile::ValidateCompilationInputManifestCurrent(service, manifest));
  payload.manifest = manifest;
  TRY(FillWindow(payload, token_budget, cursor, seams));
  // Page images are not kept between windows: the documents of this window's pages
  // are rendered again, and a page that does not come out as the very bytes the
  // manifest names is refused when it is read.
  std::vector<std::string> rendered;
  for (const CompilationSourceInput& unit : payload.window.inputs) {
    if (unit.mode != compile::kModeRenderedPDFPage) continue;
    if (std::find(rendered.begin(), rendered.end(), unit.source_id) != rendered.end()) continue;
    rendered.push_back(unit.source_id);
    // Only reached when the window holds a page; a window of text and images continues without a
    // renderer.
    if (renderer == nullptr) return Fail(kErrRenderedPageChanged);
    // Takes the page records, which are discarded: the manifest stays as given, and only the
    // copies in kept are used. A rendering that gives nothing is no error here; SpanContent then
    // misses the page and fails.
    compile::CompilationManifestRequest scratch;
    TRY(RenderUnavailablePDF(service, *renderer, unit.source_id, scratch, kept, observer));
  }
  TRY(FillMaterial(service, payload, kept, observer));
  return payload;
}

}  // namespace kestrune::desktop
