// The pages of the running program's own file that only its start reads.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::shell {

// Asks the kernel to page out the loader's tables in the program's own file: its
// dynamic symbols, their names and hash, their versions and its relocations. The loader
// reads them once, at the start (and a little for a library loaded later or a crash
// stack's names), yet the pages stayed mapped, megabytes for a program that exports its
// functions; they are read again from the file if anything asks for them. Nothing is
// written: they lie in the file's read-only mapping. Returns the bytes asked for; 0 where
// the kernel cannot page out (before Linux 5.4) or the program has no such tables.
size_t PageOutLoaderTables();

// Asks the kernel to page out the program's own code that only its start runs: the
// static constructors of every file and main, which the compiler puts in
// ".text.startup" and the program's link keeps as a section of its own
// (-z keep-text-section-prefix). Run once before the window is drawn, they stayed
// resident, over a megabyte, for as long as it is open; a page asked for again is read
// from the file. The section's place is read from the section headers of the program's
// file. Returns the bytes asked for; 0 where the kernel cannot page out or the program
// has no such section.
size_t PageOutStartupCode();

// Asks the kernel to page out the whole pages inside bytes, which lie in the program's
// own file (data compiled into it): they are read back from the file when next read.
// Returns the bytes asked for.
size_t PageOutBytes(std::string_view bytes);

}  // namespace kestrune::shell
