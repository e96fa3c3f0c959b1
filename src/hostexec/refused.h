// Why a program that must come from a trusted place was refused, apart from the search
// that refuses it: plain values, so that what only reads the failure (the words a
// person is shown) needs nothing of the search.
#pragma once

#include <string>

namespace kestrune::hostexec {

// Carried by the error of a name ResolveTrustedExecutable could not give
// (err.As<ExecutableRefused>()); the error's own words are for the log.
struct ExecutableRefused {
  enum class Why {
    kNotFound,             // nowhere on the trusted search path (or no such file)
    kInsideProtectedRoot,  // only inside a folder the program works on
    kNotExecutable,
    kNotFile,     // a folder or a device of that name
    kBrokenLink,  // a link whose target is missing or loops
  };
  Why why = Why::kNotFound;
  // The bare name asked for, or the path where a candidate was refused.
  std::string name;
};

}  // namespace kestrune::hostexec
