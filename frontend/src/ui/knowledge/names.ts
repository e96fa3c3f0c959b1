// The names by which the workbench, the composer and the knowledge panels find one
// another: the events they send and the classes of the panels' roots. They are here,
// apart from the panels' own code, so that the workbench's first script holds only
// these and the panels' code comes when one first opens (session_panels.ts).

// The class each panel's root carries, by which a change of the store finds it open.
export const KNOWLEDGE_PANEL = "knowledge-panel";
export const KNOWLEDGE_SOURCES = "knowledge-sources";
export const PROTECTED_PANEL = "protected-panel";

// A message typed in the composer that begins with "@知识" addresses the knowledge
// base explicitly: it is not sent to the model, it becomes the panel's request,
// planned at once. Everyday phrases that mention knowledge are never taken this way.
export const KNOWLEDGE_MARKER = "@知识";
export const KNOWLEDGE_REQUEST = "kestrune:knowledge-request";
// The composer's "Use my knowledge": the typed words become the panel's direct road.
export const KNOWLEDGE_CONTEXT = "kestrune:knowledge-context";

export function isKnowledgeRequest(text: string): boolean {
  return text.trimStart().startsWith(KNOWLEDGE_MARKER);
}

// The event by which the workbench shows the sent display in the tab's transcript:
// the page adds its own message as it does for the composer's, and takes it away
// again when the back end refused to send it.
export const KNOWLEDGE_SENT = "kestrune:knowledge-sent";
export interface KnowledgeSentDetail {
  tab: string;
  text: string;
  shown?: HTMLElement;
}

// The event by which the library and its search ask for the shown tab's organisation:
// the workbench opens the tab's knowledge panel, whose organisation then starts with
// its preview.
export const ORGANISE_KNOWLEDGE = "kestrune:organise-knowledge";
