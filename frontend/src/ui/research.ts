// The research task behind the tab's goal: what it is after, where it stands, the
// criteria still open with their evidence, and what was found; the person can add
// evidence of their own to a criterion and open the task's files. Every text here is
// the model's or the person's, so it goes in as text only.
import type { AutoResearchCriterionView, AutoResearchFindingView, AutoResearchStatusView } from "../api/types";
import { call } from "../api/client";
import { button, h } from "./dom";
import { reportFailure } from "./notices";
import { plural } from "./knowledge/library_records";
import { t, tf } from "./settings/words";

type Fill = (...nodes: (Node | string)[]) => void;

// The findings the panel shows, newest first.
const FINDINGS_SHOWN = 20;

export function researchPanel(tab: string, fill: Fill): void {
  const again = () => researchPanel(tab, fill);
  void (async () => {
    try {
      const status = await call("AutoResearchStatus", tab);
      if (!status.taskId) {
        const earlier = await call("AutoResearchList", tab);
        fill(
          h("p", { class: "research-none" }, t("No research task runs for this tab's goal. A goal set with “/goal --research” starts one.")),
          ...(earlier.length ? [h("div", { class: "card-title" }, t("Earlier tasks")), ...earlier.map(taskLine)] : []),
        );
        return;
      }
      const findings = await call("AutoResearchFindings", tab, FINDINGS_SHOWN);
      fill(statusBox(tab, status), ...status.openCriteria.map((c) => criterionBox(tab, c, again)), findingsBox(findings));
    } catch (err) {
      reportFailure(t("The research panel"), err);
    }
  })();
}

function taskLine(s: AutoResearchStatusView): HTMLElement {
  return h("div", { class: "research-task", attrs: { "data-id": s.taskId } }, `${s.goal} — ${s.status}, ${plural(s.findingCount, "finding", "findings")}`);
}

function statusBox(tab: string, s: AutoResearchStatusView): HTMLElement {
  const lines: (Node | string)[] = [
    h("div", { class: "card-title" }, s.goal),
    h("div", { class: "research-state" }, `${s.status}, iteration ${s.iteration}, ${plural(s.findingCount, "finding", "findings")}`),
  ];
  if (s.currentDirection) lines.push(h("div", {}, `Working on: ${s.currentDirection}`));
  if (s.pivotRequired) lines.push(h("div", { class: "notice-warn" }, `No progress for ${plural(s.staleCount, "turn", "turns")}: the next turn must change direction.`));
  if (s.blocker) lines.push(h("div", { class: "notice-warn" }, `Blocked: ${s.blocker}`));
  if (s.nextRequiredAction) lines.push(h("div", {}, `Next: ${s.nextRequiredAction}`));
  lines.push(button(t("Open the task's files"), () => call("AutoResearchOpenTask", tab).catch((e) => reportFailure(t("Opening the research task"), e))));
  return h("div", { class: "research-status", attrs: { "data-id": s.taskId } }, ...lines);
}

// A criterion still open, with a form for evidence the person brings.
function criterionBox(tab: string, c: AutoResearchCriterionView, again: () => void): HTMLElement {
  const summary = h("input", { class: "research-evidence", attrs: { type: "text", placeholder: t("What shows it"), "aria-label": `Evidence for ${c.description}` } });
  const accepted = h("input", { attrs: { type: "checkbox" } });
  accepted.checked = true;
  const add = button(t("Add evidence"), () => {
    const text = summary.value.trim();
    if (!text) return;
    add.disabled = true;
    call("AutoResearchRecordEvidence", tab, c.id, { id: "", kind: "manual", summary: text, source: "user", accepted: accepted.checked }).then(again, (e) => {
      add.disabled = false;
      reportFailure(t("Adding the evidence"), e);
    });
  });
  return h(
    "div",
    { class: "research-criterion", attrs: { "data-id": c.id } },
    h("div", {}, `${c.description}${c.required ? " (required)" : ""} — ${c.status}, ${plural(c.evidenceCount, "piece", "pieces")} of evidence`),
    summary,
    h("label", {}, accepted, " Accepted"),
    add,
  );
}

function findingsBox(findings: AutoResearchFindingView[]): HTMLElement {
  if (!findings.length) return h("div", { class: "research-findings" }, t("Nothing found yet."));
  return h(
    "div",
    { class: "research-findings" },
    h("div", { class: "card-title" }, t("Findings")),
    ...findings.map((f) =>
      h(
        "div",
        { class: "research-finding", attrs: { "data-id": f.id } },
        `${f.summary} (${f.kind}, from ${f.source}${f.accepted ? ", accepted" : ""})`,
        f.command ? h("code", {}, f.command) : "",
      ),
    ),
  );
}
