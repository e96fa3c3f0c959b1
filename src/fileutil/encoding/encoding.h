// Text encodings of files on disk: how a file is encoded, its bytes as UTF-8 for the
// tools, and edited text turned back into the same encoding, so a UTF-16 or GB18030
// file is written back the way it was found. The Kind values are stored as numbers
// (checkpoint snapshots) and never change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrune::fileutil::encoding {

enum class Kind : int {
  kUTF8 = 0,         // also ASCII and empty data
  kUTF8BOM = 1,      // EF BB BF
  kUTF16LEBOM = 2,   // FF FE
  kUTF16BEBOM = 3,   // FE FF
  kGB18030 = 4,      // decodes strictly and encodes back to the same bytes
  kUndecodable = 5,  // none of the others: Latin-1, Shift-JIS, binary, ...
  kUTF16LE = 6,      // no mark, recognised by its zero bytes
  kUTF16BE = 7,
};

// Writing text back into a file of kind kUndecodable is refused with this error:
// its bytes were never text the agent saw, so they must not be replaced.
inline const Error kErrUndecodable =
    Error::New("file encoding could not be decoded; refusing to write text over its original bytes");

// Full classification; first match wins: marks, UTF-16 without mark, UTF-8, GB18030.
Kind Detect(std::string_view data);

// Looks only for a byte-order mark: kUTF8, kUTF8BOM, kUTF16LEBOM or kUTF16BEBOM.
Kind DetectQuick(std::string_view head);

// The heuristic for UTF-16 without a mark (at least 16 bytes, zero bytes mostly in
// one half of the pairs).
std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data);

// data (of the kind Detect gave for it) as UTF-8. Kinds 0, 5 and unknown values pass
// the bytes through.
std::string Decode(std::string_view data, Kind kind);

// UTF-8 text as bytes of kind. kUndecodable fails with kErrUndecodable; text that
// cannot be encoded as GB18030 (invalid UTF-8) fails rather than being written raw.
Result<std::string> Encode(std::string_view text, Kind kind);

// Streaming conversion of GB18030 to UTF-8; Decoder gives one for kGB18030 only.
class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;
  // Converts the next piece; an incomplete sequence at its end waits for the next.
  virtual std::string Feed(std::string_view chunk) = 0;
  // The end of the stream: what is left over becomes U+FFFD.
  virtual std::string Finish() = 0;
};
std::unique_ptr<StreamDecoder> Decoder(Kind kind);

namespace detail {
std::string decodeUTF16(std::string_view data, bool big_endian);
std::string encodeUTF16(std::string_view text, bool big_endian, bool write_mark);
// Strict GB18030 decoding; nullopt when any sequence is invalid or incomplete.
std::optional<std::string> decodeGB18030Strict(std::string_view data);
std::optional<std::string> encodeGB18030(std::string_view text);
}  // namespace detail

}  // namespace kestrune::fileutil::encoding
