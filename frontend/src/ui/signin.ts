// The door to the workbench where the program works for a signed-in account of a
// control-plane service: a sign-in by password or by text-message code, a sign-up and
// a password reset. The workbench stays hidden until a sign-in succeeds, and comes
// back here when the service ends the session. Passwords and codes live only in their
// fields, which are emptied once a sign-in went through; the page keeps none of them.
import type { DesktopAccountSessionView } from "../api/types";
import { call } from "../api/client";
import { dropEarlyTabReads, takeAccountRequired } from "../main_startup";
import { h, button } from "./dom";
import { reasonOf, reportFailure, showNotice } from "./notices";
import { sayInto, t, tf, type Saying } from "./settings/words";

type Mode = "password" | "code" | "signup" | "reset";

const TITLES: Record<Mode, string> = {
  password: "Sign in to Kestrune",
  code: "Sign in with a text-message code",
  signup: "Create a Kestrune account",
  reset: "Set a new password",
};

const SUBMITS: Record<Mode, string> = {
  password: "Sign in",
  code: "Sign in",
  signup: "Create the account",
  reset: "Set the password",
};

function field(type: string, label: string, autocomplete = "off"): HTMLInputElement {
  return h("input", { attrs: { type, placeholder: t(label), "aria-label": t(label), autocomplete } });
}

export class SignInView {
  readonly el = h("section", { id: "signin" });
  private title = h("h1", {});
  private message = h("p", { class: "signin-message", attrs: { role: "alert" } });
  private form = h("form", { class: "signin-form" });
  private phone = field("tel", "Phone number", "tel");
  private secret = field("password", "Password");
  private code = field("text", "Code", "one-time-code");
  private attemptToken = "";
  private mode: Mode = "password";

  constructor(private signedIn: (view: DesktopAccountSessionView) => void) {
    this.form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.submit();
    });
    this.el.append(this.title, this.message, this.form);
    this.show("password");
  }

  // A line above the form: why the user is here, or what the last step did. Its words
  // are said again in a language chosen while they show (a refusal in each of the
  // forms the back end gave it), in a line of their own beside the retry.
  say(text: Saying, level: "info" | "warn" = "warn", retry?: () => void): void {
    const words = h("span", { class: "signin-words" });
    sayInto(words, text);
    this.message.replaceChildren(words);
    this.message.className = `signin-message signin-${level}`;
    if (retry) this.message.append(" ", button(t("Try again"), retry, { class: "signin-retry" }));
  }

  focus(): void {
    (this.phone.value ? this.secret : this.phone).focus();
  }

  private show(mode: Mode): void {
    this.mode = mode;
    this.title.textContent = t(TITLES[mode]);
    this.secret.value = "";
    this.code.value = "";
    this.secret.placeholder = mode === "password" ? t("Password") : t("New password");
    this.secret.setAttribute("aria-label", this.secret.placeholder);
    const send = button(t("Send code"), () => this.sendCode(), { class: "signin-send" });
    const submit = h("button", { class: "signin-submit", attrs: { type: "submit" } }, t(SUBMITS[mode]));
    const other = (label: string, to: Mode) => button(t(label), () => this.show(to), { class: "signin-link" });
    const rows: (Node | string)[] = [this.phone];
    if (mode !== "password") rows.push(h("div", { class: "signin-code" }, this.code, send));
    if (mode !== "code") rows.push(this.secret);
    rows.push(submit);
    const links =
      mode === "password"
        ? [other("Sign in with a code", "code"), other("Create an account", "signup"), other("Forgot the password?", "reset")]
        : [other("Sign in with the password", "password")];
    this.form.replaceChildren(...rows, h("div", { class: "signin-links" }, ...links));
  }

  private busy(on: boolean): void {
    for (const b of this.form.querySelectorAll("button")) b.disabled = on;
  }

  // Runs one account call with the form's buttons held, showing its failure here.
  private run<T>(what: Promise<T>, then: (value: T) => void): void {
    this.busy(true);
    what.then(
      (value) => {
        this.busy(false);
        then(value);
      },
      (err) => {
        this.busy(false);
        this.say(reasonOf(err));
      },
    );
  }

  private sendCode(): void {
    const phone = this.phone.value.trim();
    if (!phone) return this.say(() => t("Enter the phone number first."), "info");
    if (this.mode === "code") {
      // A sign-in code needs the service's attempt; a number without an account is
      // offered the sign-up instead.
      this.run(call("AccountBeginAuth", phone), (attempt) => {
        this.attemptToken = attempt.attemptToken;
        if (attempt.next === "signup") {
          this.show("signup");
          this.say(() => t("No account uses this number yet: create one with a code."), "info");
          return;
        }
        this.run(call("AccountSendSMS", phone, "login", attempt.attemptToken), () => this.say(() => t("The code is on its way."), "info"));
      });
      return;
    }
    const purpose = this.mode === "signup" ? "signup" : "reset_password";
    this.run(call("AccountSendSMS", phone, purpose, this.attemptToken), () => this.say(() => t("The code is on its way."), "info"));
  }

  private submit(): void {
    const phone = this.phone.value.trim();
    const secret = this.secret.value;
    const code = this.code.value.trim();
    if (!phone || (this.mode !== "code" && !secret) || (this.mode !== "password" && !code)) {
      return this.say(() => t("Fill in every field first."), "info");
    }
    const signed = (view: DesktopAccountSessionView) => {
      if (!view.authenticated) return this.say(() => t("The service did not sign the account in."));
      this.show("password");
      this.message.replaceChildren();
      this.signedIn(view);
    };
    switch (this.mode) {
      case "password":
        return this.run(call("AccountLogin", phone, secret), signed);
      case "code":
        return this.run(call("AccountLoginSMS", phone, code, this.attemptToken), signed);
      case "signup":
        return this.run(call("AccountSignup", phone, code, secret), signed);
      case "reset":
        return this.run(call("AccountResetPassword", phone, code, secret), () => {
          this.show("password");
          this.say(() => t("The password is set: sign in with it."), "info");
        });
    }
  }
}

// Whether the workbench waits for a sign-in, and the account once one is there: a
// chip for the status row with the signed-in number and "Sign out".
export class AccountGate {
  readonly chip = h("span", { class: "account" });
  private view: SignInView | null = null;

  constructor(
    private workbench: HTMLElement,
    private opened: () => void,
    // The sign-in view is on the page, in the workbench's place.
    private waiting: () => void = () => {},
  ) {
    this.chip.hidden = true;
  }

  // Opens the workbench at once where no control-plane service is configured or the
  // keychain still holds a sign-in; shows the sign-in view otherwise.
  start(): void {
    // Asked for as the page's entry ran.
    takeAccountRequired().then(
      (required) => {
        if (!required) return this.opened();
        dropEarlyTabReads();
        this.bootstrap();
      },
      () => this.opened(),
    );
  }

  // The service ended the session: the workbench waits for the next sign-in. The
  // event means that alone, so the page says it from its own entry, in the language of
  // each moment it shows, rather than in the back end's words of the moment it came.
  ended(): void {
    this.chip.hidden = true;
    this.signIn().say(() => t("You are signed out; sign in again."));
  }

  private bootstrap(): void {
    call("AccountBootstrap").then(
      (view) => (view.authenticated ? this.enter(view) : this.signIn()),
      // The service could not be reached: the sign-in kept in the keychain stays for
      // the next try.
      (err) => this.signIn().say(reasonOf(err), "warn", () => this.bootstrap()),
    );
  }

  private signIn(): SignInView {
    this.workbench.hidden = true;
    if (!this.view) {
      this.view = new SignInView((v) => this.enter(v));
      this.workbench.after(this.view.el);
    }
    this.view.focus();
    this.waiting();
    return this.view;
  }

  private enter(view: DesktopAccountSessionView): void {
    this.view?.el.remove();
    this.view = null;
    this.chip.replaceChildren(
      h("span", { class: "account-phone" }, view.user.phoneMasked),
      button(t("Change password"), () => changePassword(), { class: "account-password-open" }),
      button(t("Sign out"), () => this.signOut(), { class: "account-signout" }),
    );
    this.chip.hidden = false;
    if (view.persistence === "memory") this.offerKeychain();
    this.workbench.hidden = false;
    this.opened();
  }

  // The keychain did not take the sign-in: it lasts until the program ends unless a
  // later try stores it.
  private offerKeychain(): void {
    const notice = showNotice(() => t("The keychain did not take the sign-in, so the next start asks for it again."), "warn");
    notice.append(
      button(t("Keep it in the keychain"), () =>
        call("AccountRetryPersistence").then(
          (v) => {
            if (v.persistence !== "keychain") return;
            notice.remove();
            showNotice(() => t("The sign-in is kept in the keychain."));
          },
          (err) => reportFailure("Keeping the sign-in", err),
        ),
      ),
    );
  }

  // A fresh page after signing out: nothing of the account stays on it.
  private signOut(): void {
    call("AccountLogout").then(
      () => location.reload(),
      (err) => reportFailure("Signing out", err),
    );
  }
}

// The signed-in account's password, changed in a small window of the page: the current
// one and the new one twice. The fields live only as long as the window; a refusal of
// the service is said in the window, which stays open for another try.
function changePassword(): void {
  const current = field("password", "Current password", "current-password");
  const fresh = field("password", "New password", "new-password");
  const again = field("password", "Repeat the new password", "new-password");
  // Said again in a language chosen while the window is open, a refusal in each of the
  // forms the back end gave it.
  const message = h("p", { class: "account-password-message", attrs: { role: "alert" } });
  const tell = (words: Saying) => sayInto(message, words);
  const save = h("button", { class: "account-password-save", attrs: { type: "submit" } }, t("Change the password"));
  const cancel = h("button", { class: "account-password-cancel", attrs: { type: "button" } }, t("Cancel"));
  const form = h("form", { class: "account-password-form", attrs: { method: "dialog" } },
    h("h2", {}, t("Change the password")), current, fresh, again, message, h("div", { class: "account-password-buttons" }, save, cancel));
  const dialog = h("dialog", { class: "account-password", attrs: { "aria-label": t("Change the password") } }, form);
  const close = () => {
    for (const f of [current, fresh, again]) f.value = "";
    dialog.close();
    dialog.remove();
  };
  cancel.addEventListener("click", close);
  dialog.addEventListener("cancel", close);
  form.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!current.value || !fresh.value || !again.value) {
      tell(() => t("Fill in every field first."));
      return;
    }
    if (fresh.value !== again.value) {
      tell(() => t("The two new passwords differ. Nothing was changed."));
      again.value = "";
      again.focus();
      return;
    }
    if (fresh.value === current.value) {
      tell(() => t("The new password is the current one. Nothing was changed."));
      return;
    }
    save.disabled = cancel.disabled = true;
    tell("");
    call("AccountChangePassword", current.value, fresh.value).then(
      () => {
        close();
        showNotice(() => t("The password is changed. Use the new one the next time you sign in."));
      },
      (err) => {
        save.disabled = cancel.disabled = false;
        const reason = reasonOf(err);
        tell(() => tf("The password was not changed: {reason}", { reason: reason() }));
        current.value = "";
        current.focus();
      },
    );
  });
  document.body.append(dialog);
  dialog.showModal();
  current.focus();
}
