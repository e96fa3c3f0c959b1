// The folders the user works in: "Open folder…" asks the window's folder dialog for
// one, which the back end opens as a project with a new topic in its tab; the fold
// lists the known folders with the current one marked, and "Remove" takes one out of
// the sidebar (its tabs close, its files stay). The list is read when the fold opens
// and on every change of the tree while it stays open.
import type { WorkspaceMeta } from "../api/types";
import { call, NotAvailable } from "../api/client";
import { h, button } from "./dom";
import { reportFailure } from "./notices";
import { confirmed } from "./confirm";
import { t, tf } from "./settings/words";

export interface WorkspaceHost {
  tabsChanged(): void;
}

export class Workspaces {
  readonly el = h("details", { class: "workspaces" });
  private list = h("ul", { class: "workspace-list" });
  private asked = 0;

  constructor(private host: WorkspaceHost) {
    this.el.append(h("summary", {}, t("Workspaces")), this.list);
    this.el.addEventListener("toggle", () => this.refresh());
  }

  // The chosen folder is open in its tab once the back end answers; a cancelled
  // dialog answers an empty path and changes nothing.
  pick(): void {
    call("PickWorkspace").then(
      (root) => root && this.host.tabsChanged(),
      (err) => reportFailure("Opening the folder", err),
    );
  }

  refresh(): void {
    if (!(this.el as HTMLDetailsElement).open) return;
    const n = ++this.asked;
    call("ListWorkspaces").then(
      (rows) => n === this.asked && this.render(rows),
      (err) => err instanceof NotAvailable || reportFailure("The workspace list", err),
    );
  }

  private render(rows: WorkspaceMeta[]): void {
    if (!rows.length) {
      this.list.replaceChildren(h("li", { class: "workspace-none" }, t("No folders yet.")));
      return;
    }
    this.list.replaceChildren(
      ...rows.map((w) =>
        h(
          "li",
          { class: w.current ? "workspace-row current" : "workspace-row", title: w.path, attrs: { "data-path": w.path } },
          h("span", { class: "workspace-name" }, w.name),
          w.current ? h("span", { class: "workspace-current" }, t(" current")) : "",
          w.gone ? h("span", { class: "workspace-gone" }, ` ${t("folder gone")}`) : "",
          " ",
          w.current ? "" : button(t("Open"), () => this.open(w), { class: "workspace-open", title: t("Open this folder with a new topic") }),
          button(t("Remove"), () => this.remove(w), { class: "workspace-remove" }),
        ),
      ),
    );
  }

  // A known folder opens as the chosen one did: a new topic of its own and its tab.
  private open(w: WorkspaceMeta): void {
    call("SwitchWorkspace", w.path).then(
      () => this.host.tabsChanged(),
      (err) => reportFailure("Opening the folder", err),
    );
  }

  private async remove(w: WorkspaceMeta): Promise<void> {
    const ok = await confirmed(
      t("Remove workspace"),
      tf("Remove the folder \"{name}\" from the sidebar?", { name: w.name }),
      tf("Its tabs close. Its files, sessions and topics stay on disk in {path}; opening the folder again brings it back.", { path: w.path }),
      t("Remove"),
    );
    if (!ok) return;
    // A refusal (a turn still runs there) says so as the back end put it.
    call("RemoveWorkspace", w.path).then(
      () => this.host.tabsChanged(),
      (err) => {
        reportFailure("Removing the workspace", err);
        this.refresh();
        this.host.tabsChanged();
      },
    );
  }
}
