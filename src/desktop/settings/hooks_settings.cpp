#include "desktop/settings/hooks_settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_shape.h"
#include "base/json_table.h"
#include "base/strings.h"
#include "config/lock.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "fileutil/mkdir.h"
#include "hook/settings_codec.h"
#include "i18n/shown.h"

namespace kestrune::desktop {

namespace {

// The page's rows are refused by the member's name, in the words the settings page
// shows; keys match exactly.
inline constexpr char kHook[] = "hook ";
constexpr auto* hookText = &json::ExactText<kHook>;

Error hookTimeoutField(const Json& j, std::string_view key, int64_t* out) {
  auto it = j.find(std::string(key));
  if (it == j.end() || it->is_null()) return Error();
  if (!it->is_number_integer())
    return i18n::SayError(i18n::text::kErrHookTimeoutNotWhole);
  *out = it->get<int64_t>();
  return Error();
}

using json::Field;
using json::Omit;

constexpr auto kHookRowFields =
    json::Fields(Field{"event", &HookConfigView::event, Omit::kNever, nullptr, hookText},
                 Field{"match", &HookConfigView::match, Omit::kEmpty, nullptr, hookText},
                 Field{"command", &HookConfigView::command, Omit::kNever, nullptr, hookText},
                 Field{"description", &HookConfigView::description, Omit::kEmpty, nullptr, hookText},
                 Field{"timeout", &HookConfigView::timeout, Omit::kZero, nullptr, hookTimeoutField},
                 Field{"cwd", &HookConfigView::cwd, Omit::kEmpty, nullptr, hookText});

}  // namespace

KESTRUNE_WIRE_RECORD(HookConfigView, kHookRowFields, "HookConfigView");

void to_json(Json& j, const HookConfigView& v) {
  json::Encode(j, v, kHookRowFields);
}

namespace {

// Not following a link and never waiting on a FIFO's writer: the open does not block
// and anything but a regular file is refused before a byte is read.
Result<std::optional<std::string>> readRegularHooksFile(const std::string& path) {
  auto f = fileutil::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!f) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
    return Fail(i18n::SayError(i18n::text::kHooksFileNotRegularFmt, path));
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(i18n::SayError(i18n::text::kHooksFileNotRegularFmt, path));
  std::string text = TRY(f->ReadAll());
  return std::optional<std::string>(std::move(text));
}

// The document of the file as an object; a missing file or JSON null is empty.
Result<Json> readHooksDocument(const std::string& path) {
  std::optional<std::string> text = TRY(readRegularHooksFile(path));
  if (!text) return Json::object();
  Json doc = TRY(ParseJson(*text));
  if (doc.is_null()) return Json::object();
  if (!doc.is_object()) return Fail(i18n::SayError(i18n::text::kHooksFileNotObjectFmt, path));
  return doc;
}

bool sameHook(const hook::HookConfig& a, const hook::HookConfig& b) {
  return a.match == b.match && a.command == b.command;
}

}  // namespace

Error FromJson(const Json& j, HookConfigView* out) {
  if (!j.is_object()) return i18n::SayError(i18n::text::kErrHookRowNotObject);
  return json::Decode(j, out, kHookRowFields, "hook row");
}

HooksScope NormalizeHooksScope(std::string_view scope, std::string_view root) {
  if (!strings::EqualFold(strings::TrimSpace(scope), "project"))
    return {std::string(hook::kScopeGlobal), hook::GlobalSettingsPath(""), ""};
  std::string r(strings::TrimSpace(root));
  if (r.empty()) return {std::string(hook::kScopeProject), "", ""};
  return {std::string(hook::kScopeProject), filepath::Join(r, ".kestrune", "settings.json"), r};
}

std::vector<std::string> HookEventNames() {
  return {hook::kAllEvents.begin(), hook::kAllEvents.end()};
}

Result<std::map<std::string, std::vector<hook::HookConfig>>> ReadHooksSettingsFile(const std::string& path) {
  Json doc = TRY(readHooksDocument(path));
  hook::detail::Settings s = TRY(hook::detail::decodeSettings(doc));
  return std::move(s.hooks);
}

std::vector<HookConfigView> HookRowsOfFile(const std::string& path) {
  std::vector<HookConfigView> rows;
  if (strings::TrimSpace(path).empty()) return rows;
  auto hooks = ReadHooksSettingsFile(path);
  if (!hooks) return rows;
  for (std::string_view event : hook::kAllEvents) {
    auto it = hooks->find(std::string(event));
    if (it == hooks->end()) continue;
    for (const hook::HookConfig& h : it->second) {
      if (strings::TrimSpace(h.command).empty()) continue;
      rows.push_back({std::string(event), h.match, h.command, h.description, h.timeout, h.cwd});
    }
  }
  return rows;
}

std::string QuotedHookCommands(const std::vector<HookConfigView>& rows) {
  if (rows.empty()) return "(none)";
  std::string out;
  for (const HookConfigView& r : rows) {
    if (!out.empty()) out += "\n";
    out += r.event + ": " + Quote(r.command);
  }
  return out;
}

Result<std::map<std::string, std::vector<hook::HookConfig>>> HooksFromRows(
    const std::vector<HookConfigView>& rows) {
  std::map<std::string, std::vector<hook::HookConfig>> out;
  for (const HookConfigView& r : rows) {
    std::string event(strings::TrimSpace(r.event));
    if (!hook::ValidEvent(event)) return Fail(i18n::SayError(i18n::text::kErrUnknownHookEventFmt, r.event));
    std::string command(strings::TrimSpace(r.command));
    if (command.empty()) continue;
    hook::HookConfig h;
    h.match = std::string(strings::TrimSpace(r.match));
    h.command = std::move(command);
    h.description = std::string(strings::TrimSpace(r.description));
    h.cwd = std::string(strings::TrimSpace(r.cwd));
    h.timeout = r.timeout;
    out[event].push_back(std::move(h));
  }
  return out;
}

Error UpdateHooksSettingsFile(const std::string& path_in, const HooksChange& change) {
  std::string path(strings::TrimSpace(path_in));
  if (path.empty()) return Error::New("empty hooks settings path");
  TRY(fileutil::MkdirAllPath(filepath::Dir(path), 0755));
  return config::WithFileWriteLock(path, [&]() -> Error {
    Json doc = TRY(readHooksDocument(path));
    // What the page cannot show survives: the context file and environment of a hook
    // the save keeps as it was.
    std::map<std::string, std::vector<hook::HookConfig>> before;
    if (auto decoded = hook::detail::decodeSettings(doc)) before = std::move(decoded->hooks);
    std::map<std::string, std::vector<hook::HookConfig>> hooks = before;
    TRY(change(hooks));
    Json member = Json::object();
    for (const auto& [event, list] : hooks) {
      if (list.empty()) continue;
      Json arr = Json::array();
      for (hook::HookConfig h : list) {
        if (auto it = before.find(event); it != before.end()) {
          auto old = std::find_if(it->second.begin(), it->second.end(),
                                  [&](const hook::HookConfig& o) { return sameHook(o, h); });
          if (old != it->second.end()) {
            if (h.context_file.empty()) h.context_file = old->context_file;
            if (h.env.empty()) h.env = old->env;
          }
        }
        arr.push_back(hook::detail::encodeHookConfig(h));
      }
      member[event] = std::move(arr);
    }
    doc["hooks"] = std::move(member);
    // Members in sorted order, as every writer of the file leaves them.
    Json sorted = Json::object();
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) sorted[k] = doc[k];
    std::string text = TRY(MarshalIndent(sorted, "", "  ", {.escape_html = false})) + "\n";
    mode_t mode = 0644;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
    return fileutil::AtomicWriteFile(path, text, mode);
  });
}

Error WriteHooksSettingsFile(const std::string& path,
                             const std::map<std::string, std::vector<hook::HookConfig>>& hooks) {
  return UpdateHooksSettingsFile(path, [&](std::map<std::string, std::vector<hook::HookConfig>>& m) {
    m = hooks;
    return Error();
  });
}

Error CheckProjectHooksPlace(const HooksScope& scope) {
  if (scope.root.empty() || scope.path.empty()) return Error();
  const std::string dir = filepath::Dir(scope.path);
  struct stat st {};
  // The project's folder is the person's: one removed or moved away while its tab is
  // open is never made again by a save, which would bring it back empty.
  if (::stat(scope.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return i18n::SayError(i18n::text::kHooksProjectFolderGoneFmt, scope.root);
  if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return i18n::SayError(i18n::text::kHooksFileNotInProjectFmt, scope.path);
  if (::lstat(scope.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return i18n::SayError(i18n::text::kHooksFileNotInProjectFmt, scope.path);
  return Error();
}

}  // namespace kestrune::desktop
