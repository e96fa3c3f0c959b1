#include "platform/shell/start_pages.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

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

// The program's segments that are never written, where they lie once loaded: its code,
// its read-only data and the loader's tables.
int ReadOnlySegments(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Span>*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) == 0)
      out->push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
  }
  // The first object is the program itself.
  return 1;
}

}  // namespace

size_t PageOutProgramFile() {
  std::vector<Span> segments;
  dl_iterate_phdr(ReadOnlySegments, &segments);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  size_t asked = 0;
  for (const Span& s : segments) {
    // Only whole pages inside a segment: the page a writable segment begins in may be
    // shared with the one before it.
    const uintptr_t begin = (s.begin + page - 1) / page * page, end = s.end / page * page;
    if (end <= begin) continue;
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT) == 0) asked += end - begin;
  }
  return asked;
}

}  // namespace kestrune::shell
