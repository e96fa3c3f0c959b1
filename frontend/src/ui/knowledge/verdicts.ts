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

// Runs a verdict with every button of box held down until the answer.
function decide(box: HTMLElement, what: string, run: () => Promise<unknown>): void {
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
  const to = (state: WikiLifecycleState, words: string, cls: string, title: string) =>
    button(words, () => decide(box, `${words} “${label(item)}”`, () => call("KnowledgeSetLifecycle", id, state)), { class: cls, title });
  const state = text(item, "lifecycleState");
  if (state === "archived" || state === "trashed") box.append(to("active", "Restore", "knowledge-item-restore", "Use this item again"));
  else
    box.append(
      to("archived", "Archive", "knowledge-item-archive", "Keep it, but out of searches and context"),
      to("trashed", "Trash", "knowledge-item-trash", "Put it in the trash; it can be restored"),
    );
  return box;
}

// The verdicts on one group of contradicting items.
export function conflictActions(group: KnowledgeConflictGroup, items: Map<string, KnowledgeRecord>): HTMLElement {
  const ids = group.itemIds ?? [];
  const box = h("div", { class: "knowledge-conflict-actions" });
  const resolve = (what: string, request: ResolveConflictRequest) => decide(box, what, () => call("KnowledgeResolveConflict", request));
  box.append(
    button("Keep both", () => resolve("Keeping both items", { itemIds: ids, resolution: "keep_both" }), {
      class: "knowledge-conflict-keep-both",
      title: "Both stay; they no longer count as contradicting",
    }),
    ...ids.map((id) => {
      const b = button(`Keep “${items.has(id) ? label(items.get(id)!) : id}”`, () => resolve("Keeping one item", { itemIds: ids, resolution: "keep_selected", selectedId: id }), {
        class: "knowledge-conflict-keep",
        title: "This one stays current; the others are marked as replaced by it",
      });
      b.dataset["id"] = id;
      return b;
    }),
    button("Merge…", () => box.append(mergeForm(ids, items, resolve)), { class: "knowledge-conflict-merge", title: "Write one note in place of them all" }),
  );
  return box;
}

function mergeForm(ids: string[], items: Map<string, KnowledgeRecord>, resolve: (what: string, r: ResolveConflictRequest) => void): HTMLElement {
  const title = input("Merged title");
  const body = h("textarea", { attrs: { "aria-label": "Merged text", rows: "4" } });
  body.value = ids.map((id) => text(items.get(id), "body")).filter(Boolean).join("\n\n");
  const tags = input("Merged tags");
  const form = h("div", { class: "knowledge-merge-form" }, field("Title", title), field("Text", body), field("Tags", tags));
  form.append(
    button(
      "Merge",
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
  const judge = (what: string, request: ResolveClaimConflictRequest) => decide(box, what, () => call("KnowledgeResolveClaimConflict", request));
  for (const claimId of ids) {
    const b = button(`Keep “${claimText(claims.get(claimId) ?? {}) || claimId}”`, () => judge("Keeping one claim", { conflictId: id, resolution: "keep_selected", selectedClaimId: claimId }), {
      class: "knowledge-claim-keep",
      title: "This claim stays valid; the others are marked as replaced by it",
    });
    b.dataset["id"] = claimId;
    box.append(b);
  }
  box.append(
    button("Keep both", () => judge("Keeping both claims", { conflictId: id, resolution: "keep_both_scoped" }), {
      class: "knowledge-claim-keep-both",
      title: "Only when they hold for different projects, qualifiers or times",
    }),
    button("Keep both with new scopes…", () => box.append(scopeForm(id, ids, claims, judge)), {
      class: "knowledge-claim-scopes",
      title: "Say for which projects, qualifiers or times each claim holds",
    }),
  );
  const li = row(
    h("strong", {}, text(conflict, "reason") || id),
    text(conflict, "state") ? ` (${text(conflict, "state")})` : "",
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
    const projects = input("Projects", texts(c, "projectIds").join(", "));
    const quals = c["qualifiers"] && typeof c["qualifiers"] === "object" ? (c["qualifiers"] as Record<string, unknown>) : {};
    const qualifiers = input("Qualifiers", Object.entries(quals).map(([k, v]) => `${k}=${String(v)}`).join(", "));
    const from = input("Valid from", text(c, "validFrom"));
    const to = input("Valid to", text(c, "validTo"));
    const fieldset = h("fieldset", { class: "knowledge-claim-scope" }, h("legend", {}, claimText(c) || claimId), field("Projects", projects), field("Qualifiers (name=value)", qualifiers), field("Valid from", from), field("Valid to", to));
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
      "Keep both with these scopes",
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
    decide(box, accept ? "Accepting the proposal" : "Rejecting the proposal", () => call("KnowledgeResolveCandidate", id, accept));
  box.append(
    button("Accept", () => resolve(true), { class: "knowledge-candidate-accept", title: "Write it into knowledge" }),
    button("Reject", () => resolve(false), { class: "knowledge-candidate-reject", title: "Keep it out of knowledge" }),
  );
  return box;
}
