// The PAM authenticator: a conversation that asks each prompt through the desktop's
// password dialog, up to three attempts, and the mapping of PAM's results to codes.
// PAM copies the replies it is given and overwrites them when it frees them, so the
// only copies kept here are the dialog's answer, wiped as soon as PAM has its own.
#include <pwd.h>
#include <security/pam_appl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/ownerauth/ownerauth.h"

namespace kestrune::ownerauth {

void Wipe(std::string& s) {
  // Up to the capacity: a short text lives inside the string object, and what an
  // earlier, longer value left there counts too.
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
  s.clear();
}

namespace {

// What the conversation learnt while PAM ran it.
struct Conversation {
  const PasswordPrompt* prompt = nullptr;
  std::string reason;
  std::string note;        // shown with the next prompt, then cleared
  std::string told;        // the modules' messages alone, shown with the next prompt
  bool retry = false;      // the next prompt follows a wrong answer
  std::string said;        // the modules' messages since the last step began
  bool asked = false;      // a prompt was shown during this attempt
  bool cancelled = false;  // the person cancelled or closed the dialog
  bool no_window = false;  // the dialog could not be shown
};

void FreeReplies(pam_response* replies, int n) {
  for (int i = 0; i < n; ++i) {
    if (replies[i].resp == nullptr) continue;
    explicit_bzero(replies[i].resp, strlen(replies[i].resp));
    free(replies[i].resp);
  }
  free(replies);
}

void AddNote(std::string& note, const char* text) {
  if (text == nullptr || *text == '\0') return;
  if (!note.empty()) note += '\n';
  note += text;
}

int Converse(int n, const pam_message** msgs, pam_response** out, void* data) {
  auto* c = static_cast<Conversation*>(data);
  *out = nullptr;
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(calloc(size_t(n), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const pam_message* m = msgs[i];
    switch (m->msg_style) {
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        AddNote(c->note, m->msg);
        AddNote(c->told, m->msg);
        AddNote(c->said, m->msg);
        continue;
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON:
        break;
      default:
        FreeReplies(replies, n);
        return PAM_CONV_ERR;
    }
    PasswordRequest req{c->reason, m->msg != nullptr ? m->msg : "", c->note, m->msg_style == PAM_PROMPT_ECHO_ON,
                        c->told, c->retry};
    c->note.clear();
    c->told.clear();
    c->retry = false;
    c->asked = true;
    auto answer = (*c->prompt)(req);
    if (!answer) c->no_window = true;
    if (answer && !answer->has_value()) c->cancelled = true;
    if (!answer || !answer->has_value()) {
      FreeReplies(replies, n);
      return PAM_CONV_ERR;
    }
    replies[i].resp = strdup((*answer)->c_str());
    Wipe(**answer);
    if (replies[i].resp == nullptr) {
      FreeReplies(replies, n);
      return PAM_BUF_ERR;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

// text without the line ends and blanks a module's message may end with.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Whether PAM itself could not do its work, rather than refusing the person.
bool CannotRun(int rc) {
  switch (rc) {
    case PAM_SERVICE_ERR:
    case PAM_SYSTEM_ERR:
    case PAM_BUF_ERR:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_MODULE_UNKNOWN:
    case PAM_ABORT:
      return true;
    default:
      return false;
  }
}

// Whether this process may start one more process now. vfork, since the child only
// exits: nothing of this process is copied for it.
bool AtProcessLimit() {
  const pid_t child = vfork();
  if (child == 0) _exit(0);
  if (child < 0) return errno == EAGAIN;
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// What kept pam_unix from checking a password in this process, kUnknown where it could
// have: a process that is not root cannot read the passwords itself and runs the
// system's setgid helper, which a traced process or one with new privileges forbidden
// runs without its group, and which cannot start at all while the user is at its
// process limit. The limit is looked at as the refusal comes, so a limit met at the
// helper's start and gone since reads as the wrong password pam_unix said.
Hindrance HelperHindrance() {
  if (geteuid() == 0 || access("/etc/shadow", R_OK) == 0) return Hindrance::kUnknown;
  if (Hindrance fixed = ProcessHindrance(); fixed != Hindrance::kUnknown) return fixed;
  return AtProcessLimit() ? Hindrance::kProcessLimit : Hindrance::kUnknown;
}

// asked: the attempt that ended showed a prompt; account: the refusal came from the
// account's check, after the password was accepted.
int32_t CodeOf(int rc, const Conversation& c, bool account) {
  if (c.cancelled) return kCancelled;
  if (c.no_window || CannotRun(rc)) return kUnavailable;
  if (rc == PAM_SUCCESS) return kAuthenticated;
  // Nothing the person typed was refused: the words must not say it was wrong.
  if (account || !c.asked) return kRefused;
  return kFailed;
}

// The user name of the effective uid, or empty.
std::string OwnUser() {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// One PAM transaction; pam_end runs on every way out.
class Transaction {
 public:
  Transaction(const PamOptions& o, const std::string& user, Conversation* c) {
    conv_ = pam_conv{Converse, c};
    if (o.config_dir.empty())
      rc_ = pam_start(o.service.c_str(), user.c_str(), &conv_, &h_);
    else
      rc_ = pam_start_confdir(o.service.c_str(), user.c_str(), &conv_, o.config_dir.c_str(), &h_);
  }
  ~Transaction() {
    if (h_ != nullptr) pam_end(h_, rc_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  int started() const { return rc_; }
  int Authenticate() { return rc_ = pam_authenticate(h_, PAM_DISALLOW_NULL_AUTHTOK); }
  int Account() { return rc_ = pam_acct_mgmt(h_, PAM_DISALLOW_NULL_AUTHTOK); }

 private:
  pam_conv conv_{};
  pam_handle_t* h_ = nullptr;
  int rc_ = PAM_SUCCESS;
};

std::mutex& OneAtATime() {
  static std::mutex mu;
  return mu;
}

class PamAuthenticator final : public Authenticator {
 public:
  explicit PamAuthenticator(PamOptions o) : o_(std::move(o)) {}

  int32_t Authenticate(std::string_view reason) override { return Check(reason).code; }

  Outcome Check(std::string_view reason) override {
    if (reason.empty() || !o_.prompt) return {kUnavailable, {}};
    std::lock_guard lock(OneAtATime());
    const std::string user = OwnUser();
    if (user.empty()) return {kUnavailable, {}};
    Conversation c;
    c.prompt = &o_.prompt;
    c.reason = std::string(reason);
    Transaction t(o_, user, &c);
    if (t.started() != PAM_SUCCESS) return {kUnavailable, {}};
    int rc = PAM_AUTH_ERR;
    Hindrance hindrance = Hindrance::kUnknown;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
      c.asked = false;
      c.said.clear();
      rc = t.Authenticate();
      // A password the system could not check is neither right nor wrong: asking again
      // gets the same answer. Many policies (Debian's among them) pass over pam_unix's
      // "cannot check" to a module that refuses, so a refusal counts as one too where
      // pam_unix cannot have checked it.
      if (c.asked && !c.cancelled && !c.no_window && rc == PAM_AUTH_ERR) {
        hindrance = HelperHindrance();
        if (hindrance != Hindrance::kUnknown) rc = PAM_AUTHINFO_UNAVAIL;
      }
      // Only a wrong answer to a prompt is worth asking again: a policy that refuses
      // without asking refuses the same way each time.
      if (rc != PAM_AUTH_ERR || c.cancelled || c.no_window || !c.asked) break;
      if (attempt < kMaxAttempts) c.retry = true;
      if (attempt < kMaxAttempts && o_.retry_note) AddNote(c.note, o_.retry_note().c_str());
    }
    // A password was typed and the system could not check it: whatever the page is
    // told, the person learns here why, while our dialog is still what they look at.
    if (CannotRun(rc) && c.asked && !c.cancelled && !c.no_window && o_.unchecked)
      o_.unchecked(hindrance != Hindrance::kUnknown ? hindrance : ProcessHindrance());
    const bool account = rc == PAM_SUCCESS && !c.cancelled && !c.no_window;
    if (account) {
      c.said.clear();
      rc = t.Account();
    }
    const int32_t code = CodeOf(rc, c, account);
    // Only a refusal keeps the modules' words: what they said on the way to another
    // outcome was shown with a prompt already, or is no reason.
    return {code, code == kRefused ? BoundedSystemText(Trimmed(c.said), kSaidRunes, kSaidLines) : std::string()};
  }

 private:
  PamOptions o_;
};

}  // namespace

Hindrance ProcessHindrance() {
  // The kernel says both in the process's status; no_new_privs first, as it stays for
  // the whole run where a debugger may come and go.
  std::ifstream status("/proc/self/status");
  bool traced = false, no_new_privs = false;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) traced = std::strtol(line.c_str() + 10, nullptr, 10) != 0;
    if (line.rfind("NoNewPrivs:", 0) == 0) no_new_privs = std::strtol(line.c_str() + 11, nullptr, 10) != 0;
  }
  if (no_new_privs) return Hindrance::kNoNewPrivileges;
  if (traced) return Hindrance::kTraced;
  return Hindrance::kUnknown;
}

std::unique_ptr<Authenticator> NewPamAuthenticator(PamOptions options) {
  return std::make_unique<PamAuthenticator>(std::move(options));
}

}  // namespace kestrune::ownerauth
