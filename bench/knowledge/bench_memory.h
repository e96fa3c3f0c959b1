// The resident size the knowledge benchmarks report beside their times, read from the
// kernel (Linux): what the process holds now, and the most it held since the peak was
// last started over.
#pragma once

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kestrune::knowledge::bench {

inline double ResidentMiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20) : 0;
}

// Starts the peak resident size over from the resident size now (Linux's clear_refs).
inline void ResetPeakResident() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

inline double PeakResidentMiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace kestrune::knowledge::bench
