// A reasoning effort level in words of the interface's language. The back end and the
// settings name the levels by code; a level the page does not know is shown as it came,
// as a provider named it.
import { t } from "./settings/words";

export function effortWord(level: string): string {
  switch (level) {
    case "auto":
      return t("auto");
    case "disabled":
      return t("disabled");
    case "low":
      return t("low");
    case "medium":
      return t("medium");
    case "high":
      return t("high");
    case "xhigh":
      return t("xhigh");
    case "max":
      return t("max");
    default:
      return level;
  }
}
