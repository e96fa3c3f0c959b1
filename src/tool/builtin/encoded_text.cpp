#include "tool/builtin/encoded_text.h"

#include <cerrno>

#include "fileutil/os_error.h"
#include "tool/builtin/checked_file.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/path_resolver.h"

namespace kestrune::tool::builtin {

namespace encoding = fileutil::encoding;

namespace {

// UTF-8 text is its bytes: taken over rather than copied, since files may be large.
EncodedText decodeAs(std::string bytes, encoding::Kind kind) {
  EncodedText out;
  out.kind = kind;
  out.text = kind == encoding::Kind::kUTF8 ? std::move(bytes) : encoding::Decode(bytes, kind);
  return out;
}

EncodedText decodeBytes(std::string bytes) {
  const encoding::Kind kind = encoding::Detect(bytes);
  return decodeAs(std::move(bytes), kind);
}

bool isUTF16(encoding::Kind kind) {
  return kind == encoding::Kind::kUTF16LEBOM || kind == encoding::Kind::kUTF16BEBOM ||
         kind == encoding::Kind::kUTF16LE || kind == encoding::Kind::kUTF16BE;
}

// UTF-16 is decoded leniently (a lone surrogate becomes U+FFFD, an odd last byte
// is dropped), so an edit elsewhere would silently change those bytes; such a file
// is refused as an undecodable one is, before anything is written.
Error checkUTF16RoundTrip(std::string_view bytes, encoding::Kind kind) {
  if (!isUTF16(kind)) return {};
  auto back = encoding::Encode(encoding::Decode(bytes, kind), kind);
  if (back && *back == bytes) return {};
  return Error::New(
      "file is UTF-16 with bytes that do not survive decoding (a lone surrogate or an odd trailing byte); "
      "refusing to write text over its original bytes");
}

}  // namespace

Result<std::string> writablePath(const WriterTarget& target, std::string_view path) {
  TRY(refuseNulPath(path));
  std::string real = TRY(confinedRealPath(target.roots, path));
  auto check = checkRead(target.forbid_roots, path);
  if (!check) return Fail(check.error());
  if (check->forbidden) return Fail(fileutil::PathError("open", path, ENOENT));
  return real;
}

Result<std::string> readFileBytes(const std::string& real, std::string_view shown_as, FileStamp* stamp) {
  fileutil::File file = TRY(openRegularFile(real, shown_as));
  const struct stat st = TRY(file.Stat());
  // Refused here already, so that a preview never shows what another name shares.
  TRY(checkReplaceable(st, shown_as));
  // Stamped before the read, so that bytes written while they are read change the
  // file away from its stamp.
  if (stamp != nullptr) *stamp = stampOf(st);
  return readAllBounded(file, shown_as, kMaxTextFileBytes);
}

Error writeFileBytes(const std::string& real, std::string_view shown_as, std::string_view bytes) {
  return replaceFile(real, shown_as, bytes);
}

Result<EncodedText> readFileEncoded(const std::string& real, std::string_view shown_as) {
  return decodeBytes(TRY(readFileBytes(real, shown_as)));
}

Result<EncodedText> readEditableText(const std::string& real, std::string_view shown_as, FileStamp* stamp) {
  std::string bytes = TRY(readFileBytes(real, shown_as, stamp));
  const encoding::Kind kind = encoding::Detect(bytes);
  if (kind == encoding::Kind::kUndecodable) return Fail(encoding::kErrUndecodable);
  TRY(checkUTF16RoundTrip(bytes, kind));
  return decodeAs(std::move(bytes), kind);
}

Error writeFileEncoded(const std::string& real, std::string_view shown_as, std::string_view text,
                       encoding::Kind kind) {
  if (kind == encoding::Kind::kUTF8) return writeFileBytes(real, shown_as, text);
  std::string bytes = TRY(encoding::Encode(text, kind));
  return writeFileBytes(real, shown_as, bytes);
}

Result<bool> writeFileEncodedIfStamped(const std::string& real, std::string_view shown_as,
                                       std::string_view text, encoding::Kind kind, const FileStamp& stamp) {
  if (kind == encoding::Kind::kUTF8) return replaceFileIfStamped(real, shown_as, text, stamp);
  std::string bytes = TRY(encoding::Encode(text, kind));
  return replaceFileIfStamped(real, shown_as, bytes, stamp);
}

}  // namespace kestrune::tool::builtin
