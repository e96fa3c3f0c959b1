// The composer's walk through earlier prompts: Up in the box (with the caret on its
// first line) shows the next older prompt, Down the next newer one and finally the
// words the user had typed. Pages come from the back end's prompt history, 50 at a
// time, with its cursor for the next older page; a sent message or another tab
// starts the walk over from the newest prompt.
import type { PromptHistoryEntry, PromptHistoryResult } from "../api/types";
import { call } from "../api/client";

const PAGE = 50;

export class PromptHistoryWalk {
  private entries: PromptHistoryEntry[] = [];
  private olderCursor = "";
  private hasOlder = true;
  private loaded = false;
  private position = -1; // -1: the user's own draft
  private draft = "";
  private tab = "";
  private loading: Promise<void> | undefined;

  // Forgets what was read, so the next walk sees the prompts sent since.
  reset(): void {
    this.entries = [];
    this.olderCursor = "";
    this.hasOlder = true;
    this.loaded = false;
    this.position = -1;
    this.draft = "";
    this.loading = undefined;
  }

  // The text to show for one step older, or undefined when there is none.
  async older(tab: string, current: string): Promise<string | undefined> {
    if (tab !== this.tab) {
      this.reset();
      this.tab = tab;
    }
    if (this.position === -1) this.draft = current;
    const next = this.position + 1;
    if (next >= this.entries.length && (!this.loaded || (this.hasOlder && this.olderCursor))) await this.fetch();
    if (next >= this.entries.length || tab !== this.tab) return undefined;
    this.position = next;
    return this.entries[next].text;
  }

  // The text to show for one step newer: the draft after the newest prompt, or
  // undefined when the box already shows the draft.
  newer(): string | undefined {
    if (this.position < 0) return undefined;
    this.position -= 1;
    return this.position < 0 ? this.draft : this.entries[this.position].text;
  }

  private fetch(): Promise<void> {
    if (!this.loading) {
      const request = JSON.stringify({ cursor: this.olderCursor, limit: PAGE });
      this.loading = call("ScanPromptHistory", request)
        .then((page: PromptHistoryResult) => {
          this.loaded = true;
          this.entries.push(...(page.entries ?? []));
          this.olderCursor = page.olderCursor ?? "";
          this.hasOlder = page.hasOlder;
        })
        .catch(() => {
          // Nothing older to show is all a failed read means here.
          this.loaded = true;
          this.hasOlder = false;
        })
        .finally(() => {
          this.loading = undefined;
        });
    }
    return this.loading;
  }
}
