// The lease's refusal as a person reads it. The lease's own error stays in English,
// as every writer that hands it to the model gets it; a writer whose refusal reaches
// the page or a notice says it through here.
//
//   auto held = mutation::Acquire(lease.get(), ctx, "git-checkout");
//   if (!held) return mutation::SaidRefusal(held.error());
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::mutation {

// What a block's refusal carries besides its words: the recovery that blocks the lease.
struct BlockedBy {
  std::string recovery_id;
};

// The refusal's text in the interface's language: a block by a recovery names the
// recovery and, on a line of its own, the cause it was blocked with (as the cause's
// own words say it, a kept cause's said again, i18n::SayAgain); the closed lease by its
// entry; any other refusal as i18n::SaidCause says it. In English the lease's text byte
// for byte, for a cause made in English.
std::string SaidRefusalText(const Error& err);

// err said as SaidRefusalText says it, err itself kept as its cause so that Is still
// knows it as the block or the closed lease; err unchanged where nothing was said.
Error SaidRefusal(Error err);

}  // namespace kestrune::mutation
