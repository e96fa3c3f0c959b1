// Workspace images copied to the clipboard or saved elsewhere, and exports written to
// a path the user chose in the save dialog. An image must be what its name says
// (sniffed, or "<svg" for SVG); an export is written only to a path the dialog just
// answered, so the page cannot write where the user never pointed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/filepath.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/strings.h"
#include "desktop/settings/workspace_files_internal.h"
#include "fileref/sniff.h"
#include "fileutil/atomic_write.h"
#include "fileutil/root.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace detail {

// The type is tried first, then the extension, then all files. For image/jpeg with ".jpg" no type
// matches, so the pattern is "*.jpg" and the name is made from "JPG" and ".jpg".
FileFilter exportFileFilters(std::string_view mime, std::string_view ext) {
  // The dialog shows the filter's name to the person, in the interface's language.
  if (mime == "image/png") return {std::string(i18n::Say(i18n::text::kSaveFilterPngImage)), "*.png"};
  // These names are fixed text, so one static table serves every call; the translated ones are
  // asked for each time.
  static const std::pair<std::string_view, FileFilter> kByType[] = {
      {"text/markdown", {"Markdown (*.md)", "*.md"}},
      {"application/pdf", {"PDF (*.pdf)", "*.pdf"}},
      {"application/json", {"JSON (*.json)", "*.json"}}};
  for (const auto& [type, filter] : kByType)
    if (type == mime) return filter;
  if (!ext.empty()) {
    std::string e(ext);
    return {i18n::SayF(i18n::text::kSaveFilterByExtensionFmt, strings::ToUpper(strings::TrimPrefix(e, ".")), e), "*" + e};
  }
  return {std::string(i18n::Say(i18n::text::kSaveFilterAllFiles)), "*.*"};
}

// Only the last part of the suggestion is kept, so "../x/notes.md" offers "notes.md".
std::string safeExportFilename(std::string_view suggested) {
  std::string_view trimmed = strings::TrimSpace(suggested);
  if (trimmed.empty()) return "kestrune-session.md";
  return filepath::Base(trimmed);
}

// Climbs to the nearest folder that exists: if /w/a/old is gone, /w/a is used. Without one it
// tries HOME the same way, and gives an empty string if that fails too.
std::string dialogDefaultDirectory(std::string_view path) {
  auto nearest = [](std::string dir) -> std::string {
    if (dir.empty()) return "";
    dir = filepath::Clean(dir);
    while (true) {
      struct stat st {};
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
      std::string up = filepath::Dir(dir);
      // Dir of the topmost path is that path again, which ends the climb.
      if (up == dir) return "";
      dir = up;
    }
  };
  // Never the directory the process started in: it has nothing to do with the tab.
  if (std::string d = nearest(std::string(strings::TrimSpace(path))); !d.empty()) return d;
  const char* home = std::getenv("HOME");
  return nearest(home != nullptr ? home : "");
}

}  // namespace detail

namespace {

// The chosen path with ext added when it names none of its own.
std::string WithExtension(std::string chosen, std::string_view ext) {
  // A dot counts only after the last slash: "/home/u.v/pic" with ".png" becomes
  // "/home/u.v/pic.png", while "/home/u/pic.jpg" keeps the extension the user typed.
  size_t slash = chosen.rfind('/'), dot = chosen.rfind('.');
  bool has_own = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  if (!ext.empty() && !has_own) chosen += ext;
  return chosen;
}

// SVG is text, so a byte order mark is skipped and "<svg" may stand anywhere in the head, after an
// XML declaration for instance. For other types the parameters after ";" are cut off before
// comparing.
bool LooksLike(std::string_view head, std::string_view mime) {
  if (mime == "image/svg+xml") {
    std::string_view text = strings::TrimPrefix(head, "\xEF\xBB\xBF");
    return strings::Contains(strings::ToLower(strings::TrimSpace(text)), "<svg");
  }
  std::string sniffed = fileref::DetectContentType(head);
  return strings::TrimSpace(std::string_view(sniffed).substr(0, sniffed.find(';'))) == mime;
}

// The file at a real path, opened with no link anywhere on its way.
Result<std::string> ReadNoLinks(std::string_view real) {
  // Opening from "/" with links refused covers every folder on the way, so callers must pass an
  // already resolved path. The leading slash is dropped because names are relative to that root.
  auto root = TRY(fileutil::Root::Open("/", fileutil::RootLinks::kRefuse));
  auto file = TRY(root.OpenFile(real.substr(1), O_RDONLY | O_NONBLOCK));
  return file.ReadAll();
}

}  // namespace

Error CopyImageFileToClipboard(shell::Window* window, std::string_view path) {
  // The path must be absolute and not empty, since ReadNoLinks cuts off its first character.
  if (window == nullptr || path.empty() || !strings::ValidUTF8(path) || path.front() != '/')
    return SaidFilesRefusal(kErrCopyImage);
  auto bytes = ReadNoLinks(path);
  if (!bytes || window->SetClipboardImage(*bytes)) return SaidFilesRefusal(kErrCopyImage);
  return {};
}

// Takes the resolution as a Result so both path lookups can feed it; a failed one becomes an
// invalid argument whatever its cause. The checks run from the file's type to its name and last to
// its contents.
Result<WorkspaceFiles::ImageFile> WorkspaceFiles::validatedImage(Result<Resolved> resolved) {
  if (!resolved) return Fail(SaidFilesRefusal(kErrInvalidArgument));
  const WorkspacePath& p = resolved->path;
  struct stat link {};
  // lstat sees a link in the last place, which is refused even when it points to a regular image.
  if (::lstat(p.abs.c_str(), &link) != 0) return Fail(fileutil::PathError("lstat", p.abs, errno));
  auto st = TRY(p.Stat());
  if (S_ISLNK(link.st_mode) || !S_ISREG(st.st_mode)) return Fail(SaidFilesRefusal(kErrInvalidArgument));
  MediaKind media = PreviewMediaKind(p.abs);
  if (media.kind != "image") return Fail(SaidFilesRefusal(kErrUnsupportedImage));
  fileutil::File file = TRY(p.Reopen(O_RDONLY | O_NONBLOCK));
  // Only the first 4096 bytes are judged, so an SVG whose "<svg" comes later is refused.
  std::string head(4096, '\0');
  size_t n = TRY(file.Read(head.data(), head.size()));
  head.resize(n);
  TRY(file.Close());
  if (!LooksLike(head, media.mime)) return Fail(SaidFilesRefusal(kErrUnsupportedImage));
  // The real path is kept for reading without links, the name from the asked path for the save
  // dialog.
  return ImageFile{p.real, filepath::Base(p.abs), media.mime};
}

Error WorkspaceFiles::CopyWorkspaceImage(std::string_view path) {
  ImageFile image = TRY(validatedImage(workspaceOrExternalPath(strings::TrimSpace(path))));
  return copy_image_action(image.abs);
}

Error WorkspaceFiles::CopyWorkspaceImageForTab(std::string_view tab_id, std::string_view path) {
  // Asked first so that an unknown tab is reported as such; validatedImage would turn it into an
  // invalid argument.
  TRY(Scope()->WorkspaceBaseForTab(tab_id));
  ImageFile image = TRY(validatedImage(pathForTab(tab_id, strings::TrimSpace(path))));
  return copy_image_action(image.abs);
}

// An empty string means that nothing was saved, because there is no window or the dialog was
// cancelled.
Result<std::string> WorkspaceFiles::saveImageAs(const ImageFile& image, const std::string& start_dir) {
  shell::Window* w = window();
  if (w == nullptr) return std::string();
  std::string ext = strings::ToLower(filepath::Ext(image.name));
  detail::FileFilter filter = detail::exportFileFilters(image.mime, ext);
  auto chosen = TRY(w->SaveDialog({std::string(i18n::Say(i18n::text::kSaveImageTitle)),
                                   detail::dialogDefaultDirectory(start_dir),
                                   image.name,
                                   {filter.pattern},
                                   filter.display_name}));
  if (!chosen || chosen->empty()) return std::string();
  std::string target = WithExtension(*chosen, ext);
  std::string bytes = TRY(ReadNoLinks(image.abs));
  struct stat src {
  }, dst{};
  // Saving onto the source itself (by any name) leaves it as it is.
  bool same = ::stat(image.abs.c_str(), &src) == 0 && ::stat(target.c_str(), &dst) == 0 &&
              fileutil::SameFile(src, dst);
  // SameFile catches a hard link or another route to the source; comparing the cleaned paths still
  // catches the plain case when a stat fails. The target is returned even when nothing had to be
  // written.
  if (!same && filepath::Clean(target) != filepath::Clean(image.abs))
    TRY(fileutil::AtomicWriteFile(target, bytes, 0644));
  return target;
}

Result<std::string> WorkspaceFiles::SaveWorkspaceImageAs(std::string_view path) {
  ImageFile image = TRY(validatedImage(workspaceOrExternalPath(strings::TrimSpace(path))));
  return saveImageAs(image, TRY(activeBase()));
}

Result<std::string> WorkspaceFiles::SaveWorkspaceImageAsForTab(std::string_view tab_id,
                                                               std::string_view path) {
  std::string base = TRY(Scope()->WorkspaceBaseForTab(tab_id));
  ImageFile image = TRY(validatedImage(pathForTab(tab_id, strings::TrimSpace(path))));
  return saveImageAs(image, base);
}

// Asks for the path and records it, with the time, as a grant that SaveExportFile looks for.
Result<std::string> WorkspaceFiles::PickExportFile(std::string_view suggested_name, std::string_view mime) {
  shell::Window* w = window();
  if (w == nullptr) return std::string();
  std::string name = detail::safeExportFilename(suggested_name);
  std::string ext = strings::ToLower(filepath::Ext(name));
  detail::FileFilter filter = detail::exportFileFilters(mime, ext);
  std::string start = detail::dialogDefaultDirectory(TRY(activeBase()));
  auto chosen = TRY(w->SaveDialog({std::string(i18n::Say(i18n::text::kExportSessionTitle)), start, name, {filter.pattern}, filter.display_name}));
  if (!chosen || chosen->empty()) return std::string();
  // The grant is stored under the path with its extension, the same string the page gets back and
  // must hand in unchanged.
  std::string target = WithExtension(*chosen, ext);
  Time now = options_.clock->Now();
  std::lock_guard lock(mu_);
  // Expired grants are dropped at each pick, so abandoned ones do not pile up. Picking a path
  // again renews its time.
  std::erase_if(export_grants_, [&](const auto& g) { return now.Sub(g.second) > kExportGrantLifetime; });
  export_grants_[target] = now;
  return target;
}

Error WorkspaceFiles::SaveExportFile(std::string_view path, std::string_view content, bool base64) {
  // A cancelled pick answers an empty path, and saving to it quietly does nothing.
  if (strings::TrimSpace(path).empty()) return {};
  std::string target(path);
  {
    // The lock covers only the lookup and is free again while the content is decoded and written.
    std::lock_guard lock(mu_);
    auto grant = export_grants_.find(target);
    if (grant == export_grants_.end() || options_.clock->Since(grant->second) > kExportGrantLifetime)
      return i18n::SayError(i18n::text::kErrSaveExportFmt, target, SaidFilesRefusal(kErrExportNotChosen));
  }
  std::string bytes(content);
  // A decoding error returns before anything is written and leaves the grant in place.
  if (base64) {
    auto decoded = Base64StdDecode(content);
    if (!decoded) return i18n::SayError(i18n::text::kErrDecodeExportFmt, decoded.error());
    bytes = std::move(*decoded);
  }
  TRY(fileutil::AtomicWriteFile(target, bytes, 0644));
  std::lock_guard lock(mu_);
  // The grant goes only after a successful write, so a failed save can be tried again until it
  // expires, while another export needs a new pick.
  export_grants_.erase(target);
  return {};
}

}  // namespace kestrune::desktop
