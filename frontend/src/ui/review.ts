// The review workbench of the Changes panel: what changed in one agent turn, in the
// session or in the whole workspace, file by file with its lines; and, for the
// session and workspace scopes, the delivery of the files the person ticks as one
// commit: a preview first (what will be committed, on which branch, pushed where),
// then the commit of exactly that preview. Every text from the workspace, the model
// or git goes in as text nodes.
import type { ReviewDeliveryPreview, ReviewDeliveryResult, WorkspaceReviewFileView, WorkspaceReviewView } from "../api/types";
import { call } from "../api/client";
import { diffView } from "./approval_view";
import { h, button } from "./dom";
import { reasonOf } from "./notices";
import { sayInto, t, tf, timeLocale, type Saying } from "./settings/words";

type ReviewScope = "turn" | "session" | "workspace";

// Runs the reads of one tab's changes one after another: a read begun while another
// is under way makes the earlier one out of date (the list's and the review's alike).
export class ChangeReads {
  private last: Promise<unknown> = Promise.resolve();
  run<T>(read: () => Promise<T>): Promise<T> {
    const next = this.last.then(read, read);
    this.last = next.catch(() => undefined);
    return next;
  }
}

// The longest commit message the delivery takes.
const MESSAGE_LIMIT = 200;

// The kind of the apply's refusal when the plan no longer holds (the back end's
// shell::kStalePlanReply).
const STALE_PLAN = "stale-plan";

// The review's own reasons, beside those the change list shares.
const REVIEW_REASONS: Record<string, string> = {
  "turn-before-state-unavailable": "the turn kept no copy of it from before",
  "turn-after-state-unavailable": "it changed after the turn, so the turn's lines cannot be told apart",
};

export class ReviewView {
  readonly el = h("div", { class: "review-panel" });
  private scope: ReviewScope = "turn";
  private summary = h("div", { class: "review-summary" });
  private files = h("div", { class: "review-files" });
  private delivery = h("div", { class: "review-delivery" });
  private loads = 0;
  // What the last commit came to, kept below the list it changed until the person
  // reads the review afresh or previews again.
  private kept: Node[] = [];
  // Each listed file's lines as last shown, to tell whether a preview still holds.
  private shownFiles = new Map<string, string>();
  // The scope whose files are drawn now, "" before the first.
  private drawnScope = "";

  constructor(
    private tab: string,
    private reasonWords: (code: string) => string,
    private reads: ChangeReads = new ChangeReads(),
  ) {
    const scope = h("select", { attrs: { "aria-label": t("Review scope") } });
    for (const s of ["turn", "session", "workspace"] as const)
      scope.append(h("option", { attrs: { value: s } }, s === "turn" ? t("latest turn") : t(s)));
    scope.addEventListener("change", () => {
      this.scope = scope.value as ReviewScope;
      void this.refresh();
    });
    this.el.append(
      h(
        "div",
        { class: "review-head" },
        h("div", { class: "card-title" }, t("Review")),
        h("label", {}, t("Scope "), scope),
        button(t("Refresh"), () => void this.refresh(), { class: "review-refresh" }),
      ),
      this.summary,
      this.files,
      this.delivery,
    );
  }

  private words(code: string): string {
    return REVIEW_REASONS[code] ? t(REVIEW_REASONS[code]) : this.reasonWords(code);
  }

  // Settles once the view is shown (or its failure is).
  refresh(): Promise<void> {
    return this.load("fresh");
  }

  // The workspace's files changed on disk: the list is read again while the message,
  // the push choice and the ticks stay as the person left them (and the field they
  // type in keeps its focus); a preview in view that no longer holds says so.
  follow(): Promise<void> {
    return this.load("follow");
  }

  private load(mode: "fresh" | "keep" | "follow"): Promise<void> {
    const load = ++this.loads;
    const scope = this.scope;
    if (mode === "fresh") this.kept = [];
    if (mode !== "follow") {
      this.summary.replaceChildren(t("Loading…"));
      this.delivery.replaceChildren();
    }
    delete this.el.dataset.shown;
    return this.reads.run(() => call("WorkspaceReview", this.tab, scope, -1)).then(
      (v) => void (load === this.loads && (this.show(v, mode === "follow"), (this.el.dataset.shown = scope))),
      (err) => {
        if (load !== this.loads) return;
        const reason = reasonOf(err);
        this.summary.replaceChildren(this.problem(() => tf("The review failed: {reason}", { reason: reason() })));
      },
    );
  }

  // A line of what went wrong; the page's words and the back end's reason where it
  // gave its forms are said again after a change of language.
  private problem(text: Saying): HTMLElement {
    const line = h("div", { class: "review-error notice-warn" });
    sayInto(line, text);
    return line;
  }

  private show(v: WorkspaceReviewView, following: boolean): void {
    const lines: (Node | string)[] = [];
    if (v.error) lines.push(this.problem(v.error));
    if (v.stale) lines.push(this.problem(tf("This review is out of date: {reason}.", { reason: this.words(v.staleReason) })));
    if (v.partial) lines.push(h("div", { class: "review-partial" }, tf("Not every file is listed: {reason}.", { reason: this.words(v.partialReason) })));
    if (v.prompt) lines.push(h("div", { class: "review-prompt" }, v.prompt));
    if (v.gitBranch) lines.push(h("div", { class: "review-branch" }, tf("Branch: {branch}", { branch: v.gitBranch })));
    lines.push(h("div", { class: "review-totals" }, (v.files.length === 1 ? tf("1 file, +{added} −{removed}", { added: v.additions, removed: v.deletions }) : tf("{n} files, +{added} −{removed}", { n: v.files.length, added: v.additions, removed: v.deletions }))));
    this.summary.replaceChildren(...lines);
    const deliverable = v.scope !== "turn" && v.gitAvailable && !v.stale && v.files.length > 0;
    // The person's ticks stay only over the files of the same scope they ticked.
    const ticks = new Map<string, boolean>();
    if (following && this.drawnScope === v.scope)
      for (const r of this.files.querySelectorAll<HTMLElement>(".review-file")) {
        const pick = r.querySelector<HTMLInputElement>(".review-pick");
        if (pick) ticks.set(r.dataset.path ?? "", pick.checked);
      }
    this.drawnScope = v.scope;
    const before = this.shownFiles;
    this.shownFiles = new Map(v.files.map((f) => [f.path, JSON.stringify([f.oldPath, f.status, f.currentFingerprint, f.hunks])]));
    this.files.replaceChildren(...v.files.map((f) => this.file(f, deliverable)));
    const form = following && deliverable && this.delivery.querySelector(".review-message");
    if (ticks.size)
      for (const r of this.files.querySelectorAll<HTMLElement>(".review-file")) {
        const pick = r.querySelector<HTMLInputElement>(".review-pick");
        const was = ticks.get(r.dataset.path ?? "");
        if (pick && was !== undefined) pick.checked = was;
      }
    if (!deliverable) this.delivery.replaceChildren(...(this.kept.length ? [h("div", { class: "review-said" }, ...this.kept)] : []));
    else if (!form) this.deliveryForm();
    else {
      // A preview holds while every file it takes is listed with the lines it had.
      const said = this.delivery.querySelector(".review-said");
      const moved = [...ticks].some(([path, ticked]) => ticked && before.get(path) !== this.shownFiles.get(path));
      if (said?.querySelector(".review-plan") && moved)
        said.replaceChildren(h("div", { class: "review-replan" }, t("The commit changed since its preview: preview it again.")));
    }
  }

  private file(f: WorkspaceReviewFileView, deliverable: boolean): HTMLElement {
    const row = h("div", { class: "review-file" });
    row.dataset.path = f.path;
    if (deliverable) {
      const pick = h("input", { class: "review-pick", attrs: { type: "checkbox", "aria-label": tf("Deliver {path}", { path: f.path }) } });
      pick.checked = f.preselected;
      row.append(pick);
    }
    row.append(
      h("span", { class: "review-path" }, f.oldPath ? `${f.oldPath} → ${f.path}` : f.path),
      h("span", { class: "review-status" }, f.status ?? ""),
      h("span", { class: "review-counts" }, `+${f.additions} −${f.deletions}`),
    );
    if (deliverable && !f.preselected)
      row.append(h("div", { class: "review-unticked" }, t("Not ticked: the project's ignore rules name this file, or Kestrune keeps it for itself.")));
    if (f.unavailableReason)
      row.append(h("div", { class: "review-unavailable" }, tf("Its lines cannot be shown: {reason}.", { reason: this.words(f.unavailableReason) })));
    for (const hunk of f.hunks ?? [])
      row.append(h("div", { class: "review-hunk" }, diffView([hunk.header, ...(hunk.lines ?? [])].join("\n"), "")));
    return row;
  }

  private picked(): string[] {
    return [...this.files.querySelectorAll<HTMLElement>(".review-file")]
      .filter((r) => r.querySelector<HTMLInputElement>(".review-pick")?.checked)
      .map((r) => r.dataset.path ?? "");
  }

  private deliveryForm(): void {
    // Counted in code points of the trimmed text, as the commit takes it (an input's
    // maxlength would count UTF-16 units and stop an emoji message at half the limit).
    const msg = h("input", { class: "review-message", attrs: { type: "text", "aria-label": t("Commit message") } });
    const count = h("span", { class: "review-count", attrs: { "aria-live": "polite" } }, `0 / ${MESSAGE_LIMIT}`);
    const push = h("input", { class: "review-push", attrs: { type: "checkbox", "aria-label": t("Push after committing") } });
    const said = h("div", { class: "review-said" }, ...this.kept);
    // A plan holds what its preview showed: another message, push choice or file
    // selection is another commit, and needs a preview of its own first.
    const previewButton = button(t("Preview commit"), () => this.preview(msg.value, push.checked, said), { class: "review-preview" });
    const changed = () => {
      const n = [...msg.value.trim()].length;
      count.textContent = n > MESSAGE_LIMIT ? tf("{n} / {limit}: too long", { n, limit: MESSAGE_LIMIT }) : `${n} / ${MESSAGE_LIMIT}`;
      count.classList.toggle("review-count-over", n > MESSAGE_LIMIT);
      previewButton.disabled = n > MESSAGE_LIMIT;
      if (said.querySelector(".review-plan")) said.replaceChildren(h("div", { class: "review-replan" }, t("The commit changed since its preview: preview it again.")));
    };
    msg.addEventListener("input", changed);
    push.addEventListener("change", changed);
    this.files.addEventListener("change", (e) => {
      if (e.target instanceof HTMLInputElement && e.target.classList.contains("review-pick")) changed();
    });
    this.delivery.replaceChildren(
      h("label", {}, t("Message "), msg, " ", count),
      h("label", {}, push, t(" Push")),
      previewButton,
      said,
    );
  }

  private preview(messageText: string, push: boolean, said: HTMLElement): void {
    this.kept = [];
    said.replaceChildren(t("Checking…"));
    call("PreviewReviewDelivery", this.tab, this.picked(), messageText, push).then(
      (p) => this.confirm(p, said),
      (err) => {
        const reason = reasonOf(err);
        said.replaceChildren(this.problem(() => tf("The preview failed: {reason}", { reason: reason() })));
      },
    );
  }

  // What the commit will hold, for the person to confirm; the plan is good once, and
  // only until it expires.
  private confirm(p: ReviewDeliveryPreview, said: HTMLElement): void {
    const box = h(
      "div",
      { class: "review-plan" },
      h("div", { class: "review-plan-what" }, p.push ? tf("Commit on {branch} and push to {remote}: {message}", { branch: p.branch, remote: p.remote ?? "", message: p.message }) : tf("Commit on {branch}: {message}", { branch: p.branch, message: p.message })),
      ...p.files.map((f) =>
        h(
          "div",
          { class: "review-plan-file" },
          `${f.status} ${f.oldPath ? `${f.oldPath} → ` : ""}${f.path} ${f.binary ? t("(binary)") : `+${f.additions} −${f.deletions}`}`,
        ),
      ),
      h("div", { class: "review-plan-expiry" }, tf("This preview is good until {time}.", { time: new Date(p.expiresAt).toLocaleTimeString(timeLocale()) })),
      button(t("Commit"), () => this.apply(p, said), { class: "review-apply" }),
      button(t("Cancel"), () => said.replaceChildren(), { class: "review-cancel" }),
    );
    said.replaceChildren(box);
  }

  private apply(p: ReviewDeliveryPreview, said: HTMLElement): void {
    if (Date.now() >= p.expiresAt) {
      said.replaceChildren(h("div", { class: "review-replan" }, t("This preview has expired: preview the commit again.")));
      return;
    }
    said.replaceChildren(t("Committing…"));
    call("ApplyReviewDelivery", this.tab, p.planId).then(
      (r) => {
        said.replaceChildren(h("div", { class: r.error ? "review-done notice-warn" : "review-done" }, ...delivered(r)));
        void this.refreshKeeping(said);
      },
      (err) => {
        const reason = reasonOf(err);
        // The workspace moved on since the preview (a file, HEAD, the branch or the
        // remote changed): nothing was committed, and only a new preview tells what
        // a commit would now hold. The back end marks that refusal, whose words are in
        // the interface's language.
        if ((err as { kind?: unknown } | null)?.kind === STALE_PLAN) {
          const line = h("div", { class: "review-replan notice-warn" });
          sayInto(line, () => tf("Nothing was committed: the workspace changed since the preview ({reason}). Preview the commit again.", { reason: reason() }));
          said.replaceChildren(line);
        } else said.replaceChildren(this.problem(() => tf("The commit was not made: {reason}. Refresh the review and preview again.", { reason: reason() })));
      },
    );
  }

  // The list afterwards, with the outcome kept below it.
  private refreshKeeping(said: HTMLElement): Promise<void> {
    this.kept = [...said.childNodes];
    return this.load("keep");
  }
}

// The outcome, and what git said of a step that needs attention as a text of its own:
// each is written as said, so a change of language says both again (git's words as
// they came).
function delivered(r: ReviewDeliveryResult): string[] {
  const commit = tf("{hash} on {branch}", { hash: (r.commitHash ?? "").slice(0, 10), branch: r.branch ?? "" });
  const why = r.detail ? [tf(" Git said: {detail}", { detail: r.detail })] : [];
  if (r.error === "push-failed") return [tf("Committed {commit}, needs attention: the push to {remote} failed.", { commit, remote: r.remote ?? "" }), ...why];
  if (r.error === "index-refresh-failed")
    return [tf("Committed {commit}, needs attention: git's staging area could not be brought up to date; nothing was pushed.", { commit }), ...why];
  return [r.pushed ? tf("Committed {commit} and pushed to {remote}.", { commit, remote: r.remote ?? "" }) : tf("Committed {commit}.", { commit })];
}
