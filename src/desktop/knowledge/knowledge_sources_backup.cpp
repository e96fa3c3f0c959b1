#include "desktop/knowledge/knowledge_sources_backup.h"

#include <fcntl.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/json_raw.h"
#include "base/json_text.h"
#include "base/json_tokens.h"
#include "base/strings.h"
#include "desktop/knowledge/knowledge_host.h"
#include "desktop/knowledge/knowledge_sources.h"
#include "event/event.h"
#include "fileutil/atomic_write.h"
#include "fileutil/file.h"
#include "memory/store.h"
#include "platform/shell/window.h"
#include "i18n/shown.h"

namespace kestrune::desktop {
namespace {

constexpr std::string_view kBackupPattern = "*.kestrune-knowledge.json";
constexpr std::string_view kBackupDefaultName = "Kestrune-Knowledge-backup.kestrune-knowledge.json";
constexpr int kBackupSkipDepth = 4096;
constexpr int kExactMarkAttempts = 16;

constexpr std::string_view kBundleKeys[] = {"formatVersion",      "product",
                                            "exportedAt",         "headSequence",
                                            "headChainHash",      "protectedItemCount",
                                            "protectedPayloadsExcluded", "objects",
                                            "bundleHash"};
constexpr std::string_view kObjectKeys[] = {"type", "id", "objectHash", "value"};

// Keys match as the decoder matches them: exactly, else regardless of letter case.
bool Declared(std::span<const std::string_view> keys, std::string_view key) {
  for (std::string_view k : keys) {
    if (k == key || strings::EqualFold(k, key)) return true;
  }
  return false;
}

Error Undeclared(std::string_view key) { return i18n::SayError(i18n::text::kErrUnknownFieldFmt, key); }

// The exact bytes of each entry's "value", in entry order, as the file holds them.
using ValueSlices = std::vector<std::string_view>;

// The value that begins after the key just read: its first byte is the first one
// after the colon and white space; its end is where the tokenizer stops after it.
Result<std::string_view> SkipMemberValue(json::Tokenizer& tok, std::string_view text) {
  size_t start = tok.Offset();
  auto blank = [&](size_t i) {
    return i < text.size() && std::string_view(" \t\r\n").find(text[i]) != std::string_view::npos;
  };
  while (blank(start)) ++start;
  if (start < text.size() && text[start] == ':') ++start;
  while (blank(start)) ++start;
  TRY(tok.SkipValue(kBackupSkipDepth));
  size_t end = std::min(tok.Offset(), text.size());
  while (end > start && blank(end - 1)) --end;
  return text.substr(start, end - std::min(start, end));
}

// Walks one object's members; objects_key's value (a list of objects) is checked
// with the keys of an entry, whose values are kept in values when it is given.
Error CheckObjectKeys(json::Tokenizer& tok, std::string_view text, std::span<const std::string_view> keys,
                      bool entries, ValueSlices* values) {
  std::optional<std::string_view> value;
  while (true) {
    json::Token t = TRY(tok.Next());
    if (t.kind == json::TokenKind::kEndObject) break;
    if (!Declared(keys, t.text)) return Undeclared(t.text);
    if (entries && strings::EqualFold(t.text, "objects")) {
      // As the decoder does, the last list given is the one that counts.
      if (values != nullptr) values->clear();
      json::Token v = TRY(tok.Next());
      if (v.kind != json::TokenKind::kBeginArray) {
        if (v.kind == json::TokenKind::kBeginObject)
          TRY(CheckObjectKeys(tok, text, kObjectKeys, false, nullptr));
        continue;  // the decoder reports the wrong kind
      }
      while (true) {
        json::Token e = TRY(tok.Next());
        if (e.kind == json::TokenKind::kEndArray) break;
        if (e.kind == json::TokenKind::kBeginObject) {
          TRY(CheckObjectKeys(tok, text, kObjectKeys, false, values));
        } else if (e.kind == json::TokenKind::kBeginArray) {
          // the rest of a nested list is dropped here; the decoder refuses it
          TRY(tok.SkipValue(kBackupSkipDepth));
        }
      }
      continue;
    }
    std::string_view bytes = TRY(SkipMemberValue(tok, text));
    if (!entries && strings::EqualFold(t.text, "value")) value = bytes;
  }
  if (!entries && values != nullptr) values->push_back(value.value_or(std::string_view()));
  return {};
}

// Whether text begins a JSON value, for telling a second value from other trailing bytes.
bool StartsValue(std::string_view rest) {
  if (rest.empty()) return false;
  char c = rest.front();
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

Error StrictShape(std::string_view text, ValueSlices* values) {
  json::Tokenizer tok(text);
  json::Token first = TRY(tok.Next());
  if (first.kind == json::TokenKind::kBeginObject) {
    TRY(CheckObjectKeys(tok, text, kBundleKeys, true, values));
  } else if (first.kind == json::TokenKind::kBeginArray) {
    tok = json::Tokenizer(text);
    TRY(tok.SkipValue(kBackupSkipDepth));
  }
  std::string_view rest = strings::TrimSpace(text.substr(std::min(tok.Offset(), text.size())));
  if (StartsValue(rest)) return i18n::SayError(i18n::text::kKnowledgeBackupTrailingValue);
  return {};
}

std::string WithBackupExtension(std::string path) {
  if (!strings::ToLower(path).ends_with(kKnowledgeBackupExtension)) path += kKnowledgeBackupExtension;
  return path;
}

Result<std::string> ReadBackupFile(const std::string& path) {
  fileutil::File file = TRY(fileutil::File::Open(path, O_RDONLY));
  std::string out;
  std::array<char, 1 << 16> buf;
  while (static_cast<int64_t>(out.size()) < kKnowledgeBackupReadLimit) {
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(kKnowledgeBackupReadLimit) - out.size());
    size_t n = TRY(file.Read(buf.data(), want));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

}  // namespace

std::string IndentKnowledgeBackupJSON(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Error DecodeKnowledgeBackup(std::string_view text, knowledge::KnowledgeBundle* out) {
  auto wrap = [](const Error& err) { return i18n::SayError(i18n::text::kKnowledgeBackupReadFmt, err); };
  ValueSlices values;
  if (Error err = StrictShape(text, &values)) return wrap(err);
  knowledge::KnowledgeBundle bundle;
  if (Error err = knowledge::DecodeBundle(text, &bundle)) return wrap(err);
  // The decoder hands values on compacted; the import checks a value's hash against
  // its bytes as written first, so it gets those, wherever they are the same value.
  if (values.size() == bundle.objects.size()) {
    for (size_t i = 0; i < values.size(); ++i) {
      json::RawMessage& value = bundle.objects[i].value;
      auto compact = json::Compact(values[i]);
      if (compact && *compact == value.bytes) value.bytes.assign(values[i]);
    }
  }
  *out = std::move(bundle);
  return {};
}

Result<std::string> EncodeKnowledgeBackup(knowledge::KnowledgeBundle bundle) {
  // A value that the encoder would write otherwise (its own spacing, escapes it would
  // change) stands aside while the rest is encoded, and goes in as it is afterwards:
  // its object hash covers exactly those bytes.
  std::vector<std::pair<size_t, std::string>> exact;
  for (size_t i = 0; i < bundle.objects.size(); ++i) {
    std::string& bytes = bundle.objects[i].value.bytes;
    std::string canonical;
    if (json::AppendRaw(canonical, bytes) || canonical == bytes) continue;
    if (!json::Compact(bytes)) continue;  // not one value: the encoder refuses it
    exact.emplace_back(i, std::move(bytes));
  }
  if (exact.empty()) return IndentKnowledgeBackupJSON(TRY(knowledge::EncodeBundle(bundle)));
  // The stand-in is a string no encoded header, type, id or hash can hold; it only
  // counts when no other value holds it either, else the next one is tried.
  for (int attempt = 0; attempt < kExactMarkAttempts; ++attempt) {
    const std::string mark = Sprintf(R"("\u0000kestrune-backup-exact-value-%d")", attempt);
    for (const auto& [i, bytes] : exact) bundle.objects[i].value.bytes = mark;
    std::string text = IndentKnowledgeBackupJSON(TRY(knowledge::EncodeBundle(bundle)));
    std::vector<size_t> at;
    for (size_t p = text.find(mark); p != std::string::npos; p = text.find(mark, p + mark.size()))
      at.push_back(p);
    if (at.size() != exact.size()) continue;
    for (size_t k = exact.size(); k-- > 0;) text.replace(at[k], mark.size(), exact[k].second);
    return text;
  }
  return Fail(Error::New("knowledge backup values could not be written as they are"));
}

Result<std::string> KnowledgeExportBackup(KnowledgeDesktop& bridge) {
  shell::Window* window = bridge.host().KnowledgeWindow();
  if (window == nullptr) return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeDesktopRuntimeUnavailable, kErrDesktopRuntime));
  shell::SaveDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kKnowledgeBackupExportTitle));
  options.default_name = kBackupDefaultName;
  options.patterns = {std::string(kBackupPattern)};
  options.filter_name = std::string(i18n::Say(i18n::text::kKnowledgeBackupFilter));
  options.default_directory = bridge.DialogFolder();
  std::optional<std::string> chosen = TRY(window->SaveDialog(options));
  if (!chosen || strings::IsBlank(*chosen)) return std::string();
  bridge.RememberDialogChoice(*chosen);
  std::string path = filepath::Clean(strings::TrimSpace(WithBackupExtension(*chosen)));
  TRY(KnowledgeExportBackupToPath(bridge, path));
  return path;
}

Error KnowledgeExportBackupToPath(KnowledgeDesktop& bridge, std::string_view raw_path) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  knowledge::KnowledgeBundle bundle = TRY(service->ExportBundle());
  std::string text = TRY(EncodeKnowledgeBackup(std::move(bundle)));
  return fileutil::AtomicWriteFile(filepath::Clean(strings::TrimSpace(raw_path)), text, 0600);
}

Result<knowledge::KnowledgeBundleImportResult> KnowledgeRestoreBackup(KnowledgeDesktop& bridge) {
  shell::Window* window = bridge.host().KnowledgeWindow();
  if (window == nullptr) return Fail(SaidKnowledgeRefusal(i18n::text::kKnowledgeDesktopRuntimeUnavailable, kErrDesktopRuntime));
  shell::OpenDialogOptions options;
  options.title = std::string(i18n::Say(i18n::text::kKnowledgeBackupRestoreTitle));
  options.filters = {{std::string(i18n::Say(i18n::text::kKnowledgeBackupFilter)), std::string(kBackupPattern)}};
  options.default_directory = bridge.DialogFolder();
  std::optional<std::string> chosen = TRY(window->OpenFileDialog(options));
  if (chosen) bridge.RememberDialogChoice(*chosen);
  if (!chosen || strings::IsBlank(*chosen)) {
    knowledge::KnowledgeBundleImportResult cancelled;
    cancelled.cancelled = true;
    return cancelled;
  }
  return KnowledgeRestoreBackupFromPath(bridge, *chosen);
}

Result<knowledge::KnowledgeBundleImportResult> KnowledgeRestoreBackupFromPath(KnowledgeDesktop& bridge,
                                                                              std::string_view raw_path) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  std::string text = TRY(ReadBackupFile(filepath::Clean(strings::TrimSpace(raw_path))));
  knowledge::KnowledgeBundle bundle;
  TRY(DecodeKnowledgeBackup(text, &bundle));
  text.clear();
  knowledge::KnowledgeBundleImportResult result = TRY(service->ImportBundle(bridge.BootContext(), bundle));
  bridge.EmitKnowledgeChanged("backup_restored", result.bundle_hash);
  return result;
}

Result<LegacyMemoryForKnowledge> LegacyMemoryFor(KnowledgeDesktop& bridge, std::string_view tab_id) {
  LegacyMemoryForKnowledge out;
  out.service = TRY(bridge.OrvelKnowledge());
  std::optional<KnowledgeTabSnapshot> tab = bridge.SnapshotTab(tab_id);
  if (!tab) return Fail(kErrKnowledgeMigrationTab);
  KnowledgeTabSnapshot root_only;
  root_only.workspace_root = tab->workspace_root;
  out.project_id = bridge.ProjectIDFor(&root_only, "project");
  config::UserRoots roots = TRY(bridge.ResolveRoots());
  memory::Store store = memory::StoreFor(roots.state_home, tab->workspace_root);
  out.project_dir = store.dir;
  out.global_dir = store.global_dir;
  return out;
}

Result<std::vector<knowledge::LegacyInventoryItem>> KnowledgeLegacyInventory(KnowledgeDesktop& bridge,
                                                                            std::string_view tab_id) {
  LegacyMemoryForKnowledge legacy = TRY(LegacyMemoryFor(bridge, tab_id));
  return legacy.service->InventoryLegacyMemory(legacy.project_dir, legacy.global_dir);
}

Result<knowledge::LegacyMigrationResult> KnowledgeShadowMigrateLegacy(KnowledgeDesktop& bridge,
                                                                     std::string_view tab_id) {
  LegacyMemoryForKnowledge legacy = TRY(LegacyMemoryFor(bridge, tab_id));
  knowledge::LegacyMigrationResult result = TRY(legacy.service->ShadowMigrateLegacy(
      bridge.BootContext(), legacy.project_dir, legacy.global_dir, legacy.project_id));
  if (result.imported > 0) bridge.EmitKnowledgeChanged("legacy_shadow_imported", std::to_string(result.imported));
  return result;
}

Result<std::vector<knowledge::MigrationJournal>> KnowledgeCompleteLegacyMigration(
    KnowledgeDesktop& bridge, const std::vector<std::string>& journal_ids) {
  std::shared_ptr<knowledge::Service> service = TRY(bridge.OrvelKnowledge());
  std::vector<knowledge::MigrationJournal> done =
      TRY(service->CompleteLegacyMigration(bridge.BootContext(), journal_ids));
  bridge.EmitKnowledgeChanged("legacy_migration_completed", std::to_string(done.size()));
  return done;
}

}  // namespace kestrune::desktop
