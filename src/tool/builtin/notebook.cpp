/*
 * Cuts a notebook into raw JSON text per member, applies one edit to the cells and joins the text
 * up again. parseNotebook validates the whole input before cutting it, and moves "cells" out of
 * the top-level members; marshalNotebook puts it back, so in between the cells exist in one place.
 * applyNotebookEdit finishes its checks before it changes the notebook. Values are passed along as
 * text, and just a cell's id and type are decoded, for comparison.
 */
#include "tool/builtin/notebook.h"

#include "base/format.h"
#include "base/json.h"
#include "tool/builtin/raw_json.h"

namespace kestrune::tool::builtin {
namespace {

Error cannotUnmarshal(RawKind kind, std::string_view go_type) {
  return Error::New(Sprintf("json: cannot unmarshal %s into Go value of type %s", RawKindName(kind), go_type));
}

RawMembers membersOf(std::string_view object) {
  RawMembers out;
  for (RawMember& m : RawObjectMembers(object)) out[std::move(m.key)] = std::string(m.value);  // the last one wins
  return out;
}

Result<std::vector<std::optional<RawMembers>>> parseCells(std::string_view raw) {
  std::vector<std::optional<RawMembers>> cells;
  const RawKind kind = RawKindOf(raw);
  if (kind == RawKind::kNull) return cells;
  if (kind != RawKind::kArray) return Fail(cannotUnmarshal(kind, "[]map[string]json.RawMessage"));
  for (std::string_view element : RawArrayElements(raw)) {
    const RawKind element_kind = RawKindOf(element);
    if (element_kind == RawKind::kNull) {
      // A null cell keeps its place as an empty optional. Dropping it would shift the 0-based
      // number of the cells after it.
      cells.emplace_back();
    } else if (element_kind == RawKind::kObject) {
      cells.emplace_back(membersOf(element));
    } else {
      return Fail(cannotUnmarshal(element_kind, "map[string]json.RawMessage"));
    }
  }
  return cells;
}

// A member's value as a string; missing or of another type reads as empty.
std::string stringMember(const RawMembers& cell, const std::string& key) {
  auto it = cell.find(key);
  if (it == cell.end() || RawKindOf(it->second) != RawKind::kString) return "";
  // The raw text still has its quotes and escapes, so it must be decoded before it can be compared
  // with an id or a type.
  auto decoded = ParseJson(it->second);
  return decoded && decoded->is_string() ? decoded->get<std::string>() : "";
}

RawMembers newCell(const std::string& type, std::string_view source) {
  // Each value must itself be JSON text, hence the marshalled type and, below, "[]" and "null" as
  // strings.
  RawMembers cell = {{"cell_type", MustMarshal(Json(type))}, {"metadata", "{}"}, {"source", sourceLines(source)}};
  if (type == "code") {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  }
  return cell;
}

// Only code cells carry outputs: the notebook format allows them nowhere else, so
// a cell that is (or becomes) markdown or raw loses them.
void setCellSource(RawMembers& cell, const NotebookEdit& edit) {
  cell["source"] = sourceLines(edit.new_source);
  // The retype comes before the type is read below, so the new type decides about the outputs.
  if (!edit.cell_type.empty()) cell["cell_type"] = MustMarshal(Json(edit.cell_type));
  if (stringMember(cell, "cell_type") == "code") {
    cell["outputs"] = "[]";
    cell["execution_count"] = "null";
  } else {
    cell.erase("outputs");
    cell.erase("execution_count");
  }
}

// An id takes precedence over a number, and a lone cell needs neither. With duplicate ids the
// first match wins. A returned index lies in 0..count-1, which the caller relies on when it
// indexes the cells.
Result<int64_t> targetIndex(const Notebook& nb, const NotebookEdit& edit) {
  const auto count = static_cast<int64_t>(nb.cells.size());
  if (!edit.cell_id.empty()) {
    for (int64_t i = 0; i < count; ++i) {
      if (nb.cells[i] && stringMember(*nb.cells[i], "id") == edit.cell_id) return i;
    }
    return Fail(Error::New(Sprintf("no cell with id %q", edit.cell_id)));
  }
  if (edit.cell_number) {
    if (*edit.cell_number >= 0 && *edit.cell_number < count) return *edit.cell_number;
    return Fail(Error::New(Sprintf("cell_number %d out of range (notebook has %d cells)", *edit.cell_number, count)));
  }
  if (count == 1) return 0;
  return Fail(Error::New(Sprintf(
      "cell_number or cell_id is required for %s (notebook has %d cells; pass the 0-based cell_number)",
      edit.edit_mode, count)));
}

void appendObject(std::string& out, const RawMembers& members) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    // Keys were decoded when parsed, so they are quoted and escaped again here; values are already
    // JSON text.
    out += MustMarshal(Json(key));
    out += ':';
    AppendCompactRaw(out, value);
  }
  out += '}';
}

}  // namespace

Result<Notebook> parseNotebook(std::string_view bytes) {
  if (Error err = ValidateRawJson(bytes)) return Fail(Errorf("not valid notebook JSON: %w", err));
  const RawKind kind = RawKindOf(bytes);
  // A bare null passes as an object without members, so it fails below for its lack of "cells".
  if (kind != RawKind::kObject && kind != RawKind::kNull) {
    return Fail(Errorf("not valid notebook JSON: %w", cannotUnmarshal(kind, "map[string]json.RawMessage")));
  }
  Notebook nb;
  if (kind == RawKind::kObject) nb.rest = membersOf(bytes);
  auto cells = nb.rest.find("cells");
  if (cells == nb.rest.end()) return Fail(Error::New("no \"cells\" array — not a notebook"));
  auto parsed = parseCells(cells->second);
  if (!parsed) return Fail(Errorf("cells is not an array of objects: %w", parsed.error()));
  nb.cells = *std::move(parsed);
  // The erase has to follow parseCells, which reads the text held in this very entry.
  nb.rest.erase(cells);
  return nb;
}

Result<NotebookEditResult> applyNotebookEdit(Notebook& nb, const NotebookEdit& edit) {
  const auto count = static_cast<int64_t>(nb.cells.size());
  if (edit.edit_mode == "insert") {
    if (edit.cell_type.empty()) return Fail(Error::New("cell_type is required for insert"));
    // The new cell goes after this position, and without a number it goes first. With 3 cells, -1
    // to 2 are accepted and give indexes 0 to 3; with none, only -1 is. cell_id plays no part in
    // an insert.
    const int64_t position = edit.cell_number.value_or(-1);
    if (position < -1 || position >= count) {
      return Fail(Error::New(Sprintf(
          "cell_number %d out of range for insert (notebook has %d cells; use -1 to prepend)", position, count)));
    }
    nb.cells.insert(nb.cells.begin() + (position + 1), newCell(edit.cell_type, edit.new_source));
    return NotebookEditResult{position + 1, "inserted " + edit.cell_type + " cell"};
  }
  const int64_t index = TRY(targetIndex(nb, edit));
  if (edit.edit_mode == "delete") {
    nb.cells.erase(nb.cells.begin() + index);
    return NotebookEditResult{index, "deleted cell"};
  }
  // A null cell can be deleted above, but has no members to set, and the next line dereferences
  // it.
  if (!nb.cells[index]) return Fail(Error::New(Sprintf("cell %d is null, not a cell; nothing to replace", index)));
  setCellSource(*nb.cells[index], edit);
  return NotebookEditResult{index, "replaced cell source"};
}

std::string marshalNotebook(const Notebook& nb) {
  std::string cells = "[";
  for (size_t i = 0; i < nb.cells.size(); ++i) {
    if (i > 0) cells += ',';
    if (nb.cells[i]) {
      appendObject(cells, *nb.cells[i]);
    } else {
      cells += "null";
    }
  }
  cells += ']';
  // Works on a copy because nb is const. Adding "cells" to the map also puts it in its sorted
  // place.
  RawMembers top = nb.rest;
  top["cells"] = std::move(cells);
  std::string compact;
  appendObject(compact, top);
  return IndentRaw(compact, " ") + "\n";
}

std::string sourceLines(std::string_view text) {
  Json lines = Json::array();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // The line feed stays with its line, so the pieces joined give the text back: "a\n\nb" is cut
    // into "a\n", "\n" and "b". After a final line feed nothing is left, so no empty piece
    // follows.
    const size_t cut = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(std::string(text.substr(0, cut)));
    text.remove_prefix(cut);
  }
  return MustMarshal(lines);
}

}  // namespace kestrune::tool::builtin
