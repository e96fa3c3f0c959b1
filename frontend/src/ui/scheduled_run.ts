// Asks the workbench to show a run's tab (detail: { tabId, pendingKind, pendingId }),
// where its approval or question is answered. Apart from the scheduled prompts' page,
// which is loaded with the settings window, since the workbench listens from the start.
export const OPEN_SCHEDULED_RUN = "kestrune:open-scheduled-run";
