// The "Changes" side panel of a tab: the files that changed in its workspace (or in
// its session) with their sources, turns, latest prompt and git status; a file's
// hunks with a previewed and confirmed reject; the review of a turn, the session or
// the workspace with the commit of reviewed files; the repository's history; and the
// branch menu. Everything from the workspace or the model (paths, prompts, diffs,
// commit messages, author names, git's own refusals) goes in as text nodes.
import type { GitCommitView, RejectPreview, WorkspaceChangeView, WorkspaceChangesView, WorkspaceHunkView } from "../api/types";
import { call, on } from "../api/client";
import type { EventName, Events } from "../api/events";
import { diffView } from "./approval_view";
import { h, button } from "./dom";
import { ChangeReads, ReviewView } from "./review";
import { reasonOf } from "./notices";
import { say, sayInto, t, tf, type Saying } from "./settings/words";
import { reasonWords } from "./reason_words";

type Fill = (...nodes: (Node | string)[]) => void;
type Scope = "workspace" | "session";

// How a reject that did not apply ended, said in words; the back end names it by code.
function rejectOutcomeWords(outcome: string): string {
  switch (outcome) {
    case "refused":
      return t("refused");
    case "incomplete":
      return t("incomplete");
    case "recovery-required":
      return t("left needing recovery");
    default:
      return outcome;
  }
}

export function changesPanel(tab: string, fill: Fill): void {
  new ChangesPanel(tab).open(fill);
}

class ChangesPanel {
  readonly el = h("div", { class: "changes-panel" });
  private scope: Scope = "workspace";
  private view: WorkspaceChangesView | null = null;
  private summary = h("div", { class: "changes-summary" });
  private files = h("div", { class: "changes-files" });
  private detail = h("div", { class: "changes-detail" });
  // The path whose hunks are open, shown again after each refresh.
  private opened = "";
  private loads = 0;
  // The review last opened in the detail, while it is there.
  private reviewView: ReviewView | null = null;
  // The reads that follow the disk, in turn.
  private following: Promise<void> = Promise.resolve();
  private followWaiting = false;
  // The list's and the review's reads, one after another.
  private reads = new ChangeReads();
  // The hunks whose reject is being previewed or confirmed. Each read of the changes
  // makes a new view of them, which puts the hunk the person is about to reject out
  // of date: the reads that follow the disk wait until the reject is done or set aside.
  private rejecting = new Set<HTMLElement>();
  private followHeld = false;

  constructor(private tab: string) {
    const scope = h("select", { attrs: { "aria-label": t("Changes scope") } });
    for (const s of ["workspace", "session"] as const) scope.append(h("option", { attrs: { value: s } }, t(s)));
    scope.addEventListener("change", () => {
      this.scope = scope.value === "session" ? "session" : "workspace";
      this.refresh();
    });
    this.el.append(
      h(
        "div",
        { class: "changes-head" },
        h("label", {}, t("Scope "), scope),
        button(t("Refresh"), () => this.refresh(), { class: "changes-refresh" }),
        button(t("Review"), () => this.review(), { class: "changes-review-open" }),
        button(t("History"), () => this.history(""), { class: "changes-history-open" }),
        button(t("Branches"), () => this.branches(), { class: "changes-branches-open" }),
      ),
      this.summary,
      this.files,
      this.detail,
    );
  }

  open(fill: Fill): void {
    fill(this.el);
    // Each turn end of this tab may have changed files, and the turn's record of them
    // is whole only now: the list, and the review when it is open (its latest turn is
    // this one), are read again, whether or not a watch of the files said so during
    // the turn.
    this.whileShown("agent:event", (e) => {
      if (e.kind === "turn_done" && (!this.tab || e.tabId === this.tab)) this.follow();
    });
    // Another program changed the workspace's files (an editor, a build, git in a
    // terminal): the list, and the review when it is open, are read again.
    this.whileShown("workspace:files-changed", (e) => {
      if (!this.tab || e?.tabs?.includes(this.tab)) this.follow();
    });
    // The tab's session was built, rebuilt or failed to build, or a command moved the
    // tab to another session: a read under way as that happened was answered out of
    // date (or without the session's turns), though what it needed is there now. The
    // list, and the review when it is open, are read again, as when files change; a
    // rebuild of every tab names none.
    this.whileShown("agent:ready", (id) => {
      if (!id || !this.tab || id === this.tab) this.follow();
    });
    this.whileShown("session:moved", (m) => {
      if (!this.tab || m?.tabId === this.tab) this.follow();
    });
    void this.refresh();
  }

  // Listens while the panel is shown; once it is replaced, the next event ends the
  // listening.
  private whileShown<E extends EventName>(event: E, handle: (payload: Events[E]) => void): void {
    const off = on(event, (payload) => {
      if (!this.el.isConnected) return off();
      handle(payload);
    });
  }

  // One read after another, and one waiting at most: a read of the tab's changes
  // that begins while another is under way makes the earlier one out of date. The
  // review goes first, so that the list's hunks are the ones a reject may take.
  private follow(): void {
    if (this.holdsFollow()) return;
    if (this.followWaiting) return;
    this.followWaiting = true;
    this.following = this.following.then(async () => {
      this.followWaiting = false;
      if (!this.el.isConnected || this.holdsFollow()) return;
      if (this.reviewView?.el.isConnected) await this.reviewView.follow();
      await this.refresh(true);
    });
  }

  // Whether a reject under way holds the reads that follow the disk; the held read
  // comes once the last such reject is over.
  private holdsFollow(): boolean {
    for (const el of this.rejecting) if (!el.isConnected) this.rejecting.delete(el);
    if (!this.rejecting.size) return false;
    this.followHeld = true;
    return true;
  }

  private rejectOver(el: HTMLElement): void {
    this.rejecting.delete(el);
    if (this.rejecting.size || !this.followHeld) return;
    this.followHeld = false;
    this.follow();
  }

  // Settles once the view is shown (or its failure is). Following the disk, the list
  // stays in view while it is read, and a reject being confirmed stays open.
  refresh(following = false): Promise<void> {
    const load = ++this.loads;
    const scope = this.scope;
    if (!following) this.summary.replaceChildren(t("Loading…"));
    delete this.el.dataset.shown;
    // The workspace scope is the list's own default; the session scope names itself.
    const view = this.reads.run(() =>
      scope === "workspace" ? call("WorkspaceChanges", this.tab) : call("WorkspaceChangesScoped", this.tab, scope),
    );
    return view.then(
      (v) => void (load === this.loads && (this.show(v, following), (this.el.dataset.shown = scope))),
      (err) => void (load === this.loads && this.failed(this.summary, () => t("The changes"), err)),
    );
  }

  // Said again after a change of language: what failed, and the back end's reason
  // where it gave its forms.
  private failed(where: HTMLElement, what: Saying, err: unknown): void {
    const line = h("div", { class: "changes-error" });
    const reason = reasonOf(err);
    sayInto(line, () => tf("{what} failed: {reason}", { what: say(what), reason: reason() }));
    where.replaceChildren(line);
  }

  private show(v: WorkspaceChangesView, following = false): void {
    this.view = v;
    this.markCurrentBranch();
    const lines: (Node | string)[] = [];
    if (v.gitBranch) lines.push(h("div", { class: "changes-branch" }, tf("Branch: {branch}", { branch: v.gitBranch })));
    if (v.gitState === "not_repository") lines.push(h("div", { class: "changes-git" }, t("This workspace is not a git repository.")));
    else if (!v.gitAvailable || v.gitState === "unavailable")
      lines.push(h("div", { class: "changes-git notice-warn" }, tf("Git is unavailable: {reason}", { reason: v.gitErr || t("no reason given") })));
    if (v.stale)
      lines.push(
        h(
          "div",
          { class: "changes-stale notice-warn" },
          tf("This view is out of date: {reason}. ", { reason: reasonWords(v.staleReason ?? "") }),
          button(t("Refresh"), () => this.refresh()),
        ),
      );
    if (v.partial)
      lines.push(h("div", { class: "changes-partial" }, tf("Not every file is listed: {reason}.", { reason: reasonWords(v.partialReason ?? "") })));
    if (!v.stale && !v.files.length) lines.push(h("div", { class: "changes-none" }, t("No changes.")));
    this.summary.replaceChildren(...lines);
    this.files.replaceChildren(
      ...v.files.map((f) => this.fileRow(f)),
      ...v.omittedGroups
        .filter((g) => g.count > 0)
        .map((g) =>
          h("div", { class: "changes-omitted" }, `${g.path || "."}/ — ` + (g.exact ? tf("{n} {kind} files", { n: g.count, kind: g.kind }) : tf("at least {n} {kind} files", { n: g.count, kind: g.kind }))),
        ),
    );
    const again = v.files.find((f) => f.path === this.opened);
    if (following && this.detail.querySelector(".reject-confirm")) return;
    if (again) this.hunks(again);
    else if (this.opened) this.detail.replaceChildren();
  }

  private fileRow(f: WorkspaceChangeView): HTMLElement {
    // Numbered as the checkpoints list numbers them.
    const turns = f.turns?.length ? tf(f.turns.length > 1 ? "Turns {list}" : "Turn {list}", { list: f.turns.join(", ") }) : "";
    const row = h(
      "div",
      { class: "change-file" },
      button(f.oldPath ? `${f.oldPath} → ${f.path}` : f.path, () => this.hunks(f), { class: "change-path" }),
      h("span", { class: "change-status" }, f.gitStatus ?? ""),
      h("span", { class: "change-sources" }, f.sources.join(", ")),
      h("span", { class: "change-turns" }, turns),
      button(t("History"), () => this.history(f.path), { class: "change-file-history" }),
    );
    if (f.latestPrompt) row.append(h("div", { class: "change-prompt" }, f.latestPrompt));
    row.dataset.path = f.path;
    return row;
  }

  private hunks(f: WorkspaceChangeView): void {
    this.opened = f.path;
    const box = h("div", { class: "change-hunks" }, h("div", { class: "card-title" }, f.path));
    if (f.fileLevel || !f.hunks.length)
      box.append(
        h(
          "div",
          { class: "change-file-level" },
          f.hunkUnavailableReason ? tf("Its hunks cannot be shown: {reason}.", { reason: reasonWords(f.hunkUnavailableReason) }) : t("No hunks to show."),
        ),
      );
    for (const hunk of f.hunks) box.append(this.hunk(f, hunk));
    this.detail.replaceChildren(box);
  }

  private hunk(f: WorkspaceChangeView, hunk: WorkspaceHunkView): HTMLElement {
    const lines = hunk.lines ?? [];
    const el = h("div", { class: "change-hunk" }, diffView([hunk.header, ...lines].join("\n"), ""));
    el.dataset.hunk = hunk.id;
    if (!f.fileLevel)
      el.append(
        button(t("Reject hunk…"), () => {
          this.rejecting.add(el);
          call("PreviewRejectHunk", this.tab, hunk.snapshotId || f.snapshotId || "", hunk.id).then(
            (p) => this.confirm(el, f, hunk, p),
            (err) => (this.rejectOver(el), this.rejectFailed(el, err)),
          );
        },
          { class: "change-reject" },
        ),
      );
    return el;
  }

  // What the reject would write, for the person to confirm: the lines of the hunk as
  // the file will hold them, and the file's size afterwards.
  private confirm(el: HTMLElement, f: WorkspaceChangeView, hunk: WorkspaceHunkView, p: RejectPreview): void {
    el.querySelector(".reject-confirm")?.remove();
    const kept = (hunk.lines ?? []).filter((l) => !l.startsWith("+") && !l.startsWith("\\")).map((l) => l.slice(1));
    const box = h("div", { class: "reject-confirm" });
    if (p.refusalReason) {
      box.append(h("div", { class: "reject-refused" }, tf("This hunk cannot be rejected: {reason}.", { reason: reasonWords(p.refusalReason) })));
      el.append(box);
      return this.rejectOver(el);
    }
    box.append(
      h(
        "div",
        { class: "reject-what" },
        p.resultFingerprint.exists
          ? tf("After the reject, {path} holds {size} bytes; these lines take the hunk's place:", { path: p.path, size: p.resultFingerprint.size })
          : tf("After the reject, {path} no longer exists.", { path: p.path }),
      ),
    );
    if (p.resultFingerprint.exists) box.append(h("pre", { class: "reject-result" }, kept.join("\n")));
    if (p.conflict) box.append(h("div", { class: "notice-warn" }, t("The file was changed after the agent's edit.")));
    box.append(
      button(p.conflict ? t("Reject anyway") : t("Reject"), () => this.apply(el, f, p), { class: "reject-apply" }),
      button(t("Cancel"), () => (box.remove(), this.rejectOver(el)), { class: "reject-cancel" }),
    );
    el.append(box);
  }

  private apply(el: HTMLElement, f: WorkspaceChangeView, p: RejectPreview): void {
    call("ApplyRejectHunk", this.tab, p.id, p.conflict).then(
      (r) => {
        // An applied reject reads the list again itself.
        if (r.outcome === "applied") this.followHeld = false;
        this.rejectOver(el);
        if (r.outcome === "applied") {
          // Its confirmation is over: a read that follows the disk (the reject's own
          // write) may come first, and draws the list in its place.
          el.querySelector(".reject-confirm")?.remove();
          this.opened = f.path;
          this.refresh();
        } else if (r.outcome === "stale") this.staleHunk(el, r.reason ?? "");
        else {
          el.querySelector(".reject-confirm")?.remove();
          el.append(h("div", { class: "reject-refused" }, tf("The reject was {outcome}: {reason}.", { outcome: rejectOutcomeWords(r.outcome), reason: reasonWords(r.reason ?? "") })));
        }
      },
      (err) => (this.rejectOver(el), this.rejectFailed(el, err)),
    );
  }

  private staleHunk(el: HTMLElement, why: string): void {
    el.querySelector(".reject-confirm")?.remove();
    el.append(
      h(
        "div",
        { class: "reject-stale notice-warn" },
        (why ? tf("This hunk is out of date ({reason}): refresh to see the file as it is now. ", { reason: reasonWords(why) }) : t("This hunk is out of date: refresh to see the file as it is now. ")),
        button(t("Refresh"), () => this.refresh()),
      ),
    );
  }

  // A preview or apply the back end refused: a stale snapshot is offered the refresh.
  // The back end marks every refusal of a change list, hunk or preview that no longer
  // holds (a hunk its snapshot does not hold, an expired or unknown preview among
  // them), whose words are in the interface's language; only the mark is read, so a
  // refusal whose words merely name something stale (a blocked workspace's old
  // intent) is not offered a refresh that cannot mend it.
  private rejectFailed(el: HTMLElement, err: unknown): void {
    const text = err instanceof Error ? err.message : String(err);
    const kind = err instanceof Error ? (err as Error & { kind?: unknown }).kind : undefined;
    if (kind === "stale") return this.staleHunk(el, text);
    el.querySelector(".reject-confirm")?.remove();
    el.append(h("div", { class: "reject-refused" }, tf("The reject failed: {reason}", { reason: text })));
  }

  // The review of a turn, the session or the workspace, with the delivery of
  // reviewed files; a delivery changes the list, which is shown again.
  private review(): void {
    this.opened = "";
    const view = new ReviewView(this.tab, reasonWords, this.reads);
    this.reviewView = view;
    this.detail.replaceChildren(view.el);
    void view.refresh();
  }

  private history(path: string): void {
    this.opened = "";
    const box = h("div", { class: "changes-history" }, h("div", { class: "card-title" }, path ? tf("History of {path}", { path }) : t("History")));
    this.detail.replaceChildren(box);
    call("WorkspaceGitHistory", this.tab, path).then(
      (commits) => {
        if (!commits?.length) box.append(t("No commits."));
        for (const c of commits ?? []) box.append(this.commit(c, path));
      },
      (err) => this.failed(box, () => t("The history"), err),
    );
  }

  private commit(c: GitCommitView, path: string): HTMLElement {
    const files = h("div", { class: "commit-files" });
    const row = h(
      "div",
      { class: "commit" },
      button(c.hash.slice(0, 10), () => this.commitFiles(c, path, files), { class: "commit-open" }),
      h("span", { class: "commit-message" }, c.message),
      h("span", { class: "commit-author" }, c.author),
      h("span", { class: "commit-date" }, c.date),
      files,
    );
    row.dataset.hash = c.hash;
    return row;
  }

  // A commit's files; one file's history goes straight to that file's patch.
  private commitFiles(c: GitCommitView, path: string, box: HTMLElement): void {
    if (path) return this.commitDiff(c, path, box);
    call("WorkspaceGitCommitDetail", this.tab, c.hash, "").then(
      (d) =>
        box.replaceChildren(
          ...(d.files ?? []).map((f) => {
            const item = h("div", { class: "commit-file" }, button(f, () => this.commitDiff(c, f, item), { class: "commit-file-open" }));
            return item;
          }),
        ),
      (err) => this.failed(box, () => t("The commit"), err),
    );
  }

  private commitDiff(c: GitCommitView, path: string, box: HTMLElement): void {
    call("WorkspaceGitCommitDetail", this.tab, c.hash, path).then(
      (d) => {
        box.querySelector(".commit-diff")?.remove();
        const diff = h("div", { class: "commit-diff" }, diffView(d.diff ?? "", ""));
        box.append(diff);
      },
      (err) => this.failed(box, () => t("The commit's diff"), err),
    );
  }

  // The branch menu of the active tab's workspace, the one the checkout switches.
  private branches(note: Node | string = ""): void {
    this.opened = "";
    const box = h("div", { class: "changes-branches" }, h("div", { class: "card-title" }, t("Branches")));
    const said = h("div", { class: "branch-said" }, note);
    this.detail.replaceChildren(box);
    call("GitBranches").then(
      (names) => {
        for (const name of names) {
          const b = button(name, () => this.checkout(name, said), { class: "branch" });
          b.dataset.branch = name;
          box.append(b);
        }
        box.append(said);
        this.markCurrentBranch();
      },
      (err) => this.failed(box, () => t("The branches"), err),
    );
  }

  // The open branch menu marks the branch of the view last shown. A read that
  // follows the disk can supersede the one a checkout waited for, so each view shown
  // marks it again instead of the menu keeping the branch it was listed with.
  private markCurrentBranch(): void {
    const current = this.view?.gitBranch ?? "";
    for (const b of this.detail.querySelectorAll<HTMLElement>(".changes-branches .branch")) {
      const name = b.dataset.branch ?? "";
      const text = name === current ? `• ${name}` : name;
      if (b.textContent !== text) b.textContent = text;
    }
  }

  private checkout(name: string, said: HTMLElement): void {
    said.replaceChildren(tf("Switching to {name}…", { name }));
    call("GitCheckout", name).then(
      // The menu is listed again once the view shows the branch now checked out.
      () => this.refresh().then(() => this.branches(h("div", { class: "branch-switched" }, tf("Switched to {name}.", { name })))),
      (err) => {
        const line = h("div", { class: "branch-refused notice-warn" });
        sayInto(line, reasonOf(err));
        said.replaceChildren(line);
      },
    );
  }
}
