// The alias rules of the knowledge library: the terms a person says mean one
// canonical term, which searches widen to. Listed with whether each is on; added,
// edited and switched off or on again (a rule is saved whole, with its id).
import type { KnowledgeRecord } from "../../api/types";
import { call } from "../../api/client";
import { h, button } from "../dom";
import { reportFailure } from "../notices";
import type { Saying } from "../settings/words";
import { field, input, section, splitList, text, texts } from "./library_records";
import { formButton, type OpenedForm } from "./library_forms";
import { kt } from "./words";

function save(opened: OpenedForm, rule: { id?: string; canonical: string; aliases: string[]; active: boolean }, what: Saying): void {
  opened.send(call("KnowledgeSaveAliasRule", rule)).catch((err) => reportFailure(what, err));
}

// The rule's form, which closes once the rule is saved.
function form(rule: KnowledgeRecord | null, opened: OpenedForm): HTMLElement {
  const canonical = input(kt("Canonical term"), text(rule, "canonical"));
  const aliases = input(kt("Aliases"), texts(rule, "aliases").join(", "));
  const active = input(kt("Alias rule on"), "", "checkbox");
  active.checked = rule ? rule["active"] === true : true;
  const id = text(rule, "id");
  const b = button(
    rule ? kt("Save the rule") : kt("Add the rule"),
    () => save(opened, { id: id || undefined, canonical: canonical.value.trim(), aliases: splitList(aliases.value), active: active.checked }, () => kt("Saving the alias rule")),
    { class: "knowledge-alias-save" },
  );
  return h(
    "div",
    { class: "knowledge-alias-form" },
    field(kt("Canonical term"), canonical),
    field(kt("Aliases, separated by commas"), aliases),
    h("label", { class: "knowledge-check" }, active, " ", kt("On")),
    b,
  );
}

// The section; the library reloads itself on the change event a save raises. A rule's
// form and the new rule's share one place: opening one closes the other.
export function aliasSection(rules: KnowledgeRecord[]): HTMLElement {
  const slot = h("div", { class: "knowledge-alias-slot" });
  const into = (f: HTMLElement) => slot.replaceChildren(f);
  const rows = rules.map((r) => {
    const on = r["active"] === true;
    return h(
      "li",
      { class: "knowledge-row knowledge-alias", attrs: { "data-id": text(r, "id") } },
      h("strong", {}, text(r, "canonical")),
      ` = ${texts(r, "aliases").join(", ")}`,
      h("span", { class: "knowledge-alias-state" }, on ? kt(" (on)") : kt(" (off)")),
      h(
        "span",
        { class: "knowledge-row-actions" },
        formButton(kt("Edit"), `alias-rule:${text(r, "id")}`, into, (opened) => form(r, opened), { class: "knowledge-alias-edit" }),
        button(
          on ? kt("Switch off") : kt("Switch on"),
          () => void call("KnowledgeSaveAliasRule", { id: text(r, "id"), canonical: text(r, "canonical"), aliases: texts(r, "aliases"), active: !on }).catch((err) => reportFailure(() => kt("Switching the alias rule"), err)),
          { class: "knowledge-alias-toggle" },
        ),
      ),
    );
  });
  const s = section("Alias rules", "knowledge-aliases", rows, "No alias rules yet.");
  s.append(formButton(kt("New alias rule"), "alias-rule-new", into, (opened) => form(null, opened), { class: "knowledge-alias-new" }), slot);
  return s;
}
