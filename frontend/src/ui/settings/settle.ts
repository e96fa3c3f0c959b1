// The settings are those of the active tab. While it is being replaced (a new tab at
// start-up, a rebuild for student mode) the back end answers that the scope is
// unavailable; that passes once the new tab stands, so a read is tried again a few
// times before the page says it cannot read the settings.
import { refusedAs, SCOPE_UNAVAILABLE } from "./refused";

const RETRY_AFTER_MS = [100, 300, 900, 2000];

export async function onceTheTabSettles<T>(read: () => Promise<T>): Promise<T> {
  for (let i = 0; ; i++) {
    try {
      return await read();
    } catch (err) {
      const transient = refusedAs(err, SCOPE_UNAVAILABLE);
      if (!transient || i >= RETRY_AFTER_MS.length) throw err;
      await new Promise((r) => setTimeout(r, RETRY_AFTER_MS[i]));
    }
  }
}
