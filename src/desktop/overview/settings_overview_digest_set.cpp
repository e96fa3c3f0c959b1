#include "desktop/overview/aggregate.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace kestrune::desktop::overview {

namespace {

// A digest as four words: compared and tested for zero without a call.
std::array<uint64_t, 4> PartsWords(const std::array<uint8_t, 32>& d) {
  std::array<uint64_t, 4> w;
  std::memcpy(w.data(), d.data(), sizeof w);
  return w;
}

}  // namespace

bool SettingsOverviewDigestSet::Insert(const Digest& d, uint64_t hash) {
  const std::array<uint64_t, 4> words = PartsWords(d);
  if ((words[0] | words[1] | words[2] | words[3]) == 0) return false;
  if ((size_t{size_} + 1) * 2 > table_.size()) Grow();
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = table_.size() - 1;
  size_t i = hash >> shift_;
  for (; table_[i].position != 0; i = (i + 1) & mask) {
    if (table_[i].tag == tag && PartsWords(At(table_[i].position - 1)) == words) return false;
  }
  if ((size_ & (kBlock - 1)) == 0) blocks_.push_back(std::make_unique_for_overwrite<Digest[]>(kBlock));
  blocks_.back()[size_ & (kBlock - 1)] = d;
  ++size_;
  table_[i] = Place{tag, size_};
  return true;
}

void SettingsOverviewDigestSet::Put(uint64_t hash, uint32_t position) {
  const size_t mask = table_.size() - 1;
  size_t i = hash >> shift_;
  while (table_[i].position != 0) i = (i + 1) & mask;
  table_[i] = Place{static_cast<uint32_t>(hash >> 32), position};
}

void SettingsOverviewDigestSet::Grow() {
  std::vector<Place> old = std::move(table_);
  // Four times as large: the sessions of a scan come all at once, and a table that
  // grows fewer times asks for less new memory and places each digest fewer times.
  table_.assign(old.empty() ? 64 : old.size() * 4, Place{});
  shift_ = static_cast<unsigned>(64 - std::countr_zero(table_.size()));
  if (shift_ >= 32) {
    // A place is found by the top bits of the hash, which its tag holds: the digests
    // need not be read again.
    for (const Place& p : old) {
      if (p.position != 0) Put(uint64_t{p.tag} << 32, p.position);
    }
    return;
  }
  for (uint32_t p = 0; p < size_; ++p) Put(Hash(At(p)), p + 1);
}

}  // namespace kestrune::desktop::overview
