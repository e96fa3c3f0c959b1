// Dotenv files: the workspace's ".env" (read only to resolve ${NAME} references in
// settings, never put into the process environment, and without the keys that could
// redirect the program's own roots), the global credentials file (loaded into the
// process environment) and single values read to report shadowed credentials.
//
// Syntax: "KEY=value" or "KEY: value" statements, "#" comment lines, an optional
// "export " before the key, single-quoted values taken literally, double-quoted
// values with \n, \r and \<char> escapes, unquoted values up to the end of the line
// or a " #" comment; $NAME and ${NAME} (upper-case names) refer to values assigned
// earlier in the same text, never to the process environment. One malformed
// statement makes the whole text unreadable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// The pairs of a dotenv text; a later assignment of a key replaces an earlier one.
// Keys keep inner blanks; a last line without "=" or ":" yields a pair with an empty
// key, which callers ignore. Error texts never quote a value.
Result<StringMap> ParseDotEnv(std::string_view text);

// A parsed dotenv file.
struct DotEnvFile {
  std::string path;
  StringMap values;

  // The pairs whose trimmed key is not blank and passes keep (all of them without
  // one), under the trimmed key; nullopt when none remains.
  std::optional<StringMap> filtered(const std::function<bool(std::string_view key)>& keep = nullptr) const;
};

namespace detail {

// Read through the audited file read, or as a workspace's own file
// (config/workspace_file.h), and parsed; nullopt when either fails.
std::optional<DotEnvFile> readDotEnvFile(const std::string& path, bool workspace = false);

// Every pair with a non-blank trimmed key set in the process environment, replacing
// what is there; nothing when the file is unreadable. kind and label say which file
// this is ("credentials").
void loadDotEnvFileAs(const std::string& path, std::string_view kind, std::string_view label);

// The value of exactly key in the file (an empty value is found); nullopt when the
// file is unreadable or lacks the key.
std::optional<std::string> envFileValue(const std::string& path, std::string_view key);

// Keys a workspace's .env may not set: blank, "KESTRUNE_*", and the variables that
// locate the user's folders, in any case.
bool isProjectDotEnvControlKey(std::string_view key);

// The workspace .env values that settings may expand, without control keys; nullopt
// when the file is missing, unreadable, a link, empty after filtering, or is the
// credentials file itself.
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root);

}  // namespace detail
}  // namespace kestrune::config
