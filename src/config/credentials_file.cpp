// The credentials file: its line format, quoting, and the stores and removals that
// rewrite it whole.
#include "base/strings.h"
#include "config/credentials.h"
#include "config/dotenv.h"
#include "config/lock.h"
#include "config/roots.h"
#include "config/secret_paths.h"
#include "fileutil/atomic_write.h"
#include "fileutil/os_error.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace {

// The credentials file this source writes, and its namesake in the configuration
// home where the two homes differ: either holds the user's keys.
const SecretPathRegistration kCredentialsFileSecret(SecretRoot::kStateHome, ".env");
const SecretPathRegistration kConfigHomeCredentialsSecret(SecretRoot::kConfigHome, ".env");

// The ranges are compared directly, so the answer does not depend on the C locale, and the bytes
// of non-ASCII UTF-8 characters are refused in names.
bool isCredentialNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isCredentialNameChar(char c) {
  return isCredentialNameStart(c) || (c >= '0' && c <= '9');
}

// Quoted whenever the dotenv reader would not give the value back as it stands:
// blanks it trims (tab, vertical tab, form feed, CR, space, U+0085, U+00A0), line
// breaks, "#", quotes, backslashes, and "$", "!" and "`", which are escaped inside
// quotes (unquoted, a "$NAME" in a key would be expanded when the file is read).
bool NeedsQuotes(std::string_view value) {
  // The last two blanks are searched for as whole two-byte sequences: their lead byte 0xC2 also
  // begins other characters, which need no quotes.
  return value.find_first_of(" \t\v\f\r\n#'\"\\$!`") != std::string_view::npos ||
         strings::Contains(value, "\xc2\x85") || strings::Contains(value, "\xc2\xa0");
}

// Goes byte by byte, so multi-byte characters pass through unchanged. The backslash has to be
// escaped itself, or a literal backslash before "$" would merge with the escape that follows: the
// two characters \$ become the four \\\$.
std::string Escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '!':
        out += "\\!";
        break;
      case '$':
        out += "\\$";
        break;
      case '`':
        out += "\\`";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// File first, memory second: when the write fails, the early return leaves the in-memory store
// with what it had. Each value is remembered with the file's path as its source.
Error StoreAndRemember(const std::map<std::string, std::string>& pairs, const std::string& path) {
  TRY(detail::storeCredentialsInFile(path, pairs));
  for (const auto& [name, value] : pairs) Credentials().Set(name, value, path);
  return {};
}

}  // namespace

// Blanks around the name are ignored here, so a caller that goes on to use the name has to trim it
// itself: " K " passes, while "1KEY" and a blank string do not.
bool IsValidCredentialName(std::string_view name) {
  name = strings::TrimSpace(name);
  if (name.empty() || !isCredentialNameStart(name.front())) return false;
  for (char c : name) {
    if (!isCredentialNameChar(c)) return false;
  }
  return true;
}

Result<std::string> SetCredential(std::string_view name, std::string_view value) {
  const std::string trimmed(strings::TrimSpace(name));
  if (!IsValidCredentialName(trimmed)) return Fail(Errorf("invalid credential key %q", trimmed));
  // A credential takes one line of the file, so a value with a line break is refused before
  // anything is written. parseCredentialLines drops such values by the same test.
  if (HasLineBreak(value)) return Fail(Errorf("credential value for %s contains a newline", trimmed));
  // The value as given, byte for byte: a key may well hold "#", quotes or "$".
  const std::string path = UserCredentialsPath();
  TRY(StoreAndRemember({{trimmed, std::string(value)}}, path));
  return path;
}

// Lines that give no valid pair are passed over without an error, so success does not mean that
// each line was stored. With no pair left, the file is not touched and its path is returned all
// the same.
Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines) {
  const std::map<std::string, std::string> pairs = detail::parseCredentialLines(lines);
  const std::string path = UserCredentialsPath();
  if (pairs.empty()) return path;
  TRY(StoreAndRemember(pairs, path));
  return path;
}

// A name that SetCredential would refuse counts as already absent and gives no error. The
// in-memory value goes after the file's, so a failed rewrite leaves it in place.
Error RemoveCredential(std::string_view name) {
  const std::string trimmed(strings::TrimSpace(name));
  if (!IsValidCredentialName(trimmed)) return {};
  if (const std::string path = UserCredentialsPath(); !path.empty()) {
    TRY(detail::removeCredentialFromFile(path, trimmed));
  }
  Credentials().Remove(trimmed);
  return {};
}

// Asks the file, not the in-memory store. A value made of blanks alone counts as not stored.
bool CredentialStored(std::string_view name) {
  const std::string_view trimmed = strings::TrimSpace(name);
  if (trimmed.empty()) return false;
  std::optional<StoredCredential> stored = detail::storedCredentialValue(trimmed);
  return stored && !strings::TrimSpace(stored->value).empty();
}

// A name stored with an empty value is taken as not stored, because storedCredentialValue reports
// it so; restoring that snapshot removes the name.
CredentialSnapshot SnapshotCredential(std::string_view name) {
  CredentialSnapshot snap{std::string(strings::TrimSpace(name)), "", false};
  if (snap.name.empty()) return snap;
  if (std::optional<StoredCredential> stored = detail::storedCredentialValue(snap.name)) {
    snap.value = stored->value;
    snap.stored = true;
  }
  return snap;
}

// Goes through the same store and removal as a user's change, so file and memory move together.
// For a name that was not stored, the removal also leaves its cleared marker in the file.
Error CredentialSnapshot::Restore() const {
  if (name.empty()) return {};
  if (stored) {
    Result<std::string> set = SetCredential(name, value);
    return ErrorOf(set);
  }
  return RemoveCredential(name);
}

namespace detail {

// The line has no break at its end; writeCredentialLines adds it. A value such as a$b comes out as
// K="a\$b", and an empty one as K= without quotes.
std::string formatCredentialLine(std::string_view name, std::string_view value) {
  std::string line(name);
  line += '=';
  if (value.empty() || !NeedsQuotes(value)) {
    line += value;
  } else {
    line += '"';
    line += Escaped(value);
    line += '"';
  }
  return line;
}

// Each line is parsed by itself, so a malformed one costs nothing but itself. When a name comes
// twice, the later value wins.
std::map<std::string, std::string> parseCredentialLines(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> pairs;
  for (const std::string& line : lines) {
    if (HasLineBreak(line)) continue;
    Result<StringMap> parsed = ParseDotEnv(line);
    if (!parsed) continue;
    for (const auto& [key, value] : *parsed) {
      const std::string_view name = strings::TrimSpace(key);
      // The value is checked again after parsing: the line held no break, but the decoded value
      // may.
      if (!IsValidCredentialName(name) || HasLineBreak(value)) continue;
      pairs[std::string(name)] = value;
    }
  }
  return pairs;
}

// Looks at the text before the first "=" without parsing the value, so a line with a malformed
// value can still be replaced or removed. "export DUP=1" gives DUP; "# A=b" gives nothing, as "#
// A" is no valid name.
std::string credentialLineName(std::string_view line) {
  std::string_view rest = strings::TrimSpace(line);
  if (rest.starts_with("export ")) rest = rest.substr(7);
  const size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return "";
  const std::string_view name = strings::TrimSpace(rest.substr(0, eq));
  return IsValidCredentialName(name) ? std::string(name) : "";
}

std::string clearedMarkerName(std::string_view line) {
  const std::string_view rest = strings::TrimSpace(line);
  if (!rest.starts_with(kClearedMarkerPrefix)) return "";
  const std::string_view name = strings::TrimSpace(rest.substr(kClearedMarkerPrefix.size()));
  return IsValidCredentialName(name) ? std::string(name) : "";
}

Result<std::vector<std::string>> readCredentialLines(const std::string& path) {
  Result<std::string> data = pathaudit::ReadFile(path);
  if (!data) {
    // A missing file reads as no lines, so the first store can create it. Other failures are
    // passed on, or a rewrite would replace a file whose content could not be read.
    if (fileutil::IsNotExist(data.error())) return std::vector<std::string>{};
    return Fail(data.error());
  }
  // Breaks at the end are dropped before the split, so no empty last line appears and repeated
  // rewrites do not pile up blank lines.
  std::string_view text = *data;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::vector<std::string>{};
  return strings::Split(text, "\n");
}

Error writeCredentialLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  // The file holds the keys in plain text; mode 0600 leaves reading and writing to its owner.
  return fileutil::AtomicWriteFile(path, text, 0600);
}

namespace {

// The caller holds the file's write lock across the read and the write. Lines keep their order,
// comments included; names new to the file follow in the map's sorted order.
Error StoreLocked(const std::string& path, const std::map<std::string, std::string>& pairs) {
  std::vector<std::string> lines = TRY(readCredentialLines(path));
  std::vector<std::string> out;
  std::set<std::string> written;
  for (std::string& line : lines) {
    if (const std::string cleared = clearedMarkerName(line); !cleared.empty() && pairs.contains(cleared))
      continue;
    const std::string name = credentialLineName(line);
    // Each line of a stored name is rewritten, so duplicates end up equal whichever one a reader
    // takes.
    if (auto it = pairs.find(name); !name.empty() && it != pairs.end()) {
      out.push_back(formatCredentialLine(name, it->second));
      written.insert(name);
      continue;
    }
    out.push_back(std::move(line));
  }
  for (const auto& [name, value] : pairs) {
    if (!written.contains(name)) out.push_back(formatCredentialLine(name, value));
  }
  return writeCredentialLines(path, out);
}

// The name must not be empty: blank lines and comments also yield an empty name and would be
// dropped. An old marker goes with the old lines, so removing a name twice leaves one marker.
Error RemoveLocked(const std::string& path, std::string_view name) {
  std::vector<std::string> lines = TRY(readCredentialLines(path));
  std::vector<std::string> out;
  for (std::string& line : lines) {
    if (credentialLineName(line) == name || clearedMarkerName(line) == name) continue;
    out.push_back(std::move(line));
  }
  out.push_back(std::string(kClearedMarkerPrefix) + std::string(name));
  return writeCredentialLines(path, out);
}

}  // namespace

Error storeCredentialsInFile(const std::string& path, const std::map<std::string, std::string>& pairs) {
  if (strings::TrimSpace(path).empty()) return Error::New("credentials store unavailable");
  // Read and rewritten under the settings files' write lock, so a name another
  // process stores meanwhile is not written over.
  return WithFileWriteLock(path, [&] { return StoreLocked(path, pairs); });
}

Error removeCredentialFromFile(const std::string& path, std::string_view name) {
  return WithFileWriteLock(path, [&] { return RemoveLocked(path, name); });
}

// The name is looked up as it stands, so callers trim it first. No path, no usable file, an absent
// name and an empty value all give the same nullopt.
std::optional<StoredCredential> storedCredentialValue(std::string_view name) {
  const std::string path = UserCredentialsPath();
  if (path.empty()) return std::nullopt;
  const std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return std::nullopt;
  auto it = file->values.find(std::string(name));
  if (it == file->values.end() || it->second.empty()) return std::nullopt;
  return StoredCredential{it->second, {"credentials", path, std::string(kCredentialsFileLabel)}};
}

}  // namespace detail
}  // namespace kestrune::config
