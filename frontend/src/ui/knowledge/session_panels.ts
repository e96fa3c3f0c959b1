// What the session controls open of the knowledge base (the tab's knowledge panel,
// "Add to knowledge", the protected section and the form that saves one message),
// and the state the panels keep per tab: a chunk of its own, fetched the first time
// one of them opens (see SessionControls), not with the workbench's first frame.
export { handOverPanel, knowledgePanel, messageForm, noteShown } from "./panel";
export { sourcesPanel } from "./sources";
export { adoptOrganisation, organiseWhenShown } from "./organise";
export { protectedKnowledgeChanged, protectedPanel } from "./protected_items";
export { adoptRequest, planRequest, useKnowledgeFor } from "./requests";
