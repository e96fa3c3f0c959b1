// The permission-section writer: the allow list of [permissions] replaced in place.
#include "base/format.h"
#include "base/strings.h"
#include "config/decode.h"
#include "config/edits.h"
#include "config/load.h"
#include "config/lock.h"
#include "config/save.h"
#include "config/toml_value.h"
#include "config/workspace_file.h"
#include "fileutil/os_error.h"
#include "i18n/shown.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace {

using strings::TrimSpace;

std::string ReplaceAllow(std::string_view text, std::string_view allow_line) {
  const std::vector<detail::tomlLineSpan> spans = detail::tomlLineSpans(text);
  size_t header = spans.size();
  for (size_t i = 0; i < spans.size(); ++i) {
    detail::tomlSectionHeader h;
    if (detail::tomlEditSectionHeader(spans[i].text, &h) && !h.is_array && h.name == "permissions") {
      header = i;
      break;
    }
  }
  if (header == spans.size()) {
    std::string out(TrimSpace(text).empty() ? "" : std::string(strings::TrimRight(text, "\r\n")) + "\n\n");
    return out + "[permissions]\n" + std::string(allow_line);
  }
  size_t end = header + 1;
  while (end < spans.size() && !detail::tomlEditSectionHeader(spans[end].text, nullptr)) ++end;
  auto offset = [&](size_t line) { return line < spans.size() ? spans[line].start : text.size(); };
  for (size_t i = header + 1; i < end; ++i) {
    std::string key;
    if (!detail::tomlTopLevelKey(spans[i].text, &key) || key != "allow") continue;
    size_t last = i;
    for (int depth = detail::tomlBracketDelta(spans[i].text); depth > 0 && last + 1 < end;)
      depth += detail::tomlBracketDelta(spans[++last].text);
    return std::string(text.substr(0, spans[i].start)) + std::string(allow_line) +
           std::string(text.substr(offset(last + 1)));
  }
  size_t after = header + 1;  // after the table's last non-blank line
  for (size_t i = header + 1; i < end; ++i) {
    if (!TrimSpace(spans[i].text).empty()) after = i + 1;
  }
  std::string before(text.substr(0, offset(after)));
  if (!before.empty() && before.back() != '\n') before += '\n';
  return before + std::string(allow_line) + std::string(text.substr(offset(after)));
}

}  // namespace

Error EditPermissionsSection(std::string_view path_in, const PermissionsEdit& edit) {
  if (TrimSpace(path_in).empty()) return Error::New("write permissions: empty config path");
  const std::string path(path_in);
  return WithFileWriteLock(path, [&]() -> Error {
    Result<std::string> read = detail::readSettingsFile(path);
    if (!read && !fileutil::IsNotExist(read.error())) return i18n::SayError(i18n::text::kConfigFileFmt, path, read.error());
    const std::string existing = read ? *read : std::string();
    // The edit sees exactly the bytes that are replaced below: one read, inside the lock.
    Result<Config> loaded =
        DecodeForEditStrictWithoutCredentials(TrimSpace(existing).empty() ? "" : existing);
    if (!loaded) return i18n::SayError(i18n::text::kConfigFileFmt, path, loaded.error());
    std::optional<std::vector<std::string>> allow = TRY(edit(*loaded));
    if (!allow) return {};
    Config check = Default();
    if (!TrimSpace(existing).empty()) (void)DecodeTOML(existing, check);
    const std::string line = "allow = " + detail::renderStringArray(*allow) + "\n";
    const std::string text = ReplaceAllow(existing, line);
    check.permissions.allow = *allow;
    if (Error err = detail::checkReadsBack(text, check, "full", path)) {
      return Errorf("write permissions %s: the permissions table could not be updated in place: %w", path,
                    err);
    }
    return detail::writeConfigFileLocked(path, text);
  });
}

Error WritePermissionsSection(std::string_view path, const std::vector<std::string>& allow) {
  return EditPermissionsSection(
      path, [&](const Config&) -> Result<std::optional<std::vector<std::string>>> { return allow; });
}

}  // namespace kestrune::config
