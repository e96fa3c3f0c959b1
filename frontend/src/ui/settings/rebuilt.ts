// A settings change that rebuilds a tab: the back end answers once the file is saved
// and the tab's new session is built, but the tab says it is ready on its own event,
// which may come just after the answer. A page that redrew at the answer could show
// a tab as it was; it waits for that event first.
import { on } from "../../api/client";

// Long enough for any build; a tab whose event never comes (its build failed quietly,
// it was closed meanwhile) must not keep the page waiting for good.
const READY_WAIT_MS = 60_000;

// Runs change and resolves with its answer once a tab announced it is ready after
// it; a refusal rejects at once, as it came.
export async function whenRebuilt<T>(change: () => Promise<T>): Promise<T> {
  let seen = false;
  let wake: () => void = () => {};
  const off = on("agent:ready", () => {
    seen = true;
    wake();
  });
  try {
    const answer = await change();
    if (!seen)
      await new Promise<void>((resolve) => {
        wake = resolve;
        setTimeout(resolve, READY_WAIT_MS);
      });
    return answer;
  } finally {
    off();
  }
}
