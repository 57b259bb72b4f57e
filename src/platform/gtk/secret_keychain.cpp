#include "platform/gtk/secret_keychain.h"

#include "platform/gtk/gobject_ptr.h"

#include <memory>
#include <mutex>

namespace tovek::gtk {
namespace {

// The items that match, locked ones included.
struct Matches {
    GList* items = nullptr;
    ~Matches() { g_list_free_full(items, g_object_unref); }
    bool any_locked() const
    {
        for (GList* item = items; item; item = item->next) {
            if (compat::retrievable_is_locked(SECRET_RETRIEVABLE(item->data)))
                return true;
        }
        return false;
    }
};

GHashTable* attributes(std::string_view service, std::string_view account, std::string& service_text, std::string& account_text)
{
    service_text = std::string(service);
    account_text = std::string(account);
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), service_text.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account_text.data());
    return table;
}

// The matching items, locked ones included, or the search's error.
Result<std::unique_ptr<Matches>> search(const SecretSchema* schema, GHashTable* table, SecretSearchFlags flags)
{
    GErrorHolder error;
    auto matches = std::make_unique<Matches>();
    matches->items = secret_password_searchv_sync(schema, table, flags, nullptr, error.out());
    if (error)
        return make_error(error.message());
    return matches;
}

// One prompt at a time, and none for a read once the user declined.
struct UnlockGate {
    std::mutex mutex;
    platform::UnlockDecision decision;
};

// The matching items, or an error. A locked keyring must never read as "no
// item": the items are unlocked first, which makes the desktop ask the user
// (its own prompt), and the keyring counts as locked only when the user
// leaves it so (or the gate has them asked no more).
Result<std::unique_ptr<Matches>> search_unlocked(
    UnlockGate& gate, const SecretSchema* schema, GHashTable* table, SecretSearchFlags flags, platform::UnlockDecision::Use use)
{
    ASSIGN_OR_RETURN(auto matches, search(schema, table, flags));
    if (!matches->any_locked())
        return matches;
    // A caller that waited here finds the keyring as the user left it.
    std::lock_guard unlocking(gate.mutex);
    if (!gate.decision.should_ask(use))
        return make_error(k_keyring_locked);
    ASSIGN_OR_RETURN(matches, search(schema, table, static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK)));
    bool locked = matches->any_locked();
    gate.decision.answered(!locked);
    if (locked)
        return make_error(k_keyring_locked);
    return matches;
}

std::string schema_name_of(gpointer item)
{
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        secret_retrievable_get_attributes(SECRET_RETRIEVABLE(item)), g_hash_table_unref);
    const auto* name = attributes ? static_cast<const char*>(g_hash_table_lookup(attributes.get(), "xdg:schema")) : nullptr;
    return name ? std::string(name) : std::string();
}

// The match to read: our own schema's item when there is one.
GList* preferred(GList* items, const std::string& schema_name)
{
    for (GList* item = items; item; item = item->next) {
        if (schema_name_of(item->data) == schema_name)
            return item;
    }
    return items;
}

Result<void> remove_other_schemas(GList* items, const std::string& schema_name)
{
    for (GList* item = items; item; item = item->next) {
        if (!SECRET_IS_ITEM(item->data) || schema_name_of(item->data) == schema_name)
            continue;
        GErrorHolder error;
        if (!secret_item_delete_sync(SECRET_ITEM(item->data), nullptr, error.out()) && error)
            return make_error(error.message());
    }
    return {};
}

} // namespace

struct SecretKeychain::Schema {
    std::string name;
    SecretSchema schema{};
    UnlockGate unlock;
};

SecretKeychain::SecretKeychain(std::string schema_name)
    : m_schema(std::make_unique<Schema>())
{
    m_schema->name = std::move(schema_name);
    m_schema->schema.name = m_schema->name.c_str();
    // Items are found by service and account alone: an item another tool
    // (or an earlier build) stored under another schema name is still this
    // item, so it is read, replaced and removed like our own and the keyring
    // never holds two of them.
    m_schema->schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    m_schema->schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    m_schema->schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    m_schema->schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
}

SecretKeychain::~SecretKeychain() = default;

Result<std::optional<std::string>> SecretKeychain::get(std::string_view service, std::string_view account)
{
    std::string service_text, account_text;
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table(attributes(service, account, service_text, account_text), g_hash_table_unref);
    ASSIGN_OR_RETURN(auto matches, search_unlocked(m_schema->unlock, &m_schema->schema, table.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), platform::UnlockDecision::Use::Read));
    if (!matches->items)
        return std::optional<std::string>{};

    GErrorHolder error;
    auto* first = SECRET_RETRIEVABLE(preferred(matches->items, m_schema->name)->data);
    std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(secret_retrievable_retrieve_secret_sync(first, nullptr, error.out()), secret_value_unref);
    if (error)
        return make_error(error.message());
    if (!value)
        return make_error(k_keyring_locked);
    gsize length = 0;
    const char* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
}

Result<void> SecretKeychain::set(std::string_view service, std::string_view account, std::string_view secret)
{
    std::string service_text, account_text;
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table(attributes(service, account, service_text, account_text), g_hash_table_unref);
    ASSIGN_OR_RETURN(auto earlier, search_unlocked(m_schema->unlock, &m_schema->schema, table.get(), SECRET_SEARCH_ALL, platform::UnlockDecision::Use::Write));
    GErrorHolder error;
    std::string label = service_text + " (" + account_text + ")";
    std::string secret_text(secret);
    if (!secret_password_storev_binary_sync(&m_schema->schema, table.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
            std::unique_ptr<SecretValue, decltype(&secret_value_unref)>(
                secret_value_new(secret_text.data(), static_cast<gssize>(secret_text.size()), "text/plain"), secret_value_unref).get(),
            nullptr, error.out()))
        return make_error(error ? error.message() : std::string("the item could not be stored"));
    // The store replaced an item of our own schema; one stored under another
    // schema name is still there and goes now that ours holds the secret.
    return remove_other_schemas(earlier->items, m_schema->name);
}

Result<bool> SecretKeychain::remove(std::string_view service, std::string_view account)
{
    std::string service_text, account_text;
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table(attributes(service, account, service_text, account_text), g_hash_table_unref);
    {
        ASSIGN_OR_RETURN(auto matches, search_unlocked(m_schema->unlock, &m_schema->schema, table.get(), SECRET_SEARCH_ALL, platform::UnlockDecision::Use::Write));
        if (!matches->items)
            return false;
    }
    GErrorHolder error;
    bool removed = secret_password_clearv_sync(&m_schema->schema, table.get(), nullptr, error.out());
    if (error)
        return make_error(error.message());
    return removed;
}

} // namespace tovek::gtk
