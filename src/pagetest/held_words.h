// Refuses, or holds, the fetches of one script's chunk of the page's words until the
// page fetches the release address, and counts them: refused, the fetch fails as an
// unreachable file does; held, it is answered late, as a loaded machine answers it.
// The page's file server in Chromium and the window program's both put it in front of
// their files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/shell/assets.h"

namespace kestrune::frontend::testing {

struct WordsChunk {
  // The length of the content hash the page's build puts in a chunk's file name.
  static constexpr size_t kHashLetters = 8;
  std::string prefix;  // the chunk's file name begins so, its hash after
  bool hold = false;
  std::mutex mu;
  std::condition_variable let_go;
  bool released = false;
  int fetches = 0;

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    let_go.notify_all();
  }

  shell::Middleware Middleware() {
    return [this](const shell::Request& r, const shell::Handler& next) {
      if (r.path == "/__release-words") {
        Release();
        return shell::TextResponse(200, "released");
      }
      if (r.path == "/__words-fetches") {
        std::lock_guard lock(mu);
        return shell::TextResponse(200, std::to_string(fetches));
      }
      const std::string name = r.path.substr(r.path.rfind('/') + 1);
      // "zh-" is also the start of "zh-TW-": what follows the prefix is the chunk's hash
      // alone, whose length is fixed (a dash may be one of its letters).
      const bool ours = r.path.starts_with("/assets/") && name.starts_with(prefix) && name.ends_with(".js") &&
                        name.size() == prefix.size() + kHashLetters + 3;
      if (ours) {
        std::unique_lock lock(mu);
        ++fetches;
        if (!released && !hold) return shell::TextResponse(404, "not found");
        let_go.wait(lock, [&] { return released; });
      }
      return next(r);
    };
  }
};

}  // namespace kestrune::frontend::testing
