// The floating status window's page: whether it shows, whether task events wake it,
// whether it snaps to the screen's edge, and its look. Each change is saved at once
// against the revision the page read, so a change made meanwhile (from the window's
// own menu, say) is refused, and the page then shows the settings as they are.
import type { DynamicIslandSettings, DynamicIslandWindowState } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { reasonOf, reportFailure } from "../notices";
import { checkbox, labelled, select } from "./fields";
import type { SettingsPage } from "./frame";
import { ISLAND_SETTINGS_CHANGED, refusedAs } from "./refused";
import { sayInto, t, tf, timeLocale, type Saying } from "./words";

const SKINS: Array<[DynamicIslandSettings["skin"], string]> = [
  ["icy", "Icy"],
  ["vorl", "Vorl"],
];

class IslandPage {
  readonly el = h("div", { class: "island-settings" });
  private readonly fields = h("div", { class: "settings-fields" });
  private readonly status = h("p", { class: "settings-status", attrs: { role: "status", "aria-live": "polite" } });
  // Shown only while the window is given up on: when, and the way to try it again.
  private readonly gaveUp = h("div", { class: "island-gave-up", attrs: { role: "alert" } });
  private view: DynamicIslandSettings | null = null;
  private pending = 0;

  constructor() {
    this.gaveUp.hidden = true;
    this.el.append(this.gaveUp, this.fields, this.status);
    void this.during(async () => void (await this.read()));
  }

  // While a read or save runs the status line carries data-pending, so whoever waits
  // for the page can tell a settled page from one still waiting for its answer.
  private async during(work: () => Promise<void>): Promise<void> {
    this.pending++;
    this.status.dataset.pending = "true";
    try {
      await work();
    } finally {
      if (--this.pending === 0) delete this.status.dataset.pending;
    }
  }

  private async read(): Promise<boolean> {
    try {
      this.view = await call("DynamicIslandSettings");
    } catch (err) {
      this.say(reasonOf(err), true);
      reportFailure("Reading the floating status window's settings", err);
      return false;
    }
    this.draw(this.view);
    await this.readWindowState();
    return true;
  }

  private async readWindowState(): Promise<void> {
    let state: DynamicIslandWindowState;
    try {
      state = await call("DynamicIslandWindowState");
    } catch {
      state = { gaveUp: false };
    }
    const cannotStart = typeof state.cannotStart === "string" && state.cannotStart ? state.cannotStart : "";
    this.gaveUp.hidden = !state.gaveUp && !cannotStart;
    this.gaveUp.dataset.state = cannotStart ? "cannot-start" : state.gaveUp ? "gave-up" : "";
    if (this.gaveUp.hidden) {
      this.gaveUp.replaceChildren();
      return;
    }
    const again = button(t("Start it again"), () => void this.during(() => this.restart()), { class: "island-restart" });
    if (cannotStart) {
      this.gaveUp.replaceChildren(
        h("p", {}, t("The floating status window could not start.")),
        h("p", { class: "island-cannot-start" }, cannotStart),
        again,
      );
      return;
    }
    const time = new Date(state.gaveUpAt ?? Date.now()).toLocaleTimeString(timeLocale());
    this.gaveUp.replaceChildren(
      h("p", {}, tf("The floating status window closed each time it opened, so Kestrune stopped starting it at {time}.", { time })),
      again,
    );
  }

  private async restart(): Promise<void> {
    try {
      await call("RestartDynamicIslandWindow");
    } catch (err) {
      this.say(reasonOf(err), true);
      return;
    }
    await this.readWindowState();
    // A program that still cannot start says why above, instead of a start that is not.
    if (this.gaveUp.dataset.state !== "cannot-start") this.say(() => t("Starting the floating status window again."));
  }

  private draw(v: DynamicIslandSettings): void {
    this.el.dataset.revision = String(v.revision);
    const enabled = checkbox(v.enabled);
    const wake = checkbox(v.autoWake);
    const snap = checkbox(v.autoSnap);
    const skin = select(SKINS.map(([id, w]): [string, string] => [id, t(w)]), v.skin);
    enabled.dataset.field = "island-enabled";
    wake.dataset.field = "island-auto-wake";
    snap.dataset.field = "island-auto-snap";
    skin.dataset.field = "island-skin";
    enabled.addEventListener("change", () => void this.save({ enabled: enabled.checked }));
    wake.addEventListener("change", () => void this.save({ autoWake: wake.checked }));
    snap.addEventListener("change", () => void this.save({ autoSnap: snap.checked }));
    skin.addEventListener("change", () => void this.save({ skin: skin.value as DynamicIslandSettings["skin"] }));
    this.fields.replaceChildren(
      labelled(t("Show the floating status window"), enabled, t("A small window that follows the running tasks and offers quick actions.")),
      labelled(t("Wake it when a task starts or needs you"), wake),
      labelled(t("Snap it to the nearest screen edge when released"), snap),
      labelled(t("Look"), skin),
    );
  }

  private save(change: Partial<DynamicIslandSettings>): Promise<void> {
    return this.during(() => this.send(change));
  }

  private async send(change: Partial<DynamicIslandSettings>): Promise<void> {
    if (!this.view) return;
    const asked = { ...this.view, ...change };
    try {
      await call("SetDynamicIslandSettings", asked);
    } catch (err) {
      if (refusedAs(err, ISLAND_SETTINGS_CHANGED)) {
        await this.read();
        this.say(() => t("These settings were changed elsewhere; the page now shows them as they are. Make your change again."), true);
        return;
      }
      this.say(reasonOf(err), true);
      reportFailure("Saving the floating status window's settings", err);
      return;
    }
    if (!(await this.read()) || !this.view) return;
    // A build without the window keeps it off whatever is asked; the page says so
    // rather than show a switch that silently went back.
    if (asked.enabled && !this.view.enabled) this.say(() => t("Saved, but this build of Kestrune has no floating status window, so it stays off."), true);
    else this.say(() => t("Saved."));
  }

  private say(text: Saying, failed = false): void {
    sayInto(this.status, text);
    this.status.classList.toggle("settings-status-failed", failed);
  }
}

export const islandPage: SettingsPage = {
  id: "dynamic-island",
  title: "Floating status window",
  render: () => new IslandPage().el,
};
