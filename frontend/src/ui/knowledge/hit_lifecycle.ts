// Archiving, trashing and restoring the knowledge item behind a hit of the tab's
// panel. An archived or trashed item no longer matches any search, so it would
// simply vanish from the results: the panel keeps a line for each item the person
// put aside from these results, with its new state and the way back, until it is
// restored or the person asks something else. The results themselves are searched
// again on the change the back end announces, so they show the store's own state.
import type { KnowledgeRecord, KnowledgeSearchHit, WikiLifecycleState } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reportFailure } from "../notices";
import type { Saying } from "../settings/words";
import { kt, ktf, sayingWhileShown } from "./words";
import { lifecycleWord } from "./record_states";

// An item put aside from the results shown, as the back end answered the change.
export interface PutAside {
  id: string;
  title: string;
  lifecycle: string;
}

// The put-aside items of one tab's results, and the list that shows them now.
export interface PutAsideState {
  putAside: PutAside[];
  showPutAside?: () => void;
}

// What became of an item put aside, said whole.
const PUT_ASIDE: Record<string, (title: string) => string> = {
  archived: (title) => ktf("“{title}” is archived; it no longer shows in searches.", { title }),
  trashed: (title) => ktf("“{title}” is in the trash; it no longer shows in searches.", { title }),
};

function putAsideWords(p: PutAside): string {
  return Object.prototype.hasOwnProperty.call(PUT_ASIDE, p.lifecycle)
    ? PUT_ASIDE[p.lifecycle](p.title)
    : ktf("“{title}” is {state}; it no longer shows in searches.", { title: p.title, state: lifecycleWord(p.lifecycle) });
}

// Runs one lifecycle change with the box's buttons held down until the answer; a
// refusal puts them back and says the back end's words, since nothing changed.
function change(box: HTMLElement, what: Saying, id: string, to: WikiLifecycleState, done: (item: KnowledgeRecord) => void): void {
  const buttons = [...box.querySelectorAll("button")];
  for (const b of buttons) b.disabled = true;
  call("KnowledgeSetLifecycle", id, to).then(done, (err) => {
    for (const b of buttons) b.disabled = false;
    reportFailure(what, err);
  });
}

function record(state: PutAsideState, entry: PutAside): void {
  state.putAside = [...state.putAside.filter((p) => p.id !== entry.id), entry];
  state.showPutAside?.();
}

function forget(state: PutAsideState, id: string): void {
  state.putAside = state.putAside.filter((p) => p.id !== id);
  state.showPutAside?.();
}

// The hit's lifecycle buttons: archive and trash for a live item, restore for one
// archived or in the trash; none for a hit that is no knowledge item (a wiki page).
export function hitLifecycle(hit: KnowledgeSearchHit, title: string, state: PutAsideState): HTMLElement | "" {
  const id = hit.objectType === "knowledge_item" ? hit.item?.id : undefined;
  if (!id) return "";
  const box = h("span", { class: "knowledge-hit-lifecycle" });
  const to = (lifecycle: WikiLifecycleState, words: () => string, doing: () => string, cls: string, tip: () => string) => {
    const b = button(
      "",
      () =>
        change(box, doing, id, lifecycle, (item) =>
          lifecycle === "active" ? forget(state, id) : record(state, { id, title, lifecycle: typeof item["lifecycleState"] === "string" ? item["lifecycleState"] : lifecycle }),
        ),
      { class: cls },
    );
    return sayingWhileShown(b, () => {
      b.textContent = words();
      b.title = tip();
    });
  };
  const now = hit.item?.lifecycleState || "active";
  if (now === "archived" || now === "trashed")
    box.append(to("active", () => kt("Restore"), () => ktf("Restoring “{title}”", { title }), "knowledge-hit-restore", () => kt("Use this item again")));
  else
    box.append(
      to("archived", () => kt("Archive"), () => ktf("Archiving “{title}”", { title }), "knowledge-hit-archive", () => kt("Keep it, but out of searches and context")),
      to("trashed", () => kt("Trash"), () => ktf("Trashing “{title}”", { title }), "knowledge-hit-trash", () => kt("Put it in the trash; it can be restored")),
    );
  return box;
}

// Items the fresh results hold again (restored elsewhere, in the library say) are no
// longer put aside: the store's own word stands.
export function reconcilePutAside(state: PutAsideState, hits: KnowledgeSearchHit[]): void {
  const back = new Set(hits.filter((x) => !["archived", "trashed"].includes(x.item?.lifecycleState ?? "")).map((x) => x.item?.id));
  state.putAside = state.putAside.filter((p) => !back.has(p.id));
}

// The list of items put aside from the results. list holds the hits shown: the row
// of an item just put aside goes at once, before the results are searched again.
export function putAsideList(state: PutAsideState, list: HTMLElement): HTMLElement {
  const out = h("div", { class: "knowledge-put-aside" });
  state.showPutAside = () => {
    for (const p of state.putAside) list.querySelector(`.knowledge-hit[data-object="${CSS.escape(p.id)}"]`)?.remove();
    out.replaceChildren(
      ...state.putAside.map((p) => {
        const box = h("span", { class: "knowledge-put-aside-actions" });
        const title = p.title;
        box.append(
          button(kt("Restore"), () => change(box, () => ktf("Restoring “{title}”", { title }), p.id, "active", () => forget(state, p.id)), {
            class: "knowledge-put-aside-restore",
            title: kt("Use this item again; it shows in searches again"),
          }),
        );
        const row = h(
          "div",
          { class: "knowledge-put-aside-item", attrs: { "data-object": p.id } },
          h("span", { class: "knowledge-put-aside-text" }, putAsideWords(p)),
          box,
        );
        return row;
      }),
    );
  };
  // Said again in a new language while the list is shown.
  return sayingWhileShown(out, () => state.showPutAside?.());
}
