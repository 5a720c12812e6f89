/*
 * Reads, stores and clears secrets through libsecret's blocking calls, in two layers. The lower
 * one turns each GError into a KeyringFailure and keeps a missing entry apart from a failed
 * lookup. The upper one turns those failures into AppError values and, for upload targets, first
 * builds the entry name from the target id. All calls share one schema, so an entry is written,
 * found and removed by the same two attributes.
 */
#include "apps/desktop/secrets/keyring.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "core/base/text.hpp"
#include "core/share/secret.hpp"

namespace kivo {

namespace {

// One schema for every entry. Its name is not matched, so entries that other tools stored with
// the same two attributes are found too.
const SecretSchema* entry_schema() {
    // Static, because its address is handed out on every call. The entry with the null name ends
    // the attribute list.
    static const SecretSchema schema = {
        "io.kivo.app.Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

// Takes ownership of the error and frees it, so the message is copied first. A null error or
// message gives a general text.
KeyringFailure take_failure(GError* error) {
    KeyringFailure failure{error && error->message ? error->message : "unknown keyring failure"};
    if (error) g_error_free(error);
    return failure;
}

AppError keychain_error(const KeyringFailure& failure) {
    return AppError::invalid(fmt::format("Keychain error: {}", failure.description));
}

}  // namespace

KeyringRead keyring_read(const KeyringEntry& entry) {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(entry_schema(), nullptr, &error, "service", entry.service.c_str(),
                                                  "user", entry.user.c_str(), nullptr);
    KeyringRead read;
    // The error is checked before the password, because a null password alone means just that no
    // entry matched. That case leaves both fields of the result unset.
    if (error) {
        if (password) secret_password_free(password);
        read.failure = take_failure(error);
        return read;
    }
    if (password) {
        // Copied before the free below, which ends the life of libsecret's buffer.
        read.secret = std::string(password);
        secret_password_free(password);  // wipes libsecret's copy
    }
    return read;
}

std::optional<KeyringFailure> keyring_store(const KeyringEntry& entry, std::string_view secret,
                                            std::string_view label) {
    // libsecret expects zero-terminated text, which a string_view does not promise, so the secret
    // and the label are both copied into strings.
    SecretString copy{std::string(secret)};
    const std::string label_text(label);
    GError* error = nullptr;
    // The attributes are passed as name and value pairs, and the last nullptr ends them; without
    // it the call would read past its arguments.
    const gboolean stored = secret_password_store_sync(entry_schema(), SECRET_COLLECTION_DEFAULT, label_text.c_str(),
                                                       copy.str().c_str(), nullptr, &error, "service",
                                                       entry.service.c_str(), "user", entry.user.c_str(), nullptr);
    if (error) return take_failure(error);
    // FALSE without an error is a failure here, unlike in keyring_delete, because the caller must
    // not believe that the secret was kept.
    if (!stored) return KeyringFailure{"the keyring did not store the secret"};
    return std::nullopt;
}

std::optional<KeyringFailure> keyring_delete(const KeyringEntry& entry) {
    GError* error = nullptr;
    // FALSE without an error means that no entry matched: that counts as deleted.
    secret_password_clear_sync(entry_schema(), nullptr, &error, "service", entry.service.c_str(), "user",
                               entry.user.c_str(), nullptr);
    if (error) return take_failure(error);
    return std::nullopt;
}

Result<KeyringEntry> keyring_entry_for_target(std::string_view service, std::string_view target_id) {
    const std::string_view id = trim_unicode(target_id);
    if (id.empty()) return AppError::invalid("Missing upload target id.");
    // The prefix keeps target entries apart from others of the same service, such as "device-key":
    // the id "a1" becomes the user "target:a1".
    return KeyringEntry{std::string(service), "target:" + std::string(id)};
}

Result<std::optional<std::string>> get_entry_secret(const KeyringEntry& entry) {
    KeyringRead read = keyring_read(entry);
    if (read.failure) return keychain_error(*read.failure);
    // May hold none even on success, so callers must check both the result and the optional inside
    // it.
    return std::move(read.secret);
}

Status set_entry_secret(const KeyringEntry& entry, std::string_view secret) {
    // The label joins service and user, as in "io.kivo.app target:a1". Lookups do not use it; they
    // go by the two attributes.
    if (auto failure = keyring_store(entry, secret, fmt::format("{} {}", entry.service, entry.user)))
        return keychain_error(*failure);
    return {};
}

Status delete_entry_secret(const KeyringEntry& entry) {
    if (auto failure = keyring_delete(entry)) return keychain_error(*failure);
    return {};
}

Result<std::optional<std::string>> get_target_secret(std::string_view target_id) {
    // An id that is empty after trimming returns here, before the keyring is contacted.
    KIVO_ASSIGN_OR_RETURN(const KeyringEntry entry, keyring_entry_for_target(kKeyringService, target_id));
    return get_entry_secret(entry);
}

Status set_target_secret(std::string_view target_id, std::string_view secret) {
    // The checks below and the store all use the trimmed text. The loop reads unsigned bytes, so
    // UTF-8 bytes from 0x80 up pass; as signed values they would be negative and count as below
    // 0x20. A tab (0x09) inside the secret passes, a line feed (0x0A) is refused.
    const std::string_view trimmed = trim_unicode(secret);
    if (trimmed.empty()) return AppError::invalid("The secret is empty.");
    // A key goes out in a request header, where a line break (or another control character) can
    // never be sent; stored, it would only look like a working sign-in.
    for (unsigned char c : trimmed)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return AppError::invalid(
                "The secret holds a line break or another control character; paste it again as one line.");
    KIVO_ASSIGN_OR_RETURN(const KeyringEntry entry, keyring_entry_for_target(kKeyringService, target_id));
    // The store replaces an entry with the same service and user, so each target keeps one secret.
    return set_entry_secret(entry, trimmed);
}

Status delete_target_secret(std::string_view target_id) {
    // Builds the name with the same trimming as the store, so an id with spaces around it still
    // reaches the entry it was saved under.
    KIVO_ASSIGN_OR_RETURN(const KeyringEntry entry, keyring_entry_for_target(kKeyringService, target_id));
    return delete_entry_secret(entry);
}

}  // namespace kivo
