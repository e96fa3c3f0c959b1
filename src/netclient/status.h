// The status line of an answer as Go's client reports it ("401 Unauthorized"): curl
// keeps only the code, so the reason phrase comes from the standard table.
#pragma once

#include <string>

namespace kestrune::netclient {

// "<code> <reason>", or "<code> status code <code>" for a code the table lacks.
std::string StatusLine(int code);

}  // namespace kestrune::netclient
