// The system's table of media types by file extension (the mime.types files of the
// machine, over a small built-in table), for naming a file whose type is known but
// whose name says nothing ("download" served as application/pdf).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::fileref {

class MimeTable {
 public:
  // Lower-case media type ("image/png") to extensions with their dot (".png").
  using Entries = std::map<std::string, std::vector<std::string>>;

  MimeTable() = default;
  explicit MimeTable(Entries by_type);

  // The built-in types and what /etc/mime.types and the other usual files add; read
  // once, on first use.
  static const MimeTable& System();

  // The extensions listed for the media type of content_type (parameters ignored,
  // any case), sorted; none for an unknown type. A content type that does not parse
  // ("text", "a/b; c") fails.
  Result<std::vector<std::string>> ExtensionsByType(std::string_view content_type) const;

  // The media type listed for ext (".csv", any case), the one added last winning;
  // "" when none is.
  std::string TypeByExtension(std::string_view ext) const;
  // Adds the lines of a mime.types file: a type followed by extensions without dots,
  // "#" starting a comment.
  void AddMimeTypesText(std::string_view text);

 private:
  void Add(const std::string& type, const std::string& ext);
  Entries by_type_;
  std::map<std::string, std::string> by_ext_;
};

}  // namespace kestrune::fileref
