// Reading a TOML configuration file into the settings record. The text is decoded
// over the record it is given, so a file layers onto what is there: a key the file
// names replaces the earlier value (arrays, arrays of tables and optional values
// whole), a key it omits keeps it, and tables, string maps included, merge key by
// key. Unknown keys are ignored.
//
//   Config cfg = Default();
//   std::set<std::string> keys;                 // "desktop.provider_access", ...
//   if (Error err = DecodeTOML(text, cfg, &keys)) return Errorf("config %s: %w", path, err);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestrune::config {

// Decodes text over cfg. defined_keys, when given, receives the dotted path of every
// key the text defines (tables too: "agent", "agent.memory_compiler.enabled",
// "providers"). On failure cfg may hold part of the text's values; callers that keep
// the record decode into a copy. Errors read
//   toml: line 3 (last key "ui.theme"): incompatible types: TOML value has type integer; destination has type
//   string
// each in the interface's language, or, for text that is not TOML, "toml: line N,
// column C: <what the parser found>", in the parser's English, carrying a SyntaxError
// (base/syntax_error.h) by which a person is told where the parser stopped.
Error DecodeTOML(std::string_view text, Config& cfg, std::set<std::string>* defined_keys = nullptr);

// A TOML text parsed once, for a loader that decodes the same file over several
// records; copies share the parsed document, which is never changed.
class TOMLDocument {
 public:
  // Fails with the parser's error, as DecodeTOML does.
  static Result<TOMLDocument> Parse(std::string_view text);

  // Whether the text defines the dotted key ("desktop.provider_access").
  bool Defines(std::string_view dotted) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<const Impl> impl_;
};

// DecodeTOML of an already parsed document.
Error DecodeTOML(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys = nullptr);
// The same without the copy that keeps cfg whole on failure, for a record the caller
// throws away then: on failure cfg and defined_keys hold part of the text's values.
Error DecodeTOMLInPlace(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys = nullptr);

// A file's plugins and providers, which a loader merges by rules of its own.
struct TOMLLists {
  std::vector<PluginEntry> plugins;
  std::vector<ProviderEntry> providers;
};
// DecodeTOMLInPlace with the top-level plugins and providers decoded into lists
// instead of over cfg, in the same walk: the keys, and the error of a bad file, are
// those of DecodeTOMLInPlace.
Error DecodeTOMLLayer(const TOMLDocument& doc, Config& cfg, std::set<std::string>* defined_keys,
                      TOMLLists& lists);

// What a key of the settings holds: a text, a list of texts, a table of texts, a
// flag, an integer, a number, or anything else (a table of tables, free values).
enum class SettingKind { kText, kTexts, kTextMap, kFlag, kInteger, kNumber, kOther };

struct SettingKey {
  std::string key;   // dotted: "agent.guardian_model", "providers.base_url"
  std::string list;  // the array of tables it stands in ("providers"), or ""
  SettingKind kind;
};

// Every key the files' decoding knows, in the order of its tables, the keys of each
// array of tables under the array's own key.
const std::vector<SettingKey>& SettingsKeys();

}  // namespace kestrune::config
