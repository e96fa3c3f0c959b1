// Reading a workspace file as text and writing edited text back in the encoding
// the file had, for the editing tools. The write rewrites the file in place
// (truncate, or create with 0644 less the umask), so the file keeps its identity,
// mode and other links; it is not atomic. Both open exactly the real path they are
// given without following links (see confine.h), so a path is first checked:
//
//   auto real = writablePath(target, args.path);         // confinement refusals
//   auto file = readFileEncoded(*real, shown);           // text + encoding
//   TRY(writeFileEncoded(*real, shown, new_text, file->kind));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/encoding/encoding.h"

namespace kestrune::tool::builtin {

// What a file writer is bound to: the directory relative paths are taken against,
// the real paths it may write below (empty: anywhere) and the real paths it must
// not read from (their files are treated as missing, so they never reach a preview
// or an error message).
struct WriterTarget {
  std::string work_dir;
  std::vector<std::string> roots;
  std::vector<std::string> forbid_roots;
};

// The real path of path (already resolved with resolveIn) when the writer may
// touch it: the confinement refusal outside the roots, and "open <path>: no such
// file or directory" for a file in a forbidden read root.
Result<std::string> writablePath(const WriterTarget& target, std::string_view path);

struct EncodedText {
  std::string text;  // UTF-8
  fileutil::encoding::Kind kind = fileutil::encoding::Kind::kUTF8;
};

// The file's bytes as they are; errors name shown_as.
Result<std::string> readFileBytes(const std::string& real, std::string_view shown_as);

// bytes written over the file in place (truncated, or created with 0644).
Error writeFileBytes(const std::string& real, std::string_view shown_as, std::string_view bytes);

// The whole file decoded by its detected encoding; errors name shown_as.
Result<EncodedText> readFileEncoded(const std::string& real, std::string_view shown_as);

// readFileEncoded for the text editors, which refuse an undecodable file rather
// than rewrite bytes the agent never saw as text.
Result<EncodedText> readEditableText(const std::string& real, std::string_view shown_as);

// text encoded as kind, written over the file. The encoding is done before the file
// is opened, so an unencodable text leaves the file untouched.
Error writeFileEncoded(const std::string& real, std::string_view shown_as, std::string_view text,
                       fileutil::encoding::Kind kind);

}  // namespace kestrune::tool::builtin
