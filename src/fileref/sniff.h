// Content-type sniffing by the WHATWG signature table over the first 512 bytes, for
// deciding what a file is when its name cannot be trusted (a PNG saved as ".txt").
#pragma once

#include <string>
#include <string_view>

namespace kestrune::fileref {

inline constexpr size_t kSniffLen = 512;

// The MIME type of data: "image/png", "text/html; charset=utf-8", "text/plain;
// charset=utf-8" for bytes without binary control characters, and
// "application/octet-stream" when nothing else fits. Only the first kSniffLen bytes
// are read.
std::string DetectContentType(std::string_view data);

}  // namespace kestrune::fileref
