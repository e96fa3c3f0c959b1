// Where a tool's question points in a server's terms: file paths as "file" URIs,
// and a 1-based line plus the text of a symbol on it as a zero-based position
// counted in the position encoding the server chose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::lsp {

// "file://" and the absolute path, every byte but letters, digits and
// -_.~$&+,/:;=@ percent-escaped in upper-case hexadecimal.
std::string pathToURI(std::string_view abs_path);

// The decoded path of uri; text that is not a URI comes back unchanged.
std::string uriToPath(std::string_view uri);

// The one spelling of a document's address that documents are stored and looked
// up by: a "file" URI decoded and encoded again by pathToURI, since servers send
// back the address of a file whose path holds reserved characters re-encoded
// ("%2B" for "+", "%40" for "@", lower-case escapes). Any other text is unchanged.
std::string normalURI(std::string_view uri);

struct LSPPosition {
  int64_t line = 0;
  int64_t character = 0;
};

// The position of the first occurrence of symbol on line (1-based) of content.
// encoding "utf-8" counts bytes; anything else UTF-16 code units.
Result<LSPPosition> locate(std::string_view content, int64_t line, std::string_view symbol,
                           std::string_view encoding);

// The length of prefix in the encoding's units.
int64_t encodeChar(std::string_view prefix, std::string_view encoding);

}  // namespace kestrune::lsp
