// The checks of a task's records: the definition and progress files collect every problem
// for a validation report, a new finding or heartbeat is refused at its first one.
#pragma once

#include <string_view>
#include <vector>

#include "autoresearch/records.h"
#include "base/error.h"

namespace kestrune::autoresearch::detail {

// Problems of a task definition read from the directory named id (file "task_spec.json").
void validateTaskDefinition(const TaskDefinition& definition, std::string_view id, std::vector<ValidationError>* errors);
// Problems of a progress record (file "progress.json").
void validateProgress(const Progress& progress, std::vector<ValidationError>* errors);

Error validateFinding(const Finding& finding);
Error validateHeartbeat(const Heartbeat& heartbeat);

bool validStatus(std::string_view status);

}  // namespace kestrune::autoresearch::detail
