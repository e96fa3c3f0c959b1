/*
 * Parses .env text into a map of names and values, which is then put into the process environment,
 * searched for one name, or filtered for expansion. The parser moves one shared position forward
 * through the text; reading a key leaves it at the start of the value, so the two steps must
 * alternate. References see only the assignments made so far, which makes the order of lines
 * matter. A parse error discards the whole file, and the file readers turn it, like a failed read,
 * into an absent result.
 */
#include "config/dotenv.h"

#include "base/env.h"
#include "base/filepath.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/roots.h"
#include "i18n/shown.h"
#include "config/workspace_file.h"
#include "pathaudit/pathaudit.h"

namespace kestrune::config {
namespace {

// Blanks inside a line: white space that does not end it.
bool IsBlankRune(char32_t r) {
  return r == '\t' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 || r == 0xA0;
}
// Tests single bytes, so 0x85 and 0xA0 are left out: in UTF-8 they also occur inside longer
// characters.
bool IsBlankByte(char c) { return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' '; }
// Lower-case letters do not count, so "$home" has an empty name and stays as written.
bool IsRefNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// $NAME, ${NAME} and $(... with the values assigned so far; "\$" keeps a literal "$".
std::string ExpandReferences(std::string_view v, const StringMap& vars) {
  std::string out;
  size_t i = 0;
  while (i < v.size()) {
    size_t j = i;
    // For "\$A" the span from i covers the backslash and the name, and dropping its first
    // character leaves "$A".
    const bool escaped = v[j] == '\\' && j + 1 < v.size() && v[j + 1] == '$';
    if (escaped) ++j;
    if (v[j] != '$') {
      out += v[i++];
      continue;
    }
    ++j;
    const bool paren = j < v.size() && v[j] == '(';
    if (paren) ++j;
    if (j < v.size() && v[j] == '{') ++j;
    const size_t name_begin = j;
    while (j < v.size() && IsRefNameChar(v[j])) ++j;
    const std::string name(v.substr(name_begin, j - name_begin));
    if (j < v.size() && v[j] == '}') ++j;
    const std::string_view span = v.substr(i, j - i);
    if (escaped || paren) {
      out.append(span.substr(1));
    } else if (!name.empty()) {
      // An unknown name adds nothing: with only A=1 set, "${A}-$B" becomes "1-".
      if (auto it = vars.find(name); it != vars.end()) out += it->second;
    } else {
      out.append(span);
    }
    // Resumes after the reference, so a "$" inside a substituted value is not expanded again.
    i = j;
  }
  return out;
}

// \n and \r as line breaks, \$ kept for the reference step, \<c> as c.
std::string UnescapeDoubleQuoted(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    const char c = v[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == '$') {
      // Both characters stay, or the reference step would expand a name the file had escaped.
      out += "\\$";
    } else {
      out += c;
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : src_(std::move(text)) {}

  Result<StringMap> Run() {
    while (StatementStart()) {
      std::string key = TRY(Key());
      std::string value = TRY(Value(key));
      // Stored only after the value is read, so A=$A:x takes the earlier A. A repeated key keeps
      // its last value.
      vars_[std::move(key)] = std::move(value);
    }
    return std::move(vars_);
  }

 private:
  // Skips white space and comment lines; false at the end of the text.
  bool StatementStart() {
    while (true) {
      while (pos_ < src_.size()) {
        const strings::DecodedRune r = strings::DecodeRune(src_, pos_);
        if (!strings::IsSpace(r.rune)) break;
        pos_ += r.size;
      }
      if (pos_ >= src_.size()) return false;
      if (src_[pos_] != '#') return true;
      pos_ = src_.find('\n', pos_);
      if (pos_ == std::string::npos) return false;
    }
  }

  void SkipBlanks() {
    while (pos_ < src_.size() && IsBlankByte(src_[pos_])) ++pos_;
  }

  Result<std::string> Key() {
    // The word counts as a prefix only with a blank after it: "export A=1" sets A, while
    // "exported=1" sets exported.
    if (std::string_view(src_).substr(pos_).starts_with("export") && pos_ + 6 < src_.size() &&
        IsBlankByte(src_[pos_ + 6])) {
      pos_ += 6;
      SkipBlanks();
    }
    const size_t start = pos_;
    for (size_t i = start; i < src_.size(); ++i) {
      const char c = src_[i];
      if (c == '=' || c == ':') {
        pos_ = i + 1;
        SkipBlanks();
        return std::string(strings::TrimRightFunc(std::string_view(src_).substr(start, i - start), strings::IsSpace));
      }
      if (IsBlankByte(c) || IsKeyChar(c)) continue;
      // Only the key so far is quoted: the rest of the text may hold secrets.
      return Fail(i18n::KeptEnglishError(i18n::text::kDotEnvBadNameCharFmt, std::string(1, c),
                                         std::string_view(src_).substr(start, i - start)));
    }
    // A last line without a separator: the line is the value of an empty key.
    return std::string();
  }

  Result<std::string> Value(std::string_view key) {
    if (pos_ >= src_.size()) return std::string();
    const char quote = src_[pos_];
    if (quote == '"' || quote == '\'') return Quoted(key, quote);
    size_t eol = src_.find_first_of("\r\n", pos_);
    if (eol == std::string::npos) eol = src_.size();
    std::string_view line = std::string_view(src_).substr(pos_, eol - pos_);
    pos_ = eol;
    // Starts at 1, and a # needs a blank before it: "a #b" gives "a", while "#b" and "a#b" stay
    // whole.
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '#' && IsBlankRune(strings::DecodeLastRune(line.substr(0, i)).rune)) {
        line = line.substr(0, i);
        break;
      }
    }
    return ExpandReferences(strings::TrimFunc(line, IsBlankRune), vars_);
  }

  Result<std::string> Quoted(std::string_view key, char quote) {
    for (size_t i = pos_ + 1; i < src_.size(); ++i) {
      if (src_[i] != quote || EscapedAt(i)) continue;
      const std::string_view inner = std::string_view(src_).substr(pos_ + 1, i - pos_ - 1);
      pos_ = i + 1;
      // Single quotes are literal: neither escapes nor references are processed.
      if (quote == '\'') return std::string(inner);
      // Unescapes first, so backslashes that come in with a substituted value are left alone.
      return ExpandReferences(UnescapeDoubleQuoted(inner), vars_);
    }
    // The value itself is never quoted back: it may be a secret.
    return Fail(i18n::KeptEnglishError(i18n::text::kDotEnvUnterminatedFmt, key));
  }

  // Whether the character at i follows an odd run of backslashes: "\\" before a
  // closing quote is an escaped backslash, and the quote still ends the value.
  bool EscapedAt(size_t i) const {
    size_t run = 0;
    while (i > pos_ + 1 + run && src_[i - 1 - run] == '\\') ++run;
    // The count stops at the opening quote. In "a\\" the closing quote follows two backslashes, an
    // even run, and so ends the value.
    return run % 2 == 1;
  }

  std::string src_;
  size_t pos_ = 0;
  StringMap vars_;
};

}  // namespace

Result<StringMap> ParseDotEnv(std::string_view text) {
  // Line ends are folded before parsing, so a CRLF inside a quoted value becomes \n as well.
  return Parser(strings::ReplaceAll(text, "\r\n", "\n")).Run();
}

// Names come out trimmed, and an empty keep accepts every name that is not blank. When nothing is
// left the result is nullopt rather than an empty map.
std::optional<StringMap> DotEnvFile::filtered(const std::function<bool(std::string_view key)>& keep) const {
  StringMap out;
  for (const auto& [key, value] : values) {
    const std::string_view trimmed = strings::TrimSpace(key);
    if (trimmed.empty() || (keep && !keep(trimmed))) continue;
    out[std::string(trimmed)] = value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace detail {

std::optional<DotEnvFile> readDotEnvFile(const std::string& path, bool workspace) {
  Result<std::string> data = workspace ? readWorkspaceFile(path) : pathaudit::ReadFile(path);
  if (!data) return std::nullopt;
  Result<StringMap> values = ParseDotEnv(*data);
  if (!values) return std::nullopt;
  return DotEnvFile{path, std::move(*values)};
}

// Acts only on a file that parsed to its end, so a syntax error on the last line leaves the
// environment unchanged.
void loadDotEnvFileAs(const std::string& path, std::string_view /*kind*/, std::string_view /*label*/) {
  const std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return;
  for (const auto& [key, value] : file->values) {
    const std::string_view trimmed = strings::TrimSpace(key);
    if (!trimmed.empty()) (void)Setenv(trimmed, value);  // a name the environment cannot hold is skipped
  }
}

// The name must match exactly; unlike the loader above, this does no trimming.
std::optional<std::string> envFileValue(const std::string& path, std::string_view key) {
  const std::optional<DotEnvFile> file = readDotEnvFile(path);
  if (!file) return std::nullopt;
  auto it = file->values.find(std::string(key));
  if (it == file->values.end()) return std::nullopt;
  return it->second;
}

// True for names a project file may not supply. The name is trimmed and upper-cased first, so
// "home" is caught like HOME, and an empty name counts too.
bool isProjectDotEnvControlKey(std::string_view key) {
  const std::string k = strings::ToUpper(strings::TrimSpace(key));
  if (k.empty() || k.starts_with("KESTRUNE_")) return true;
  for (std::string_view name : {"HOME", "APPDATA", "USERPROFILE", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
    if (k == name) return true;
  }
  return false;
}

std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root) {
  const std::string dir = filepath::Clean(root);
  const std::string path = dir == "." ? ".env" : filepath::Join(dir, ".env");
  const std::string credentials = UserCredentialsPath();
  // The user's credentials file may be the .env of this very directory; it is then not read as a
  // project file.
  if (!credentials.empty() && samePath(credentials, path)) return std::nullopt;
  const std::optional<DotEnvFile> file = readDotEnvFile(path, true);
  if (!file) return std::nullopt;
  return file->filtered([](std::string_view key) { return !isProjectDotEnvControlKey(key); });
}

}  // namespace detail
}  // namespace kestrune::config
