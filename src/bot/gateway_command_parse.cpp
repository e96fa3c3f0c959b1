#include <map>

#include "base/strings.h"
#include "bot/gateway_command.h"
#include "bot/gateway_texts.h"
#include "bot/session_manager.h"

namespace kestrune::bot {

using namespace kestrune::strings;

namespace {

bool IsDecimalInteger(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The option number a piece names, 0 when it names none of the question's options.
size_t OptionNumber(std::string_view piece, const event::AskQuestion& q) {
  if (!IsDecimalInteger(piece)) return 0;
  if (piece.front() == '-') return 0;
  if (piece.front() == '+') piece.remove_prefix(1);
  piece = TrimLeft(piece, "0");
  if (piece.empty()) return 0;
  // Larger than any option list: no need to read it.
  if (piece.size() > 9) return 0;
  const size_t n = std::stoul(std::string(piece));
  return n >= 1 && n <= q.options.size() ? n : 0;
}

bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

std::string SlashCommandVerb(std::string_view text) {
  auto words = Fields(text);
  return words.empty() ? "" : ToLower(words.front());
}

std::set<std::string> StringSet(const std::vector<std::string>& texts) {
  std::set<std::string> out;
  for (const auto& t : texts) {
    if (std::string v = Trimmed(t); !v.empty()) out.insert(std::move(v));
  }
  return out;
}

std::optional<std::string> ApprovalShortcutCommand(std::string_view text) {
  const std::string t = ToLower(TrimSpace(text));
  if (OneOf(t, {"1", "y", "yes", "ok", "approve", "allow", "allow once", "允许", "同意", "批准", "允许一次", "允許", "核准", "允許一次"})) return "/approve";
  if (OneOf(t, {"0", "2", "n", "no", "deny", "拒绝", "拒絕"})) return "/deny";
  return std::nullopt;
}

std::optional<std::string> AskShortcutAnswer(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || ContainsAny(t, " \t\n;=") || !IsDecimalInteger(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> DecisionShortcutCommand(std::string_view text) {
  if (auto cmd = ApprovalShortcutCommand(text)) return cmd;
  if (AskShortcutAnswer(text)) return "/answer";
  return std::nullopt;
}

std::vector<std::string> NormalizeAskSelection(std::string_view value, const event::AskQuestion& q) {
  std::vector<std::string> pieces;
  if (q.multi && Contains(value, ",")) {
    pieces = Split(value, ",");
  } else {
    pieces.emplace_back(value);
  }
  std::vector<std::string> out;
  for (const auto& raw : pieces) {
    const std::string piece = Trimmed(raw);
    if (piece.empty()) continue;
    if (size_t n = OptionNumber(piece, q)) {
      out.push_back(q.options[n - 1].label);
    } else {
      out.push_back(piece);
    }
  }
  return out;
}

std::vector<event::AskAnswer> ParseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view text) {
  const std::string answer = Trimmed(text);
  if (questions.empty()) return {event::AskAnswer{"", {answer}}};

  std::map<size_t, std::string> values;  // question index -> value
  const auto address = [&](const std::string& name) -> std::optional<size_t> {
    for (size_t i = 0; i < questions.size(); ++i) {
      if (questions[i].id == name || std::to_string(i + 1) == name) return i;
    }
    return std::nullopt;
  };
  if (Contains(answer, "=")) {
    for (const auto& piece : Split(answer, ";")) {
      auto cut = Cut(piece, "=");
      if (!cut.found) continue;
      if (auto i = address(Trimmed(cut.before))) values[*i] = Trimmed(cut.after);
    }
  } else if (questions.size() == 1) {
    values[0] = answer;
  }

  std::vector<event::AskAnswer> out;
  for (size_t i = 0; i < questions.size(); ++i) {
    event::AskAnswer a{questions[i].id, {}};
    if (auto it = values.find(i); it != values.end()) a.selected = NormalizeAskSelection(it->second, questions[i]);
    out.push_back(std::move(a));
  }
  return out;
}

ModeCommand ParseToolApprovalModeCommand(std::string_view text) {
  const auto words = Fields(text);
  if (words.empty()) return {};
  const std::string verb = ToLower(words[0]);
  if (verb != "/mode" && verb != "/yolo") return {};
  if (words.size() == 1) return verb == "/mode" ? ModeCommand{"", true, true} : ModeCommand{"yolo", false, true};
  return ParseToolApprovalModeArg(words[1]);
}

ModeCommand ParseToolApprovalModeArg(std::string_view word) {
  const std::string w = ToLower(TrimSpace(word));
  if (OneOf(w, {"1", "on", "true", "yolo", "full", "bypass", "enable", "enabled", "full-access", "开启", "打开", "開啟"})) {
    return {"yolo", false, true};
  }
  if (OneOf(w, {"0", "ask", "off", "false", "disable", "disabled", "关闭", "询问", "關閉", "詢問"})) return {"ask", false, true};
  if (OneOf(w, {"auto", "自动", "自動"})) return {"auto", false, true};
  if (OneOf(w, {"show", "state", "status", "查看", "状态", "檢視", "狀態"})) return {"", true, true};
  return {};
}

std::string ToolApprovalModeChangedText(std::string_view mode) {
  if (mode == "auto") return texts::Said(texts::kModeAuto);
  if (mode == "yolo") return texts::Said(texts::kModeYolo);
  return texts::Said(texts::kModeAsk);
}

std::string ToolApprovalModeLabel(std::string_view mode) {
  if (mode == "auto") return texts::Said(texts::kLabelAuto);
  if (mode == "yolo") return texts::kLabelYolo;
  return texts::Said(texts::kLabelAsk);
}

QueueCommand ParseQueueCommand(std::string_view text) {
  const auto words = Fields(text);
  if (words.empty() || ToLower(words[0]) != "/queue") return {};
  if (words.size() == 1) return {"", false, true, true};
  const std::string w = ToLower(TrimSpace(words[1]));
  if (OneOf(w, {"show", "state", "status", "查看", "状态", "檢視", "狀態"})) return {"", false, true, true};
  if (OneOf(w, {"reset", "default", "inherit", "重置", "默认", "重設", "預設"})) return {"", true, false, true};
  if (std::string mode = NormalizeOptionalQueueMode(w); !mode.empty()) return {mode, false, false, true};
  return {};
}

std::string QueueModeLabel(std::string_view mode) {
  if (mode == "collect") return texts::Said(texts::kQueueCollect);
  if (mode == "followup") return texts::Said(texts::kQueueFollowup);
  if (mode == "interrupt") return texts::Said(texts::kQueueInterrupt);
  return texts::Said(texts::kQueueSteer);
}

std::string QueueDropLabel(std::string_view policy) {
  if (policy == "new") return texts::Said(texts::kDropNew);
  if (policy == "old") return texts::Said(texts::kDropOld);
  return texts::Said(texts::kDropSummarize);
}

bool IsDefaultBotSelector(std::string_view text) {
  return OneOf(ToLower(TrimSpace(text)), {"none", "reset", "global", "default", "inherit", "重置", "默认", "重設", "預設"});
}

}  // namespace kestrune::bot
