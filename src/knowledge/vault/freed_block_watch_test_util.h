// Finds secrets left in freed memory. A test program linked with
// freed_block_watch_test_util.cpp has the global allocation functions, and OpenSSL's,
// replaced: while a watch is open, every block freed is searched for the watch's
// needles before it goes back to the allocator. Link it into a program of its own,
// one per test target, since it replaces operator new for the whole program.
//
//   FreedBlockWatch watch({kSecret, kSecretBase64});
//   RunTheOperation();
//   EXPECT_EQ(watch.Stop(), 0) << "a freed block still held the secret";
#pragma once

#include <initializer_list>
#include <string_view>

namespace kestrune::knowledge::vault::testing {

class FreedBlockWatch {
 public:
  // Opens the watch; one at a time in a program. The needles are copied into fixed
  // storage (up to 8 of up to 512 bytes), so that no copy of them is freed watched.
  explicit FreedBlockWatch(std::initializer_list<std::string_view> needles);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // Ends the watch and gives how many freed blocks held a needle.
  int Stop();

  // False when OpenSSL allocated before its functions could be replaced: its frees
  // would then go unseen.
  static bool OpenSSLHooked();
};

}  // namespace kestrune::knowledge::vault::testing
