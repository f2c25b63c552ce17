/*
 * Keeps sealing keys as items of the user's default keyring, looked up by id. Control starts in
 * connect, which finds a bus, opens a service session, resolves the default collection and checks
 * its lock before any object exists, so find and store can use the collection without testing it.
 * Each call blocks until the service answers. Failures from libsecret arrive as a GError, which
 * take_message turns into text and frees.
 */
#include "platform/linux/secret_service_keys.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace orvik::platform {
namespace {

const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        // Zeroed first, because libsecret reads attributes up to the first null name; here that is
        // the entry after key-id.
        SecretSchema s{};
        s.name = "org.orvik.Viewer.CredentialKey";
        // Without flags, a search matches the schema name as well as key-id, so changing either
        // string would leave stored keys unfound.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "key-id";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// A bus named in the environment, or the per-user bus socket. Without either GLib would start a
// bus of its own (X11 autolaunch), which would outlive us and hold nothing.
bool session_bus_configured() {
    // A variable that is set but empty counts as unset, and the socket check below decides.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && address[0] != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    struct stat st {};
    const std::string socket = std::string(runtime) + "/bus";
    // The path must be a socket: a plain file or folder named bus does not count.
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Takes ownership of the error, which must not be used afterwards; null gives "unknown error".
std::string take_message(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

// No bus to reach, nobody serving org.freedesktop.secrets: the machine has no keyring for us.
bool means_no_service(const GError* error) {
    // Needs a non-null error. Every GIO error counts whatever its code, while D-Bus errors count
    // only when listed, so a refusal such as access denied stays a real failure.
    return error->domain == G_IO_ERROR ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_CHILD_EXITED) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_FILE_NOT_FOUND);
}

// The table has no destroy functions and borrows the id's characters, so the string passed in must
// outlive this object.
struct Attributes {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    explicit Attributes(const std::string& id) {
        g_hash_table_insert(table, const_cast<char*>("key-id"), const_cast<char*>(id.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

// Owns one reference to each object. Either may still be null when connect returns early, hence
// the tests in the destructor.
struct SecretServiceKeys::Handles {
    SecretService* service = nullptr;
    SecretCollection* collection = nullptr;
    ~Handles() {
        if (collection != nullptr) g_object_unref(collection);
        if (service != nullptr) g_object_unref(service);
    }
};

SecretServiceKeys::SecretServiceKeys(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
// Defined here because unique_ptr can delete Handles only where the type is complete.
SecretServiceKeys::~SecretServiceKeys() = default;

Result<std::unique_ptr<SecretServiceKeys>> SecretServiceKeys::connect(std::string& why_not) {
    if (!session_bus_configured()) {
        why_not = "no session bus";
        return std::unique_ptr<SecretServiceKeys>();
    }
    auto handles = std::make_unique<Handles>();
    GError* error = nullptr;
    // A service object of our own rather than libsecret's shared one, which would outlive a bus.
    handles->service = static_cast<SecretService*>(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (handles->service == nullptr) {
        // The error is classified before take_message frees it.
        if (error != nullptr && means_no_service(error)) {
            why_not = "no Secret Service: " + take_message(error);
            return std::unique_ptr<SecretServiceKeys>();
        }
        return Error("the Secret Service failed: " + take_message(error));
    }
    handles->collection = secret_collection_for_alias_sync(handles->service, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &error);
    // The error is tested before the pointer: a missing default collection also comes back as
    // null, but with no error set.
    if (error != nullptr) return Error("the Secret Service failed: " + take_message(error));
    if (handles->collection == nullptr) {
        why_not = "the Secret Service has no default keyring";
        return std::unique_ptr<SecretServiceKeys>();
    }
    if (secret_collection_get_locked(handles->collection)) {
        why_not = "the default keyring is locked";
        return std::unique_ptr<SecretServiceKeys>();
    }
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<SecretServiceKeys>(new SecretServiceKeys(std::move(handles)));
}

Result<bool> SecretServiceKeys::find(const std::string& id, SealingKey& key) {
    Attributes attributes(id);
    GError* error = nullptr;
    // Without the flag that loads secrets, a found item would carry no value. No flag asks for all
    // matches, so the list holds one item at most.
    GList* items = secret_collection_search_sync(handles_->collection, key_schema(), attributes.table,
                                                 SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    if (error != nullptr) return Error("cannot search the keyring: " + take_message(error));
    if (items == nullptr) return false;
    // The value comes with its own reference, so it survives freeing the list and must be released
    // separately.
    SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(items->data));
    g_list_free_full(items, g_object_unref);
    if (value == nullptr) return Error("the keyring did not hand out the credential key");
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Only the exact size is accepted: with a 32-byte key, a 31-byte secret is reported as damaged
    // and the caller's key stays untouched.
    const bool whole = bytes != nullptr && length == key.bytes.size();
    if (whole) std::copy(bytes, bytes + length, key.bytes.begin());
    // Released only after the copy, since bytes points into the value.
    secret_value_unref(value);
    if (!whole) return Error("the credential key in the keyring is damaged");
    return true;
}

Status SecretServiceKeys::store(const std::string& id, const SealingKey& key) {
    Attributes attributes(id);
    // The length is passed explicitly because a key may contain zero bytes, which would end a text
    // early.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.bytes.data()),
                                          static_cast<gssize>(key.bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    SecretItem* item = secret_item_create_sync(handles_->collection, key_schema(), attributes.table,
                                               "Orvik Viewer credential key", value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    // The local reference goes before the result is examined, so both outcomes release it.
    secret_value_unref(value);
    if (item == nullptr)
        return Error("cannot store the credential key in the keyring: " + take_message(error));
    g_object_unref(item);
    return ok_status();
}

}  // namespace orvik::platform
