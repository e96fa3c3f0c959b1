#include "platform/shell/start_pages.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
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

// Reads exactly size bytes at offset, or fails.
bool ReadAt(int fd, void* out, size_t size, off_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, offset);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

struct Program {
  uintptr_t load = 0;
  // The program's executable segments, where its addresses lie once loaded.
  std::vector<Span> code;
};

int FindProgram(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<Program*>(data);
  out->load = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
      out->code.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
  }
  // The first object is the program itself.
  return 1;
}

// Where the program's section named name lies once loaded, from the section headers of
// its own file (which the loader never maps); empty where the file has no such section
// or it is not code inside one of the program's executable segments.
Span LoadedSection(std::string_view name) {
  Program program;
  dl_iterate_phdr(FindProgram, &program);
  // The file the process runs, even if a newer build has since replaced it on the disk.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  Span found;
  ElfW(Ehdr) eh{};
  if (ReadAt(fd, &eh, sizeof eh, 0) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) && eh.e_shentsize == sizeof(ElfW(Shdr)) &&
      eh.e_shnum > 0 && eh.e_shstrndx < eh.e_shnum) {
    std::vector<ElfW(Shdr)> sections(eh.e_shnum);
    const ElfW(Shdr)& names = sections[eh.e_shstrndx];
    std::vector<char> text;
    if (ReadAt(fd, sections.data(), sections.size() * sizeof(ElfW(Shdr)), static_cast<off_t>(eh.e_shoff)) &&
        names.sh_size > 0 && names.sh_size < (1u << 20)) {
      text.resize(names.sh_size);
      if (!ReadAt(fd, text.data(), text.size(), static_cast<off_t>(names.sh_offset))) text.clear();
    }
    for (const ElfW(Shdr)& sh : sections) {
      if (text.empty() || sh.sh_name >= text.size()) continue;
      if (std::string_view(text.data() + sh.sh_name, strnlen(text.data() + sh.sh_name, text.size() - sh.sh_name)) !=
          name)
        continue;
      if ((sh.sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR)) break;
      const Span s{program.load + sh.sh_addr, program.load + sh.sh_addr + sh.sh_size};
      for (const Span& segment : program.code)
        if (s.begin >= segment.begin && s.end <= segment.end) found = s;
      break;
    }
  }
  ::close(fd);
  return found;
}

// Asks the kernel to page out the whole pages inside span; returns the bytes asked for.
size_t PageOut(const Span& s) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (s.begin + page - 1) / page * page, end = s.end / page * page;
  if (end <= begin) return 0;
  return ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT) == 0 ? end - begin : 0;
}

}  // namespace

size_t PageOutStartupCode() {
  return PageOut(LoadedSection(".text.startup"));
}

size_t PageOutBytes(std::string_view bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  return PageOut({begin, begin + bytes.size()});
}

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
  for (const Span& s : merged) asked += PageOut(s);
  return asked;
}

}  // namespace kestrune::shell
