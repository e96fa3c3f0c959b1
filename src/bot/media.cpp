/*
 * Downloads the media a chat message links to, saves it under a root directory and adds the saved
 * paths to the message text. SaveInboundMedia goes through one downloader shared by the process,
 * whose Save runs SaveOne on each URL: check the scheme, fetch, limit the size, settle the type,
 * then store as an image or a plain attachment. A URL that fails adds an error and the rest still
 * run.
 */
#include "bot/media.h"

#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "bot/refusal.h"
#include "control/attachments.h"
#include "fileref/sniff.h"
#include "i18n/shown.h"

namespace kestrune::bot {
namespace {

const Error kErrMediaPrivate = Error::New("media URL resolves only to a private or local address");

Error checkMediaScheme(const netclient::URL& url) {
  if (url.scheme == "http" || url.scheme == "https") return {};
  return Errorf("unsupported media URL scheme %q", url.scheme);
}

// The declared type, or the sniffed one when the server says nothing useful.
std::string mediaContentType(const netclient::Response& resp, std::string_view body) {
  std::string type = strings::Trimmed(strings::Cut(resp.headers().Get("Content-Type"), ";").before);
  if (type.empty() || strings::EqualFold(type, "application/octet-stream")) {
    type = fileref::DetectContentType(body.substr(0, fileref::kSniffLen));
  }
  return type;
}

// The decoded path of url, without query or fragment.
std::string urlPath(const netclient::URL& url) {
  std::string_view rest = url.rest;
  rest = rest.substr(0, rest.find_first_of("?#"));
  // A malformed escape leaves the path as it was written instead of failing the download.
  auto decoded = netclient::PercentDecode(rest);
  return decoded ? *decoded : std::string(rest);
}

}  // namespace

Result<std::shared_ptr<const MediaDownloader>> MediaDownloader::New(MediaDownloadOptions options) {
  auto base = TRY(netclient::NewTransport({}, {}, {}, {}, false, options.proxy));
  // Copied so that the dial guard is set on this downloader's own transport and the one returned
  // by NewTransport stays as it was.
  auto transport = std::make_shared<netclient::Transport>(*base);
  transport->guard = netclient::PublicDialGuard(options.resolve, options.allowed, kErrMediaPrivate);
  netclient::Client client(std::move(transport), options.timeout);
  const fileref::MimeTable* types = options.types ? options.types : &fileref::MimeTable::System();
  return std::shared_ptr<const MediaDownloader>(new MediaDownloader(std::move(client), types));
}

Result<std::shared_ptr<const MediaDownloader>> MediaDownloader::Default() {
  // The outcome is kept even when it is an error, so a failed first attempt is not tried again in
  // this process.
  static std::once_flag once;
  static Result<std::shared_ptr<const MediaDownloader>> made;
  std::call_once(once, [] { made = New(MediaDownloadOptions{}); });
  return made;
}

Result<std::string> MediaDownloader::SaveOne(const Context& ctx, const std::string& root,
                                             const std::string& raw) const {
  const std::string trimmed = strings::Trimmed(raw);
  // Kept in English, as the log has them; a view that shows one says it again.
  if (trimmed.empty()) return Fail(i18n::KeptEnglishError(i18n::text::kBotMediaEmptyURL));
  netclient::URL url = TRY(netclient::ParseURL(trimmed));
  TRY(checkMediaScheme(url));

  netclient::Request req;
  req.url = trimmed;
  // The check above covers only the first URL; this one stops a redirect from leading to another
  // scheme.
  req.check_redirect = [](const netclient::URL& next, std::span<const netclient::URL>) {
    return checkMediaScheme(next);
  };
  netclient::Response resp = TRY(client_.Do(ctx, req));
  if (resp.status() < 200 || resp.status() > 299) {
    resp.Close();
    return Fail(PlatformRefused(i18n::KeptEnglishError(i18n::text::kBotMediaHTTPFmt, resp.status()), resp.status(), 0));
  }
  // Reads one byte past the limit, so a body of exactly kMediaMaxBytes can be told from one that
  // is too long without reading the rest.
  std::string body = TRY(resp.ReadAll(static_cast<size_t>(kMediaMaxBytes) + 1));
  resp.Close();
  if (body.empty() || static_cast<int64_t>(body.size()) > kMediaMaxBytes) {
    return Fail(i18n::KeptEnglishError(i18n::text::kBotMediaSize));
  }
  const std::string type = mediaContentType(resp, body);
  if (strings::HasPrefix(strings::ToLower(type), "image/")) return control::SaveImageBytesInRoot(root, type, body);
  return control::SaveAttachmentBytesInRoot(root, MediaFilename(url, type, *types_), body);
}

SavedMedia MediaDownloader::Save(const Context& ctx, const std::string& root,
                                 const std::vector<std::string>& urls) const {
  SavedMedia saved;
  for (const auto& url : urls) {
    auto path = SaveOne(ctx, root, url);
    if (path) {
      saved.paths.push_back(std::move(*path));
    } else {
      saved.errors.push_back(path.error());
    }
  }
  return saved;
}

SavedMedia SaveInboundMedia(const Context& ctx, const std::string& root, const std::vector<std::string>& urls) {
  auto downloader = MediaDownloader::Default();
  // One copy of the error for each URL, so the caller sees as many failures as when every download
  // fails by itself.
  if (!downloader) return SavedMedia{{}, std::vector<Error>(urls.size(), downloader.error())};
  return (*downloader)->Save(ctx, root, urls);
}

// Takes the last part of the decoded path: /a/my%20pic.png gives "my pic.png". Decoding comes
// before the split, so an escaped slash separates too. If no usable name is left, it is "media"
// with the type's first known extension, or "media.bin".
std::string MediaFilename(const netclient::URL& url, std::string_view content_type,
                          const fileref::MimeTable& types) {
  std::string path = urlPath(url);
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name != "." && !strings::IsBlank(name)) return name;
  auto exts = types.ExtensionsByType(content_type);
  if (!exts || exts->empty()) return "media.bin";
  return "media" + exts->front();
}

// "hi" with the path a.png becomes "hi", a blank line, "Attachments:" and "@a.png" on its own
// line. Blank text is dropped, so the list comes first.
std::string AppendMediaRefs(const std::string& text, const std::vector<std::string>& paths) {
  if (paths.empty()) return text;
  std::string out = strings::IsBlank(text) ? std::string() : text + "\n\n";
  out += "Attachments:";
  for (const auto& p : paths) out += "\n@" + p;
  return out;
}

}  // namespace kestrune::bot
