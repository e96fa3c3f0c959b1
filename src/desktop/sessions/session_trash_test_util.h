// Sessions with every artifact on disk, and a picture of a directory tree (types,
// modes, bytes, link texts) to compare before and after a move.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/store/branch_meta.h"
#include "agent/subagent/subagent_meta.h"
#include "agent/subagent/subagent_store.h"
#include "agent/worker/worker_store.h"
#include "base/filepath.h"
#include "fileutil/mkdir.h"
#include "fileutil/test_util.h"
#include "provider/message.h"

namespace kestrune::desktop::testing {

// A transcript with one user message per text (none: an empty conversation).
inline std::string TrashTestTranscript(const std::vector<std::string>& user_texts) {
  std::string out;
  for (const std::string& text : user_texts) {
    provider::Message m;
    m.role = provider::kRoleUser;
    m.content = text;
    out += provider::MarshalMessage(m) + "\n";
  }
  return out;
}

inline void TrashTestMkdir(const std::string& path, mode_t mode = 0755) {
  (void)fileutil::MkdirAllPath(path, 0755);
  ::chmod(path.c_str(), mode);
}

// dir/name (a session "X.jsonl" or one named by letters and digits) with its metadata, goal state, telemetry, checkpoint journal, job folder
// (a 0600 file in a 0700 folder), two sub-agents and a worker folder.
inline void MakeFullTrashTestSession(const std::string& dir, const std::string& name,
                                     const std::string& text = "hello") {
  using fileutil::testing::WriteFileOrDie;
  std::string path = filepath::Join(dir, name);
  std::string stem = path.substr(0, path.size() - 6);
  TrashTestMkdir(dir);
  WriteFileOrDie(path, TrashTestTranscript({text}), 0600);
  WriteFileOrDie(path + ".meta", "{\"id\":\"" + agent::BranchID(path) + "\",\"topic_id\":\"t1\"}", 0600);
  WriteFileOrDie(stem + ".goal-state.json", "{\"goal\":\"ship\"}");
  WriteFileOrDie(path + ".telemetry.json", "{\"turns\":1}");
  TrashTestMkdir(stem + ".ckpt");
  WriteFileOrDie(stem + ".ckpt/turn-1.json", "{\"turn\":1}");
  TrashTestMkdir(stem + ".jobs", 0700);
  WriteFileOrDie(stem + ".jobs/job.log", "output", 0600);
  std::string subagents = filepath::Join(dir, std::string(agent::kSubagentsDirName));
  TrashTestMkdir(subagents);
  // The first session of a directory has sub-agents "sa_one" and "sa_two"; others
  // carry their branch id in the name.
  std::string id = agent::BranchID(path);
  bool first = id == "X";
  for (std::string ref : {std::string("sa_one"), std::string("sa_two")}) {
    if (!first) ref += "_" + id;
    agent::SubagentMeta meta;
    meta.ref = ref;
    meta.kind = "task";
    meta.parent_session = agent::BranchID(path);
    WriteFileOrDie(filepath::Join(subagents, ref + ".jsonl"), TrashTestTranscript({"sub"}));
    WriteFileOrDie(filepath::Join(subagents, ref + ".meta.json"), agent::MarshalSubagentMeta(meta));
  }
  std::string workers = agent::WorkerArtifactsDir(dir, agent::BranchID(path));
  TrashTestMkdir(workers);
  WriteFileOrDie(filepath::Join(workers, "w.json"), "{\"worker\":1}");
}

struct TrashTestNode {
  char type = '?';  // 'f' file, 'd' folder, 'l' link, 'p' pipe
  int mode = 0;
  std::string data;  // bytes of a file, text of a link
  bool operator==(const TrashTestNode&) const = default;
};
using TrashTestTree = std::map<std::string, TrashTestNode>;

inline void TrashTestWalk(const std::string& root, const std::string& rel, TrashTestTree& out) {
  std::string dir = rel.empty() ? root : filepath::Join(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& name : names) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = filepath::Join(root, r);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    TrashTestNode n;
    n.mode = static_cast<int>(st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      n.type = 'd';
      out[r] = n;
      TrashTestWalk(root, r, out);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
      n.type = 'l';
      n.mode = 0;
      n.data.assign(buf, len > 0 ? static_cast<size_t>(len) : 0);
    } else if (S_ISREG(st.st_mode)) {
      n.type = 'f';
      n.data = fileutil::testing::ReadFileOrDie(p);
    } else if (S_ISFIFO(st.st_mode)) {
      n.type = 'p';
    }
    out[r] = n;
  }
}

inline TrashTestTree TrashTestSnapshot(const std::string& root) {
  TrashTestTree out;
  TrashTestWalk(root, "", out);
  return out;
}

// The tree without the entries under prefix (such as ".trash").
inline TrashTestTree TrashTestWithout(TrashTestTree tree, const std::string& prefix) {
  for (auto it = tree.begin(); it != tree.end();)
    it = (it->first == prefix || it->first.starts_with(prefix + "/")) ? tree.erase(it) : std::next(it);
  return tree;
}

}  // namespace kestrune::desktop::testing
