// The memory compiler of a workspace as the agent's collaborator: the runtime of
// package memorycompiler behind the MemoryCompilerRuntime and MemoryCompilerTurn
// interfaces the turn loop talks to.
//
//   opts.memory_compiler = agent::NewMemoryCompilerForRoot(workspace_root);  // null: off
#pragma once

#include <memory>
#include <string_view>

#include "agent/collaborators.h"

namespace kestrune::memorycompiler {
class Runtime;
}

namespace kestrune::agent {

// The agent's view of runtime; null for a null runtime.
std::shared_ptr<MemoryCompilerRuntime> WrapMemoryCompiler(std::shared_ptr<memorycompiler::Runtime> runtime);

// A compiler over the directory dir; null (the compiler is off) when dir is blank.
std::shared_ptr<MemoryCompilerRuntime> NewMemoryCompiler(std::string_view dir);

// A compiler over the workspace's compiler directory in the state home; null when
// the state home or the root is unknown.
std::shared_ptr<MemoryCompilerRuntime> NewMemoryCompilerForRoot(std::string_view root);

}  // namespace kestrune::agent
