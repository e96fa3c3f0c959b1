// File previews: images and PDF files become media addresses, text is shown up to
// 256 KiB in whatever encoding it was written, anything else is called binary.
#include <fcntl.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "desktop/settings/workspace_files_internal.h"
#include "fileutil/encoding/encoding.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

// One table serves both the JSON and the wire record, so the two cannot drift apart. The first
// five fields are sent even when false, zero or empty; kind, mime, url and err are left out when
// empty.
constexpr auto kPreviewFields = json::Fields(
    json::Field{"path", &FilePreview::path}, json::Field{"body", &FilePreview::body},
    json::Field{"size", &FilePreview::size}, json::Field{"truncated", &FilePreview::truncated},
    json::Field{"binary", &FilePreview::binary}, json::Field{"kind", &FilePreview::kind, json::Omit::kEmpty},
    json::Field{"mime", &FilePreview::mime, json::Omit::kEmpty},
    json::Field{"url", &FilePreview::url, json::Omit::kEmpty},
    json::Field{"err", &FilePreview::err, json::Omit::kEmpty});
KESTRUNE_JSON_RECORD(FilePreview, kPreviewFields, "FilePreview")
KESTRUNE_WIRE_RECORD(FilePreview, kPreviewFields, "FilePreview");

namespace detail {

namespace {

// How many bytes a UTF-8 sequence with this lead byte has; 0 for no lead byte.
int SequenceLength(unsigned char lead) {
  // C0 and C1 could only begin overlong forms, and bytes above F4 would lie past U+10FFFF, so they
  // count as no lead byte, as do ASCII and continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The range the second byte of a sequence must lie in for its lead byte.
bool SecondByteFits(unsigned char lead, unsigned char b) {
  unsigned char lo = 0x80, hi = 0xBF;
  // After E0 or F0 a lower second byte would be an overlong form, after ED a higher one a
  // surrogate, after F4 a higher one a code point past U+10FFFF.
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  return b >= lo && b <= hi;
}

bool Continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// Drops a last character that the size limit cut in two, and returns data unchanged if anything
// else is wrong with it. For "a" E2 82, back 1 skips the continuation byte 82, back 2 finds E2,
// which wants 3 bytes; "a" is valid and 82 fits, so "a" is returned.
std::string_view trimUTF8PartialSuffix(std::string_view data) {
  if (strings::ValidUTF8(data)) return data;
  size_t n = data.size();
  for (size_t back = 1; back <= 4 && back <= n; ++back) {
    size_t start = n - back;
    auto lead = static_cast<unsigned char>(data[start]);
    if (Continuation(lead)) continue;
    int want = SequenceLength(lead);
    // With back >= want the last sequence has all its bytes, so the fault is not a cut. An invalid
    // part before start means the data is not UTF-8 at all.
    if (want == 0 || int(back) >= want || !strings::ValidUTF8(data.substr(0, start))) return data;
    if (back >= 2 && !SecondByteFits(lead, static_cast<unsigned char>(data[start + 1]))) return data;
    if (back >= 3 && !Continuation(static_cast<unsigned char>(data[start + 2]))) return data;
    return data.substr(0, start);
  }
  // Reached for empty-handed scans: the last four bytes, or all of a shorter text, are
  // continuation bytes.
  return data;
}

void previewText(std::string_view head, bool truncated, FilePreview* out) {
  namespace enc = fileutil::encoding;
  bool marked = (head.size() >= 3 && strings::HasPrefix(head, "\xEF\xBB\xBF")) ||
                strings::HasPrefix(head, "\xFF\xFE") || strings::HasPrefix(head, "\xFE\xFF");
  // The byte order mark is looked for first because UTF-16 text is full of zero bytes, which in
  // unmarked data mean binary.
  if (!marked) {
    if (head.find('\0') != std::string_view::npos) {
      out->binary = true;
      return;
    }
    // Only a truncated head is trimmed: a whole file that ends in half a character is really
    // malformed and goes to Detect as it is.
    if (truncated) head = trimUTF8PartialSuffix(head);
  }
  enc::Kind kind = enc::Detect(head);
  if (kind == enc::Kind::kUndecodable) {
    out->binary = true;
    return;
  }
  out->body = enc::Decode(head, kind);
}

}  // namespace detail

// Failures never leave as an error: they are put in err, with path still the text the page asked
// for. Any failed resolution gives the same invalid path message.
FilePreview WorkspaceFiles::readFilePreviewAt(std::string_view requested, Result<Resolved> resolved) {
  FilePreview out;
  out.path = std::string(requested);
  if (!resolved) {
    out.err = i18n::Say(i18n::text::kPreviewInvalidPath);
    return out;
  }
  const WorkspacePath& p = resolved->path;
  auto st = p.Stat();
  if (!st) {
    out.err = st.error().Text();
    return out;
  }
  if (S_ISDIR(st->st_mode)) {
    out.err = i18n::Say(i18n::text::kPreviewPathIsDirectory);
    return out;
  }
  if (!S_ISREG(st->st_mode)) {
    out.err = i18n::Say(i18n::text::kPreviewNotRegularFile);
    return out;
  }
  // The size of the whole file, even where the body is cut or the preview is only an address.
  out.size = st->st_size;
  // The kind is judged by the link's target, but the name shown is that of the path asked for.
  // Media returns here without being read, so the text limit does not apply to it.
  if (MediaKind media = PreviewMediaKind(p.real); !media.kind.empty()) {
    std::string name = filepath::Base(p.abs);
    // The route serves the file's real place, so a link swapped in later is refused.
    std::string token = media_tokens_.Create({p.real,
                                              name,
                                              media.mime,
                                              media.kind,
                                              st->st_size,
                                              Time::Unix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec),
                                              {},
                                              {}});
    out.kind = media.kind;
    out.mime = media.mime;
    out.url = WorkspaceMediaURL(token, name);
    return out;
  }
  // O_NONBLOCK keeps the open from waiting for a writer should it meet a FIFO.
  auto file = p.Reopen(O_RDONLY | O_NONBLOCK);
  if (!file) {
    out.err = file.error().Text();
    return out;
  }
  // One byte over the limit is asked for to tell a full preview from a cut one: 262144 bytes read
  // are the whole text, 262145 set truncated and are cut back to 262144.
  std::string head(kPreviewMaxBytes + 1, '\0');
  auto n = file->Read(head.data(), head.size());
  if (!n) {
    out.err = n.error().Text();
    return out;
  }
  head.resize(*n);
  out.truncated = head.size() > kPreviewMaxBytes;
  if (out.truncated) head.resize(kPreviewMaxBytes);
  detail::previewText(head, out.truncated, &out);
  return out;
}

FilePreview WorkspaceFiles::ReadFile(std::string_view path) {
  return readFilePreviewAt(path, workspaceOrExternalPath(path));
}

// The base is looked up only so that an unknown tab gets its own message; pathForTab then resolves
// from the ID, and its failure would read as an invalid path.
FilePreview WorkspaceFiles::ReadFileForTab(std::string_view tab_id, std::string_view path) {
  auto base = Scope()->WorkspaceBaseForTab(tab_id);
  if (!base) {
    FilePreview out;
    out.path = std::string(path);
    out.err = i18n::Say(i18n::text::kPreviewInvalidTab);
    return out;
  }
  return readFilePreviewAt(path, pathForTab(tab_id, path));
}

}  // namespace kestrune::desktop
