#include "textutil/byte_clip.h"

namespace kestrune::textutil {

std::string_view ClipStringBytes(std::string_view text, int64_t width) {
  if (width <= 0) return {};
  if (static_cast<uint64_t>(width) >= text.size()) return text;
  size_t n = static_cast<size_t>(width);
  // text[n] is the first byte left out; while it continues a sequence, the sequence
  // it belongs to started before the cut and must go too.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace kestrune::textutil
