// The keychain over libsecret. Every call makes a fresh service proxy, so no cached
// property (a collection's lock state) can be stale while no main loop runs to
// update it; libsecret's synchronous calls iterate a main context of their own.
#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/keychain/keychain.h"

namespace kestrune::keychain {

bool IsRetryable(const Error& err) {
  return err.Is(kErrUnavailable) || err.Is(kErrLocked);
}

namespace {

// Items are matched by service and account alone, whoever wrote them.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter<T>>;

struct GErrorHolder {
  GError* err = nullptr;
  ~GErrorHolder() {
    if (err != nullptr) g_error_free(err);
  }
};

struct HashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ListDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// A GCancellable cancelled when the context ends.
class Cancellation {
 public:
  explicit Cancellation(const Context& ctx) : ctx_(ctx), cancellable_(g_cancellable_new()) {
    GCancellable* c = cancellable_.get();
    reg_ = ctx.OnDone([c] { g_cancellable_cancel(c); });
  }
  ~Cancellation() { reg_.Stop(); }
  GCancellable* get() const { return cancellable_.get(); }
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  GPtr<GCancellable> cancellable_;
  DoneRegistration reg_;
};

// What a failed call means for the caller: cancelled, nothing to talk to, locked,
// or a fault of the service's own.
Error FromGError(const GError* err, const Cancellation& c, std::string_view what) {
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) && c.ctx().Err()) {
    return Errorf("keychain: %s: %w", what, c.ctx().Err());
  }
  if (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED) return kErrLocked;
  if (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR) {
    const bool unreachable =
        err->domain == G_IO_ERROR ||
        (err->code == G_DBUS_ERROR_SERVICE_UNKNOWN || err->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
         err->code == G_DBUS_ERROR_NO_REPLY || err->code == G_DBUS_ERROR_DISCONNECTED ||
         err->code == G_DBUS_ERROR_TIMEOUT || err->code == G_DBUS_ERROR_TIMED_OUT ||
         err->code == G_DBUS_ERROR_NO_SERVER || err->code == G_DBUS_ERROR_FILE_NOT_FOUND ||
         err->code == G_DBUS_ERROR_SPAWN_FAILED || err->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED);
    if (unreachable) return Errorf("%w: %s: %s", kErrUnavailable, what, err->message);
  }
  return Errorf("keychain: %s: %s", what, err->message);
}

std::unique_ptr<GHashTable, HashTableDeleter> Attributes(const std::string& service,
                                                         const std::string& account) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  // The strings outlive the table: both live in the caller's frame.
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return std::unique_ptr<GHashTable, HashTableDeleter>(t);
}

// A service proxy of its own for one call.
using Session = GPtr<SecretService>;

class SecretServiceStore final : public SecretStore {
 public:
  Result<std::string> Get(const Context& ctx, std::string_view service, std::string_view account) override {
    Cancellation c(ctx);
    auto session = TRY(Open(c));
    const std::string s(service), a(account);
    GPtr<SecretItem> item = TRY(FindOne(session, c, s, a, SECRET_SEARCH_LOAD_SECRETS));
    if (!item) return Fail(kErrNotFound);
    if (secret_item_get_locked(item.get())) return Fail(kErrLocked);
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item.get()));
    if (!value) return Fail(Error::New("keychain: the service gave no secret for the item"));
    gsize len = 0;
    const gchar* data = secret_value_get(value.get(), &len);
    return std::string(data, len);
  }

  Error Set(const Context& ctx, std::string_view service, std::string_view account,
            std::string_view secret) override {
    Cancellation c(ctx);
    auto session = TRY(Open(c));
    GErrorHolder err;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        session.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.get(), &err.err));
    if (err.err != nullptr) return FromGError(err.err, c, "open the default collection");
    // The service answered, so it is there: what is missing is a keyring, which only
    // the person can make (making one here would ask them for its password unasked).
    if (!collection) return kErrNoKeyring;
    if (secret_collection_get_locked(collection.get())) return kErrLocked;
    const std::string s(service), a(account);
    auto attrs = Attributes(s, a);
    std::unique_ptr<SecretValue, ValueDeleter> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = s + " " + a;
    GPtr<SecretItem> item(secret_item_create_sync(collection.get(), &kSchema, attrs.get(), label.c_str(),
                                                  value.get(), SECRET_ITEM_CREATE_REPLACE, c.get(),
                                                  &err.err));
    if (err.err != nullptr) return FromGError(err.err, c, "store the item");
    return {};
  }

  Error Unlock(const Context& ctx) override {
    Cancellation c(ctx);
    auto session = TRY(Open(c));
    GErrorHolder err;
    GPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        session.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c.get(), &err.err));
    if (err.err != nullptr) return FromGError(err.err, c, "open the default collection");
    if (!collection) return kErrNoKeyring;
    if (!secret_collection_get_locked(collection.get())) return {};
    // Service.Unlock answers with a prompt when the keyring needs its password; the
    // library runs Prompt.Prompt and waits for its Completed signal.
    GList* objects = g_list_append(nullptr, collection.get());
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_sync(session.get(), objects, c.get(), &unlocked, &err.err);
    g_list_free(objects);
    g_list_free_full(unlocked, g_object_unref);
    if (err.err != nullptr) return FromGError(err.err, c, "unlock the keyring");
    if (Error done = ctx.Err()) return Errorf("keychain: unlock the keyring: %w", done);
    return count > 0 ? Error{} : kErrLocked;
  }

  Error Delete(const Context& ctx, std::string_view service, std::string_view account) override {
    Cancellation c(ctx);
    auto session = TRY(Open(c));
    const std::string s(service), a(account);
    auto items = TRY(Search(session, c, s, a, SECRET_SEARCH_ALL));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return kErrLocked;
      GErrorHolder err;
      if (!secret_item_delete_sync(item, c.get(), &err.err)) return FromGError(err.err, c, "delete the item");
    }
    return {};
  }

 private:
  static Result<Session> Open(const Cancellation& c) {
    if (Error err = c.ctx().Err()) return Fail(Errorf("keychain: %w", err));
    GErrorHolder err;
    Session session(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c.get(), &err.err));
    if (err.err != nullptr) return Fail(FromGError(err.err, c, "reach the secret service"));
    // A bus without the service and nothing to start it: the proxy has no owner, and
    // only a call tells that apart from a service that starts on demand.
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(session.get()));
    const bool owned = owner != nullptr;
    g_free(owner);
    if (!owned) TRY(Ping(session, c));
    return session;
  }

  static Error Ping(const Session& session, const Cancellation& c) {
    GErrorHolder err;
    GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(G_DBUS_PROXY(session.get())),
                                                  "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, c.get(), &err.err);
    if (reply != nullptr) g_variant_unref(reply);
    if (err.err != nullptr) return FromGError(err.err, c, "reach the secret service");
    return {};
  }

  // The items of service and account, locked or not (only the first without
  // SECRET_SEARCH_ALL); none when there is none.
  static Result<std::unique_ptr<GList, ListDeleter>> Search(const Session& session, const Cancellation& c,
                                                            const std::string& service,
                                                            const std::string& account,
                                                            SecretSearchFlags flags) {
    auto attrs = Attributes(service, account);
    GErrorHolder err;
    std::unique_ptr<GList, ListDeleter> items(
        secret_service_search_sync(session.get(), &kSchema, attrs.get(), flags, c.get(), &err.err));
    if (err.err != nullptr) return Fail(FromGError(err.err, c, "search the keyring"));
    return items;
  }

  static Result<GPtr<SecretItem>> FindOne(const Session& session, const Cancellation& c,
                                          const std::string& service, const std::string& account,
                                          SecretSearchFlags flags) {
    auto items = TRY(Search(session, c, service, account, flags));
    if (!items) return GPtr<SecretItem>();
    return GPtr<SecretItem>(static_cast<SecretItem*>(g_object_ref(items->data)));
  }
};

}  // namespace

std::unique_ptr<SecretStore> NewSecretServiceStore() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace kestrune::keychain
