/*
 * Replaces import lines with the text of the files they name, recursively. Each line goes through
 * importTarget, resolvePath and readRegularFile, and a line that fails at any of these steps stays
 * as written. The visiting list holds the chain of files being expanded, which the caller starts
 * with the document itself.
 */
#include <algorithm>

#include "base/filepath.h"
#include "base/strings.h"
#include "memory/doc_read.h"
#include "memory/docs.h"
#include "memory/paths.h"

namespace kestrune::memory::detail {
namespace {

constexpr int kMaxImportDepth = 4;
constexpr std::string_view kCycleMarker = "  <!-- skipped: import cycle -->";

// The target of an import line ("@docs/style.md"), or "" for any other line.
std::string importTarget(std::string_view line) {
  std::string_view trimmed = strings::TrimSpace(line);
  if (trimmed.size() <= 1 || trimmed.front() != '@' || strings::ContainsAny(trimmed, " \t")) return "";
  std::string_view target = trimmed.substr(1);
  // A target needs a slash, backslash or dot, so a mention such as "@README" stays plain text.
  if (!strings::ContainsAny(target, "/\\.")) return "";
  return std::string(target);
}

// The resolved file an import names, when it lies below base.
Result<std::string> resolvePath(std::string_view target, const std::string& base) {
  if (target.empty() || target.front() == '~' || target.front() == '/') {
    return Fail(Error::New("import must be relative to its document"));
  }
  std::string real_base = TRY(filepath::EvalSymlinks(absOf(base)));
  real_base = absOf(real_base);
  std::string joined = absOf(filepath::Join(real_base, target));
  // A missing file keeps its unresolved form and fails when read.
  auto resolved = filepath::EvalSymlinks(joined);
  std::string path = resolved ? absOf(*resolved) : joined;
  // Tested after links are resolved, so neither ".." nor a link leads out of base.
  if (!within(real_base, path)) return Fail(Error::New("import leads outside its document's directory"));
  return path;
}

}  // namespace

std::string resolveImports(std::string_view text, const std::string& base, std::vector<std::string>& visiting,
                           int depth) {
  // The document is depth 0, so files five levels down are still inserted, but their own import
  // lines stay unexpanded.
  if (depth > kMaxImportDepth) return std::string(text);
  std::vector<std::string> lines = strings::Split(text, "\n");
  for (std::string& line : lines) {
    std::string target = importTarget(line);
    if (target.empty()) continue;
    auto path = resolvePath(target, base);
    if (!path) continue;
    if (std::find(visiting.begin(), visiting.end(), *path) != visiting.end()) {
      line += kCycleMarker;
      continue;
    }
    auto file = readRegularFile(*path);
    if (!file) continue;
    visiting.push_back(*path);
    // The base moves to the imported file's directory, so nested imports are relative to it and
    // confined below it.
    line = resolveImports(strings::TrimSpace(file->text), filepath::Dir(*path), visiting, depth + 1);
    // Taken off again, so two lines naming the same file both expand; only a file within its own
    // chain is a cycle.
    visiting.pop_back();
  }
  return strings::Join(lines, "\n");
}

}  // namespace kestrune::memory::detail
