#include "tool/builtin/encoded_text.h"

#include <fcntl.h>

#include <cerrno>

#include "fileutil/os_error.h"
#include "tool/builtin/confine.h"

namespace kestrune::tool::builtin {

namespace encoding = fileutil::encoding;

Result<std::string> writablePath(const WriterTarget& target, std::string_view path) {
  std::string real = TRY(confinedRealPath(target.roots, path));
  auto check = checkRead(target.forbid_roots, path);
  if (!check) return Fail(check.error());
  if (check->forbidden) return Fail(fileutil::PathError("open", path, ENOENT));
  return real;
}

Result<std::string> readFileBytes(const std::string& real, std::string_view shown_as) {
  // Non-blocking, so that a named pipe without a writer cannot hang the call.
  fileutil::File file = TRY(OpenNoFollow(real, shown_as, O_RDONLY | O_NONBLOCK));
  return file.ReadAll();
}

Error writeFileBytes(const std::string& real, std::string_view shown_as, std::string_view bytes) {
  fileutil::File file = TRY(OpenNoFollow(real, shown_as, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  TRY(file.WriteAll(bytes));
  return file.Close();
}

Result<EncodedText> readFileEncoded(const std::string& real, std::string_view shown_as) {
  std::string bytes = TRY(readFileBytes(real, shown_as));
  EncodedText out;
  out.kind = encoding::Detect(bytes);
  out.text = encoding::Decode(bytes, out.kind);
  return out;
}

Result<EncodedText> readEditableText(const std::string& real, std::string_view shown_as) {
  EncodedText out = TRY(readFileEncoded(real, shown_as));
  if (out.kind == encoding::Kind::kUndecodable) {
    return Fail(encoding::kErrUndecodable);
  }
  return out;
}

Error writeFileEncoded(const std::string& real, std::string_view shown_as, std::string_view text,
                       encoding::Kind kind) {
  std::string bytes = TRY(encoding::Encode(text, kind));
  return writeFileBytes(real, shown_as, bytes);
}

}  // namespace kestrune::tool::builtin
