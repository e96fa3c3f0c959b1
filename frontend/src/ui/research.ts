// The research task behind the tab's goal: what it is after, where it stands, the
// criteria still open with their evidence, and what was found; the person can add
// evidence of their own to a criterion and open the task's files. Every text here is
// the model's or the person's, so it goes in as text only.
import type { AutoResearchCriterionView, AutoResearchFindingView, AutoResearchStatusView } from "../api/types";
import { call } from "../api/client";
import { button, h } from "./dom";
import { reportFailure } from "./notices";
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
      reportFailure("The research panel", err);
    }
  })();
}

function taskLine(s: AutoResearchStatusView): HTMLElement {
  return h("div", { class: "research-task", attrs: { "data-id": s.taskId } }, `${s.goal} — ${t(s.status)}, ${s.findingCount === 1 ? t("1 finding") : tf("{n} findings", { n: s.findingCount })}`);
}

function statusBox(tab: string, s: AutoResearchStatusView): HTMLElement {
  const lines: (Node | string)[] = [
    h("div", { class: "card-title" }, s.goal),
    h("div", { class: "research-state" }, tf("{status}, iteration {iteration}, {findings}", { status: t(s.status), iteration: s.iteration, findings: s.findingCount === 1 ? t("1 finding") : tf("{n} findings", { n: s.findingCount }) })),
  ];
  if (s.currentDirection) lines.push(h("div", {}, tf("Working on: {direction}", { direction: s.currentDirection })));
  if (s.pivotRequired) lines.push(h("div", { class: "notice-warn" }, (s.staleCount === 1 ? t("No progress for 1 turn: the next turn must change direction.") : tf("No progress for {n} turns: the next turn must change direction.", { n: s.staleCount }))));
  if (s.blocker) lines.push(h("div", { class: "notice-warn" }, tf("Blocked: {blocker}", { blocker: s.blocker })));
  if (s.nextRequiredAction) lines.push(h("div", {}, tf("Next: {action}", { action: s.nextRequiredAction })));
  lines.push(button(t("Open the task's files"), () => call("AutoResearchOpenTask", tab).catch((e) => reportFailure("Opening the research task", e))));
  return h("div", { class: "research-status", attrs: { "data-id": s.taskId } }, ...lines);
}

// A criterion still open, with a form for evidence the person brings.
function criterionBox(tab: string, c: AutoResearchCriterionView, again: () => void): HTMLElement {
  const summary = h("input", { class: "research-evidence", attrs: { type: "text", placeholder: t("What shows it"), "aria-label": tf("Evidence for {criterion}", { criterion: c.description }) } });
  const accepted = h("input", { attrs: { type: "checkbox" } });
  accepted.checked = true;
  const add = button(t("Add evidence"), () => {
    const text = summary.value.trim();
    if (!text) return;
    add.disabled = true;
    call("AutoResearchRecordEvidence", tab, c.id, { id: "", kind: "manual", summary: text, source: "user", accepted: accepted.checked }).then(again, (e) => {
      add.disabled = false;
      reportFailure("Adding the evidence", e);
    });
  });
  return h(
    "div",
    { class: "research-criterion", attrs: { "data-id": c.id } },
    h("div", {}, `${c.description}${c.required ? t(" (required)") : ""} — ${t(c.status)}, ${c.evidenceCount === 1 ? t("1 piece of evidence") : tf("{n} pieces of evidence", { n: c.evidenceCount })}`),
    summary,
    h("label", {}, accepted, t(" Accepted")),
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
        `${f.summary} (${f.accepted ? tf("{kind}, from {source}, accepted", { kind: f.kind, source: f.source }) : tf("{kind}, from {source}", { kind: f.kind, source: f.source })})`,
        f.command ? h("code", {}, f.command) : "",
      ),
    ),
  );
}
