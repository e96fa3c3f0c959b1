// The pages of the running program's own file that only its start reads and runs.
#pragma once

#include <cstddef>

namespace kestrune::shell {

// Asks the kernel to page out every page of the program's own file that it maps and
// never writes: its code, its read-only data (the page it serves, compiled in) and the
// loader's tables (its dynamic symbols, their names and hash, versions, relocations).
// Once the window is drawn and idle, what it runs of the program's code is a few
// hundred kB, yet everything its start ran and read stayed resident for as long as it
// was open: some 7 MB, the static constructors, the start's functions laid out side by
// side, the tables. A page asked for again is read back from the file, with those the
// kernel reads around it. Nothing is written: these lie in the file's read-only
// mappings. Returns the bytes asked for; 0 where the kernel cannot page out (before
// Linux 5.4).
size_t PageOutProgramFile();

}  // namespace kestrune::shell
