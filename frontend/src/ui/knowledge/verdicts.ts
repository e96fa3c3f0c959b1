// The person's verdicts in the library: an item archived, put in the trash or
// restored; items that contradict each other kept both, one kept, or merged into a
// note of the person's own words; contradicting claims settled by keeping one or,
// when their scopes do not overlap (as they are, or as the person sets them anew),
// both; and a proposed object accepted or
// rejected. Each verdict is one call; the library reloads on the change the back end
// announces, so a settled conflict leaves its list. A refusal is said in a notice
// and the buttons come back, since nothing was changed.
import type { ClaimScopeAmendment, KnowledgeConflictGroup, KnowledgeRecord, ResolveClaimConflictRequest, ResolveConflictRequest, WikiLifecycleState } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reportFailure } from "../notices";
import { claimText, field, input, label, row, section, splitList, text, texts } from "./library_records";
import { tc, type Saying } from "../settings/words";
import { stateName } from "./object_names";
import { formButton, type OpenedForm } from "./library_forms";
import { kt, ktf } from "./words";

// Runs a verdict with every button of box held down until the answer.
function decide(box: HTMLElement, what: Saying, run: () => Promise<unknown>): void {
  const buttons = [...box.querySelectorAll("button")];
  for (const b of buttons) b.disabled = true;
  run().then(
    () => undefined,
    (err) => {
      for (const b of buttons) b.disabled = false;
      reportFailure(what, err);
    },
  );
}

// Archive and trash for a live item; restore for one archived or in the trash.
export function lifecycleButtons(item: KnowledgeRecord): HTMLElement {
  const id = text(item, "id");
  const box = h("span", { class: "knowledge-item-lifecycle" });
  const name = label(item);
  const to = (state: WikiLifecycleState, words: () => string, cls: string, title: string) =>
    button(words(), () => decide(box, () => ktf("{action} “{name}”", { action: words(), name }), () => call("KnowledgeSetLifecycle", id, state)), { class: cls, title: kt(title) });
  const state = text(item, "lifecycleState");
  if (state === "archived" || state === "trashed") box.append(to("active", () => tc("knowledge item", "Restore"), "knowledge-item-restore", "Use this item again"));
  else
    box.append(
      to("archived", () => tc("knowledge item", "Archive"), "knowledge-item-archive", "Keep it, but out of searches and context"),
      to("trashed", () => tc("knowledge item", "Trash"), "knowledge-item-trash", "Put it in the trash; it can be restored"),
    );
  return box;
}

// The verdicts on one group of contradicting items.
export function conflictActions(group: KnowledgeConflictGroup, items: Map<string, KnowledgeRecord>): HTMLElement {
  const ids = group.itemIds ?? [];
  const box = h("div", { class: "knowledge-conflict-actions" });
  const resolve = (what: string, request: ResolveConflictRequest, opened?: OpenedForm) =>
    decide(box, () => kt(what), () => (opened ? opened.send(call("KnowledgeResolveConflict", request)) : call("KnowledgeResolveConflict", request)));
  box.append(
    button(kt("Keep both"), () => resolve("Keeping both items", { itemIds: ids, resolution: "keep_both" }), {
      class: "knowledge-conflict-keep-both",
      title: kt("Both stay; they no longer count as contradicting"),
    }),
    ...ids.map((id) => {
      const b = button(ktf("Keep “{name}”", { name: items.has(id) ? label(items.get(id)!) : id }), () => resolve("Keeping one item", { itemIds: ids, resolution: "keep_selected", selectedId: id }), {
        class: "knowledge-conflict-keep",
        title: kt("This one stays current; the others are marked as replaced by it"),
      });
      b.dataset["id"] = id;
      return b;
    }),
    formButton(kt("Merge…"), `merge:${group.id}`, (f) => box.append(f), (opened) => mergeForm(ids, items, (what, r) => resolve(what, r, opened)), {
      class: "knowledge-conflict-merge",
      title: kt("Write one note in place of them all"),
    }),
  );
  return box;
}

function mergeForm(ids: string[], items: Map<string, KnowledgeRecord>, resolve: (what: string, r: ResolveConflictRequest) => void): HTMLElement {
  const title = input(kt("Merged title"));
  const body = h("textarea", { attrs: { "aria-label": kt("Merged text"), rows: "4" } });
  body.value = ids.map((id) => text(items.get(id), "body")).filter(Boolean).join("\n\n");
  const tags = input(kt("Merged tags"));
  const form = h("div", { class: "knowledge-merge-form" }, field(kt("Title"), title), field(tc("merged note", "Text"), body), field(kt("Tags"), tags));
  form.append(
    button(
      kt("Merge"),
      () => {
        const request: ResolveConflictRequest = { itemIds: ids, resolution: "merge", mergedBody: body.value };
        if (title.value.trim()) request.mergedTitle = title.value;
        const t = splitList(tags.value);
        if (t.length) request.mergedTags = t;
        resolve("Merging the items", request);
      },
      { class: "knowledge-merge-save" },
    ),
  );
  return form;
}

// Contradicting claims with what each says and the verdicts on them.
export function claimConflictSection(conflicts: KnowledgeRecord[], claims: KnowledgeRecord[]): HTMLElement {
  const byId = new Map(claims.map((c) => [text(c, "id"), c]));
  return section("Claim conflicts", "knowledge-claim-conflicts", conflicts.map((c) => claimConflictRow(c, byId)));
}

function claimConflictRow(conflict: KnowledgeRecord, claims: Map<string, KnowledgeRecord>): HTMLLIElement {
  const id = text(conflict, "id");
  const ids = texts(conflict, "claimIds");
  const box = h("div", { class: "knowledge-claim-conflict-actions" });
  const judge = (what: string, request: ResolveClaimConflictRequest, opened?: OpenedForm) =>
    decide(box, () => kt(what), () => (opened ? opened.send(call("KnowledgeResolveClaimConflict", request)) : call("KnowledgeResolveClaimConflict", request)));
  for (const claimId of ids) {
    const b = button(ktf("Keep “{name}”", { name: claimText(claims.get(claimId) ?? {}) || claimId }), () => judge("Keeping one claim", { conflictId: id, resolution: "keep_selected", selectedClaimId: claimId }), {
      class: "knowledge-claim-keep",
      title: kt("This claim stays valid; the others are marked as replaced by it"),
    });
    b.dataset["id"] = claimId;
    box.append(b);
  }
  box.append(
    button(kt("Keep both"), () => judge("Keeping both claims", { conflictId: id, resolution: "keep_both_scoped" }), {
      class: "knowledge-claim-keep-both",
      title: kt("Only when they hold for different projects, qualifiers or times"),
    }),
    formButton(kt("Keep both with new scopes…"), `scopes:${id}`, (f) => box.append(f), (opened) => scopeForm(id, ids, claims, (what, r) => judge(what, r, opened)), {
      class: "knowledge-claim-scopes",
      title: kt("Say for which projects, qualifiers or times each claim holds"),
    }),
  );
  const li = row(
    h("strong", {}, text(conflict, "reason") || id),
    text(conflict, "state") ? ktf(" ({state})", { state: stateName(text(conflict, "state")) }) : "",
    h("ul", { class: "knowledge-claim-conflict-claims" }, ...ids.map((c) => h("li", {}, claimText(claims.get(c) ?? {}) || c))),
    box,
  );
  li.classList.add("knowledge-claim-conflict");
  li.dataset["id"] = id;
  return li;
}

// The scopes of each claim, filled with what it holds now: saved, each claim's
// projects, qualifiers and validity window are replaced by what the fields say (an
// emptied field clears it), and both claims are kept when they no longer overlap.
function scopeForm(
  conflictId: string,
  ids: string[],
  claims: Map<string, KnowledgeRecord>,
  judge: (what: string, r: ResolveClaimConflictRequest) => void,
): HTMLElement {
  const rows = ids.map((claimId) => {
    const c = claims.get(claimId) ?? {};
    const projects = input(kt("Projects"), texts(c, "projectIds").join(", "));
    const quals = c["qualifiers"] && typeof c["qualifiers"] === "object" ? (c["qualifiers"] as Record<string, unknown>) : {};
    const qualifiers = input(kt("Qualifiers"), Object.entries(quals).map(([k, v]) => `${k}=${String(v)}`).join(", "));
    const from = input(kt("Valid from"), text(c, "validFrom"));
    const to = input(kt("Valid to"), text(c, "validTo"));
    const fieldset = h(
      "fieldset",
      { class: "knowledge-claim-scope" },
      h("legend", {}, claimText(c) || claimId),
      field(kt("Projects"), projects),
      field(kt("Qualifiers (name=value)"), qualifiers),
      field(kt("Valid from"), from),
      field(kt("Valid to"), to),
    );
    fieldset.dataset["id"] = claimId;
    const amendment = (): ClaimScopeAmendment => {
      const a: ClaimScopeAmendment = { projectIds: splitList(projects.value) };
      const q: Record<string, string> = {};
      for (const pair of splitList(qualifiers.value)) {
        const at = pair.indexOf("=");
        if (at > 0) q[pair.slice(0, at).trim()] = pair.slice(at + 1).trim();
      }
      a.qualifiers = q;
      if (from.value.trim()) a.validFrom = from.value.trim();
      if (to.value.trim()) a.validTo = to.value.trim();
      return a;
    };
    return { claimId, fieldset, amendment };
  });
  const form = h("div", { class: "knowledge-claim-scope-form" }, ...rows.map((r) => r.fieldset));
  form.append(
    button(
      kt("Keep both with these scopes"),
      () => {
        const scopeAmendments: Record<string, ClaimScopeAmendment> = {};
        for (const r of rows) scopeAmendments[r.claimId] = r.amendment();
        judge("Keeping both claims", { conflictId, resolution: "keep_both_scoped", scopeAmendments });
      },
      { class: "knowledge-claim-scope-save" },
    ),
  );
  return form;
}

// Accept and reject for a proposal of one object (not a model-written wiki page).
export function candidateButtons(id: string): HTMLElement {
  const box = h("span", { class: "knowledge-candidate-actions" });
  const resolve = (accept: boolean) =>
    decide(box, () => kt(accept ? "Accepting the proposal" : "Rejecting the proposal"), () => call("KnowledgeResolveCandidate", id, accept));
  box.append(
    button(kt("Accept"), () => resolve(true), { class: "knowledge-candidate-accept", title: kt("Write it into knowledge") }),
    button(kt("Reject"), () => resolve(false), { class: "knowledge-candidate-reject", title: kt("Keep it out of knowledge") }),
  );
  return box;
}
