#include "runner/CredentialStore.h"

#include <Poco/Logger.h>

#include <libsecret/secret.h>

namespace Quillo {
namespace Sync {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"org.quillo.QuilloSync.Account",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"scope", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string takeMessage(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return message;
}

} // namespace

CredentialStore::CredentialStore(const std::string& scope) : m_scope(scope) {}

bool CredentialStore::fail(const char* operation, const std::string& name, const std::string& message) {
    m_lastError = "The desktop's credential store (Secret Service) could not be used: " + message;
    Poco::Logger::get("Sync").error(std::string("CredentialStore ") + operation + " " + name + ": " + m_lastError);
    return false;
}

bool CredentialStore::store(const std::string& name, const std::string& value) {
    if (value.empty())
        return remove(name);
    GError* error = nullptr;
    std::string label = "QuilloSync " + name;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &error, "scope", m_scope.c_str(), "name", name.c_str(),
                                             nullptr);
    if (!ok || error)
        return fail("store", name, takeMessage(error));
    m_lastError.clear();
    return true;
}

bool CredentialStore::lookup(const std::string& name, std::string& value) {
    value.clear();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "scope", m_scope.c_str(), "name",
                                                name.c_str(), nullptr);
    if (error) {
        if (secret)
            secret_password_free(secret);
        return fail("lookup", name, takeMessage(error));
    }
    if (secret) {
        value = secret;
        secret_password_free(secret);
    }
    m_lastError.clear();
    return true;
}

bool CredentialStore::remove(const std::string& name) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "scope", m_scope.c_str(), "name", name.c_str(), nullptr);
    if (error)
        return fail("remove", name, takeMessage(error));
    m_lastError.clear();
    return true;
}

} // namespace Sync
} // namespace Quillo
