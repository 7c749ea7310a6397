/*
 * Stores, reads and removes secrets through libsecret's blocking calls. Each operation first
 * rejects empty key parts, then passes the same three attributes, service, namespace and account,
 * against one shared schema, so that what set() writes is what get() and remove() find. Failures
 * reported by the library become KeychainError, while an absent item is an ordinary result.
 * keychain() hands out the process-wide instance or the replacement installed through an atomic
 * pointer.
 */
#include "platform/keychain.hpp"

#include <atomic>

#include <libsecret/secret.h>

namespace lumora::platform {

namespace {

// Items carry the service, the owner's namespace and the account; lookups always name all three,
// so an item of one namespace never matches a request made for another.
const SecretSchema *schema() {
    // The attribute names here must match those passed in the calls below. The entry with a null
    // name ends the list.
    static const SecretSchema s = {"com.lumora.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"namespace", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

const std::string &service() {
    // A std::string made from the string_view constant, because the C calls need a terminated
    // string.
    static const std::string s(kKeychainService);
    return s;
}

void check_key(const SecretKey &key) {
    // Empty attributes would widen a lookup to every item of the schema.
    if (key.ns.empty() || key.account.empty())
        throw KeychainError("empty namespace or account name");
}

[[noreturn]] void fail(GError *error) {
    // The text is copied before the GError is freed, as the message belongs to it.
    std::string text = error && error->message ? error->message : "unknown secret service error";
    if (error)
        g_error_free(error);
    throw KeychainError(text);
}

class SecretServiceKeychain final : public Keychain {
  public:
    std::optional<std::string> get(const SecretKey &key) override {
        check_key(key);
        GError *error = nullptr;
        // The variable arguments are name and value pairs closed by nullptr; without that end mark
        // the library would read past them.
        gchar *secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                                    service().c_str(), "namespace", key.ns.c_str(),
                                                    "account", key.account.c_str(), nullptr);
        // Checked before the null test, because a null secret means "no such item" only when no
        // error was set.
        if (error)
            fail(error);
        if (!secret)
            return std::nullopt;
        std::string out(secret);
        secret_password_free(secret); // wipes the memory
        return out;
    }

    void set(const SecretKey &key, std::string_view value) override {
        check_key(key);
        std::string label = "Lumora: " + key.ns + " / " + key.account;
        // A string_view need not end in a zero byte, and the library takes a C string, so a
        // terminated copy is made.
        std::string secret(value);
        GError *error = nullptr;
        // An item with the same attributes is overwritten, which is why there is no lookup or
        // removal first. The label is for display and takes no part in matching.
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 secret.c_str(), nullptr, &error, "service",
                                                 service().c_str(), "namespace", key.ns.c_str(),
                                                 "account", key.account.c_str(), nullptr);
        std::fill(secret.begin(), secret.end(), '\0');
        if (error)
            fail(error);
        if (!ok)
            throw KeychainError("the secret service refused the item");
    }

    bool remove(const SecretKey &key) override {
        check_key(key);
        GError *error = nullptr;
        gboolean removed = secret_password_clear_sync(
            schema(), nullptr, &error, "service", service().c_str(), "namespace", key.ns.c_str(),
            "account", key.account.c_str(), nullptr);
        if (error)
            fail(error);
        // FALSE without an error means that nothing matched.
        return removed;
    }
};

// Not owned: whoever installs a replacement keeps it alive until another value is put in its place
// and no caller still uses it.
std::atomic<Keychain *> g_replacement{nullptr};

} // namespace

Keychain &keychain() {
    // Tested on each call, so a replacement takes effect at once. The real keychain is built on
    // the first call that finds none installed.
    if (Keychain *r = g_replacement.load())
        return *r;
    static SecretServiceKeychain k;
    return k;
}

Keychain *replace_keychain(Keychain *replacement) { return g_replacement.exchange(replacement); }

} // namespace lumora::platform
