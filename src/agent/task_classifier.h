// The rules behind the two task classifiers: whether a turn's input asks for work
// (a task) or is chat, so that a "thanks" or an "ok" costs no planning pass.
//
//   bool task = HeuristicIsTask(input);                            // offline, never fails
//   bool task = ModelIsTask(ctx, provider, cache, input);          // asks the model once
//
// HeuristicClassifier and ModelClassifier (classifier.h) answer with these.
#pragma once

#include <string_view>

#include "agent/classifier.h"
#include "base/context.h"
#include "provider/provider.h"

namespace kestrune::agent {

// The system message of the model's classification request.
extern const std::string_view kTaskClassifierPrompt;

// The keyword heuristic over English and Chinese greetings, acknowledgements,
// trouble phrases and action words; long inputs without any count as tasks.
bool HeuristicIsTask(std::string_view input);

// A cached answer, else one tiny request to provider (2 seconds, 10 tokens) whose
// text names "task" or not. When the request cannot start, fails or times out the
// heuristic answers and nothing is cached.
bool ModelIsTask(const Context& ctx, provider::Provider& provider, ClassificationCache& cache, std::string_view input);

namespace detail {
// Whether word matches text: anywhere for non-ASCII or multi-word needles, else as
// a whole piece between characters other than [a-z0-9_].
bool containsTaskNeedle(std::string_view text, std::string_view word);
}  // namespace detail

}  // namespace kestrune::agent
