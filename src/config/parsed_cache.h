// What a settings file's bytes parse to, kept between loads. A load runs for every
// session and every view of the desktop, and the files it reads seldom change from
// one load to the next: the file is still read every time, and its parse is reused
// only while the file holds exactly the bytes it was parsed from.
//
//   static detail::ParsedCache<Result<TOMLDocument>> cache;
//   std::shared_ptr<const Result<TOMLDocument>> doc =
//       cache.Get(path, text, [](std::string_view t) { return TOMLDocument::Parse(t); });
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::config::detail {

// Safe for use by many threads. The value must be a pure function of the bytes.
template <class T>
class ParsedCache {
 public:
  // Larger files, and more files than this, are parsed every time.
  static constexpr size_t kMaxBytes = 256 << 10;
  static constexpr size_t kMaxFiles = 64;

  template <class Parse>
  std::shared_ptr<const T> Get(const std::string& path, std::string_view bytes, Parse&& parse) {
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(path); it != entries_.end() && it->second.bytes == bytes) return it->second.value;
    }
    // Parsed outside the lock: two loads of a changed file may both parse it.
    auto value = std::make_shared<const T>(parse(bytes));
    if (bytes.size() <= kMaxBytes) {
      std::lock_guard lock(mu_);
      if (entries_.size() >= kMaxFiles && !entries_.contains(path)) entries_.erase(entries_.begin());
      entries_.insert_or_assign(path, Entry{std::string(bytes), value});
    }
    return value;
  }

 private:
  struct Entry {
    std::string bytes;
    std::shared_ptr<const T> value;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace kestrune::config::detail
