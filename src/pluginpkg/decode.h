// Go-rule JSON decoding shared by the manifest, the Claude settings file and the
// state file: keys match exactly or but for letter case, absent and null leave a
// field alone, and a value of another JSON type makes the document unusable.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestrune::pluginpkg::detail {

// The text with white space at both ends removed.
std::string trimmed(std::string_view s);

// The file read through the audited door and parsed.
Result<Json> readJSONFile(const std::string& path);

// A document or element that must be an object; null reads as an empty one.
Error expectObject(const Json& value, std::string_view field);

// An object of texts; a null value reads as "".
Error getStringMap(const Json& object, std::string_view key, std::map<std::string, std::string>* out);

}  // namespace kestrune::pluginpkg::detail
