// What the settings pages share: labelled controls, and a domain form that reads its
// domain's view, keeps the view's revision and sends one field at a time with it, so a
// change made elsewhere meanwhile is refused rather than overwritten.
import type { SettingsDomainID, SettingsDomainView, SettingsMutationRequest } from "../../api/types";
import { call } from "../../api/client";
import { h } from "../dom";
import { reasonOf, reportFailure, showNotice } from "../notices";
import type { SettingsContext } from "./frame";
import { NOT_RECOVERABLE, REVISION_CONFLICT, refusedAs } from "./refused";
import { onceTheTabSettles } from "./settle";
import { languageRead, sayInto, t, type Saying } from "./words";

// A control with its visible label; the label also names it for assistive technology
// and for the page's tests.
export function labelled(label: string, control: HTMLElement, hint = ""): HTMLElement {
  control.setAttribute("aria-label", label);
  return h("label", { class: "settings-field" }, h("span", { class: "settings-label" }, label), control, hint ? h("small", { class: "settings-hint" }, hint) : null);
}

export function textInput(value: string, type = "text"): HTMLInputElement {
  const input = h("input", { attrs: { type, autocomplete: "off", spellcheck: "false" } });
  input.value = value;
  return input;
}

// A field for a secret: it shows only whether one is set and never holds the stored
// value; what the user typed is cleared once it was sent.
export function secretInput(isSet: boolean): HTMLInputElement {
  const input = h("input", { attrs: { type: "password", autocomplete: "new-password", placeholder: isSet ? t("set (type to replace)") : t("not set") } });
  input.dataset.set = String(isSet);
  return input;
}

export function checkbox(checked: boolean): HTMLInputElement {
  const input = h("input", { attrs: { type: "checkbox" } });
  input.checked = checked;
  return input;
}

export function select(options: Array<[value: string, text: string]>, value: string): HTMLSelectElement {
  const el = h("select");
  for (const [v, text] of options) {
    const o = h("option", { attrs: { value: v } }, text);
    el.append(o);
  }
  // A stored value the list does not name is shown as it is, not silently replaced.
  if (value && !options.some(([v]) => v === value)) el.append(h("option", { attrs: { value } }, value));
  el.value = value;
  return el;
}

// The back end's words of a failed call as they came.
export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// A line of its own that says why a call failed, in the window's language of each
// moment where the back end gave the reason's forms (reasonOf), as it came otherwise.
export function failedLine(err: unknown, cls = "settings-status-failed"): HTMLElement {
  const line = h("p", { class: cls });
  sayInto(line, reasonOf(err));
  return line;
}

// A refusal as the page says it: the back end's own text, with what it means where
// the text alone does not tell a person.
export function refusalWords(err: unknown): string {
  const said = reasonOf(err)();
  if (refusedAs(err, NOT_RECOVERABLE))
    return `${t("This change was not made: the snapshot taken before it could not restore it, so it could not be undone later.")} (${said})`;
  return said;
}

// What a change's answer means to the user, beyond the new value itself.
export function outcomeWords(view: SettingsDomainView): string[] {
  const words: string[] = [];
  if (view.runtimeStatus === "restart-required") words.push(t("Restart the program for this change to take effect."));
  if (view.auditStatus === "unavailable") words.push(t("The change was saved, but the settings history could not record it."));
  return words;
}

type DomainChange = Omit<SettingsMutationRequest, "scope" | "page" | "expectedRevision" | "operation"> & {
  operation?: SettingsMutationRequest["operation"];
};

// One domain page's data: its view as last read, and the sending of changes with that
// view's revision. A page draws itself from `view` in draw(), which runs after every
// read and every answered change.
export class DomainForm {
  view: SettingsDomainView | null = null;
  readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  private pending = 0;

  constructor(
    readonly ctx: SettingsContext,
    readonly domain: SettingsDomainID,
    // read numbers the read or change the view answers (languageRead), none for the
    // answer to the person's choice of a language and what is read at once after it.
    private readonly draw: (view: SettingsDomainView, read?: number) => void,
  ) {}

  // Runs a read or change of the page; the status line carries data-pending while any
  // runs, so whoever waits for the page (a person's assistive technology, a test)
  // can tell a settled page from one still waiting for its answer.
  async during<T>(work: () => Promise<T>): Promise<T> {
    this.pending++;
    this.status.dataset.pending = "true";
    this.status.setAttribute("aria-busy", "true");
    try {
      return await work();
    } finally {
      if (--this.pending === 0) {
        delete this.status.dataset.pending;
        this.status.removeAttribute("aria-busy");
      }
    }
  }

  load(): Promise<SettingsDomainView | null> {
    return this.during(() => this.read());
  }

  private async read(newest = false): Promise<SettingsDomainView | null> {
    const read = newest ? undefined : languageRead();
    try {
      this.view = await onceTheTabSettles(() => call("SettingsDomain", this.ctx.scope, this.domain));
    } catch (err) {
      reportFailure("Reading the settings", err);
      return null;
    }
    this.draw(this.view, read);
    return this.view;
  }

  // Sends one change. The answer is the domain's new view; a conflict reloads the
  // view and says why; any other refusal is said as the back end gave it, and the form
  // keeps what the user typed (the page redraws only on success). Resolves to the new
  // view, or null when the change did not land.
  // `chosen` marks the person's choice of a language (chooseLanguage): its answer,
  // or the view read again after a conflict, is the newest.
  send(change: DomainChange, chosen = false): Promise<SettingsDomainView | null> {
    return this.during(() => this.mutate(change, chosen));
  }

  private async mutate(change: DomainChange, chosen: boolean): Promise<SettingsDomainView | null> {
    if (!this.view) return null;
    const read = chosen ? undefined : languageRead();
    const request: SettingsMutationRequest = {
      ...change,
      operation: change.operation ?? "set",
      scope: this.ctx.scope,
      page: this.domain,
      expectedRevision: this.view.revision,
    };
    try {
      const view = await call("MutateSettings", request);
      this.view = view;
      this.draw(view, read);
      this.say(() => [t("Saved."), ...outcomeWords(view)].join(" "));
      return view;
    } catch (err) {
      if (refusedAs(err, REVISION_CONFLICT)) {
        await this.read(chosen);
        this.say(() => t("The settings were changed elsewhere; the page now shows them as they are. Make your change again."), true);
        showNotice(() => t("The settings were changed elsewhere; the page was reloaded."), "warn");
      } else {
        this.say(() => refusalWords(err), true);
        reportFailure("Saving the setting", err);
      }
      return null;
    }
  }

  say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }
}
