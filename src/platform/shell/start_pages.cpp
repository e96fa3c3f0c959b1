#include "platform/shell/start_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace kestrune::shell {

namespace {

struct Span {
  uintptr_t begin = 0, end = 0;
};

struct Tables {
  std::vector<Span> spans;
};

// The number of dynamic symbols, from the GNU hash table: the symbols the last
// non-empty bucket's chain reaches, up to the chain's last entry.
size_t SymbolCount(const uint32_t* hash) {
  const uint32_t buckets = hash[0], offset = hash[1], bloom_words = hash[2];
  const auto* bucket = reinterpret_cast<const uint32_t*>(reinterpret_cast<const ElfW(Addr)*>(hash + 4) + bloom_words);
  const uint32_t* chain = bucket + buckets;
  uint32_t last = 0;
  for (uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  if (last < offset) return offset;
  while ((chain[last - offset] & 1) == 0) ++last;
  return last + 1;
}

int Collect(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<Tables*>(data);
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (dynamic == nullptr) return 1;
  // The loader has made some of these addresses absolute and left others as offsets
  // in the file; the program's load address lies above every such offset.
  auto at = [&](ElfW(Addr) v) -> uintptr_t { return v < info->dlpi_addr ? info->dlpi_addr + v : v; };
  uintptr_t symtab = 0, strtab = 0, gnu_hash = 0, versym = 0, rela = 0, jmprel = 0;
  size_t strsz = 0, relasz = 0, pltrelsz = 0;
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = at(d->d_un.d_ptr); break;
      case DT_STRTAB: strtab = at(d->d_un.d_ptr); break;
      case DT_STRSZ: strsz = d->d_un.d_val; break;
      case DT_GNU_HASH: gnu_hash = at(d->d_un.d_ptr); break;
      case DT_VERSYM: versym = at(d->d_un.d_ptr); break;
      case DT_RELA: rela = at(d->d_un.d_ptr); break;
      case DT_RELASZ: relasz = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = at(d->d_un.d_ptr); break;
      case DT_PLTRELSZ: pltrelsz = d->d_un.d_val; break;
      default: break;
    }
  }
  if (strtab != 0) out->spans.push_back({strtab, strtab + strsz});
  if (rela != 0) out->spans.push_back({rela, rela + relasz});
  if (jmprel != 0) out->spans.push_back({jmprel, jmprel + pltrelsz});
  if (gnu_hash != 0) {
    const auto* hash = reinterpret_cast<const uint32_t*>(gnu_hash);
    const size_t symbols = SymbolCount(hash);
    const size_t hash_size = 16 + hash[2] * sizeof(ElfW(Addr)) + (hash[0] + symbols - std::min<size_t>(symbols, hash[1])) * 4;
    out->spans.push_back({gnu_hash, gnu_hash + hash_size});
    if (symtab != 0) out->spans.push_back({symtab, symtab + symbols * sizeof(ElfW(Sym))});
    if (versym != 0) out->spans.push_back({versym, versym + symbols * sizeof(ElfW(Half))});
  }
  // The first object is the program itself.
  return 1;
}

}  // namespace

size_t PageOutLoaderTables() {
  Tables tables;
  dl_iterate_phdr(Collect, &tables);
  if (tables.spans.empty()) return 0;
  // Tables that follow one another within a page are one span, so the page between
  // them goes too; only whole pages inside a span are paged out, none of what lies
  // around them.
  std::sort(tables.spans.begin(), tables.spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<Span> merged;
  for (const Span& s : tables.spans) {
    if (!merged.empty() && s.begin <= merged.back().end + page) merged.back().end = std::max(merged.back().end, s.end);
    else merged.push_back(s);
  }
  size_t asked = 0;
  for (const Span& s : merged) {
    const uintptr_t begin = (s.begin + page - 1) / page * page, end = s.end / page * page;
    if (end <= begin) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT) == 0) asked += end - begin;
  }
  return asked;
}

}  // namespace kestrune::shell
