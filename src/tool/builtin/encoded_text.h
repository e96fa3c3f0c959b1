// Reading a workspace file as text and writing edited text back in the encoding
// the file had, for the editing tools. The write replaces the file atomically
// (checked_file.h), keeping its mode; a new file gets 0644 less the umask. Only
// regular files of one link are read or replaced, and a read is bounded. Both
// reach exactly the real path they are given without following links (see
// confine.h), so a path is first checked:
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
#include "tool/builtin/checked_file.h"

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

// The file's bytes as they are; errors name shown_as. With stamp, also the stamp of
// the file the bytes were read from.
Result<std::string> readFileBytes(const std::string& real, std::string_view shown_as,
                                  FileStamp* stamp = nullptr);

// bytes put in place of the file atomically.
Error writeFileBytes(const std::string& real, std::string_view shown_as, std::string_view bytes);

// The whole file decoded by its detected encoding; errors name shown_as.
Result<EncodedText> readFileEncoded(const std::string& real, std::string_view shown_as);

// readFileEncoded for the text editors, which refuse an undecodable file, and a
// UTF-16 file that would not encode back to its own bytes, rather than rewrite
// bytes the agent never saw as text.
Result<EncodedText> readEditableText(const std::string& real, std::string_view shown_as,
                                     FileStamp* stamp = nullptr);

// text encoded as kind, put in place of the file. The encoding is done before the
// file is touched, so an unencodable text leaves it as it was.
Error writeFileEncoded(const std::string& real, std::string_view shown_as, std::string_view text,
                       fileutil::encoding::Kind kind);
// writeFileEncoded when the file is still the one stamped (replaceFileIfStamped);
// false, with nothing written, when it is not.
Result<bool> writeFileEncodedIfStamped(const std::string& real, std::string_view shown_as,
                                       std::string_view text, fileutil::encoding::Kind kind,
                                       const FileStamp& stamp);

}  // namespace kestrune::tool::builtin
