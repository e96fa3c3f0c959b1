// Who gets in to the bots beside the allowlist: the chat users who asked to pair and
// wait for the owner, each approved (the user joins the allowlist) or refused here as
// the "kestrune bot pairing" command line does, and who may run admin commands on
// each platform the bots use. Every name and id from a chat is shown as text.
import type { BotPairingRequestView, BotPairingView } from "../../api/types";
import { call } from "../../api/client";
import { button, h } from "../dom";
import { failedLine } from "./fields";
import { reasonOf } from "../notices";
import { t, tf, timeLocale, type Saying } from "./words";

export function platformName(platform: string): string {
  if (platform === "qq") return "QQ";
  if (platform === "feishu") return t("Feishu/Lark");
  if (platform === "weixin") return t("WeChat");
  return platform;
}

// A connection's platform, with the domain it talks to when that is not the platform's
// own: "Feishu/Lark (Lark)". The domains the program knows by their names; another is
// the setting's value as the person wrote it.
export function connectionPlatformName(platform: string, domain: string | undefined): string {
  if (!domain || domain === platform) return platformName(platform);
  const domains: Record<string, string> = { feishu: t("Feishu"), lark: t("Lark") };
  return `${platformName(platform)} (${domains[domain.trim().toLowerCase()] ?? domain})`;
}

function who(r: BotPairingRequestView): string {
  // A platform that knows no name sends the id as the name.
  return r.userName && r.userName !== r.userId ? `${r.userName} (${r.userId})` : r.userId;
}

function when(iso: string): string {
  return new Date(iso).toLocaleString(timeLocale());
}

export interface PairingCallbacks {
  // An approval changed the allowlist: the page reads its settings again.
  approved(): Promise<void>;
  // Says what happened in the page's status line.
  say(text: Saying, failed?: boolean): void;
}

// The section, filled by load(); its element carries data-loaded once it shows a view.
export function pairingSection(callbacks: PairingCallbacks): { el: HTMLElement; load(): Promise<void> } {
  const el = h("div", { class: "bot-pairing" });
  const draw = (view: BotPairingView) => {
    const rows = view.requests.map((r) => {
      const decide = (approve: boolean) => async () => {
        let next: BotPairingView;
        try {
          next = await call(approve ? "ApproveBotPairing" : "RefuseBotPairing", r.code);
        } catch (err) {
          callbacks.say(reasonOf(err), true);
          return;
        }
        draw(next);
        if (approve) {
          await callbacks.approved();
          callbacks.say(() => tf("Approved: {user} on {platform} may now talk to the bots.", { user: who(r), platform: platformName(r.platform) }));
        } else {
          callbacks.say(() => tf("Refused: the request of {user} on {platform} is removed.", { user: who(r), platform: platformName(r.platform) }));
        }
      };
      const expires = r.expiresAt ? tf("expires {time}", { time: when(r.expiresAt) }) : t("never expires");
      return h(
        "li",
        { class: "bot-pairing-request", attrs: { "data-code": r.code } },
        h("span", { class: "bot-pairing-who" }, tf("{user} on {platform}", { user: who(r), platform: platformName(r.platform) })),
        h("span", { class: "bot-pairing-code" }, tf("Code {code}", { code: r.code })),
        h("span", { class: "bot-pairing-when" }, `${tf("asked {time}", { time: when(r.createdAt) })}, ${expires}`),
        button(t("Approve"), () => void decide(true)(), { class: "bot-pairing-approve" }),
        button(t("Refuse"), () => void decide(false)(), { class: "bot-pairing-refuse" }),
      );
    });
    const waiting = rows.length
      ? h("ul", { class: "bot-pairing-list" }, ...rows)
      : h("p", { class: "bot-pairing-none" }, view.pairingEnabled ? t("Nobody is waiting to be let in.") : t("Pairing is off: a stranger who writes to the bots is refused."));
    const admins = view.admins.map((a) =>
      h(
        "p",
        { class: "bot-admins-of", attrs: { "data-platform": a.platform } },
        a.ids.length
          ? tf("Admin commands on {platform}: {ids}", { platform: platformName(a.platform), ids: a.ids.join(", ") })
          : tf("Admin commands on {platform}: nobody, so they are refused. To allow someone, add their id to {key} in the [bot.allowlist] section of config.toml.", { platform: platformName(a.platform), key: `${a.platform}_admins` }),
      ),
    );
    el.replaceChildren(
      h("h3", {}, t("Waiting to be let in")),
      h("p", { class: "bot-pairing-about" }, t("A person not on the allowlist who writes to a bot directly gets a code; approve it here to add them to the allowlist.")),
      waiting,
      h("h4", {}, t("Admin commands")),
      ...(admins.length ? admins : [h("p", { class: "bot-admins-none" }, t("No bot platform is in use."))]),
    );
    el.dataset.loaded = "true";
  };
  const load = async () => {
    try {
      draw(await call("BotPairing"));
    } catch (err) {
      el.replaceChildren(failedLine(err));
      el.dataset.loaded = "true";
    }
  };
  return { el, load };
}
