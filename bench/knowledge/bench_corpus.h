// The real corpus the knowledge benchmarks can run on instead of their generated one:
// a folder of text files named by KESTRUNE_KB_CORPUS (bench/knowledge/real_corpus.sh
// makes one from the machine's manual pages and /usr/share/doc), read in name order.
// Unset, the benchmarks keep their generated corpus.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::knowledge::bench {

// Up to limit files of the corpus as (name, text); empty when no corpus is named.
inline std::vector<std::pair<std::string, std::string>> CorpusFiles(size_t limit) {
  std::vector<std::pair<std::string, std::string>> out;
  const char* dir = ::getenv("KESTRUNE_KB_CORPUS");
  if (dir == nullptr || *dir == '\0') return out;
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    if (out.size() >= limit) break;
    // Read at its size: a text grown as it is read holds up to twice its bytes, and
    // the benchmarks' peaks are read beside the corpus they hold.
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    const std::streamoff size = in.tellg();
    if (size <= 0) continue;
    std::string text(static_cast<size_t>(size), '\0');
    in.seekg(0);
    in.read(text.data(), size);
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.empty()) continue;
    out.emplace_back(p.filename().string(), std::move(text));
  }
  return out;
}

}  // namespace kestrune::knowledge::bench
