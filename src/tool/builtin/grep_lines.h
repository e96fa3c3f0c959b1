// The search of one file by grep's native engine: the sniff that passes binary
// files over and picks the encoding, then the text read a block of whole lines at a
// time. Where it is sound, one regular-expression search over the block in
// multi-line mode finds the next line that can match, so lines that cannot are
// never matched one by one; every line reported was matched on its own.
//
//   GrepMatcher matcher(pattern);              // one per thread
//   bool whole = grepLines(matcher, real, path, shown, 200, stopped, lines);
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fileutil/root.h"

namespace kestrune::tool::builtin {

// The compiled pattern, once per line and, when sound, once per block, with a read
// buffer and the root files are opened below: one per thread.
class GrepMatcher {
 public:
  explicit GrepMatcher(const std::string& pattern);

  const RE2& line() const { return line_; }
  // Null when a block search could miss a line's match (see the .cpp).
  const RE2* block() const { return block_.get(); }
  // The read buffer, kept for the next file.
  std::string& buffer() { return buffer_; }
  // The file system's root every file is opened below; null when it cannot be opened.
  const fileutil::Root* top() const { return top_ ? &*top_ : nullptr; }

 private:
  RE2 line_;
  std::unique_ptr<RE2> block_;
  std::string buffer_;
  std::optional<fileutil::Root> top_;
};

// Appends the matching lines of the regular file real (reached as path, shown as
// shown) as "shown:line:text" to out until it holds max lines. A file that cannot
// be opened or is binary adds nothing; a NUL byte or a line of more than 1 MiB ends
// the file's search. False when stopped() ended the search before the file did.
bool grepLines(GrepMatcher& matcher, const std::string& real, const std::string& path,
               const std::string& shown, size_t max, const std::function<bool()>& stopped,
               std::vector<std::string>& out);

}  // namespace kestrune::tool::builtin
