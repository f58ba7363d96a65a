/*
 * Wraps libsecret's blocking password calls. Each call builds a schema from the application name
 * with a single string attribute, "key", passes the key as that attribute, and maps a GError to
 * SecretStatus::Unavailable with its message, which TakeError frees.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

namespace tarnwick::platform {

namespace {

// One item per (application, key): the schema is named after the application.
SecretSchema SchemaFor(const std::string& application) {
  // schema.name borrows application's buffer, so the schema is valid only while that string lives;
  // each caller uses it within its own call.
  SecretSchema schema{};
  schema.name = application.c_str();
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
  // A null name ends libsecret's attribute list.
  schema.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Takes ownership of a GError and returns its message.
std::string TakeError(GError* error) {
  // A null error, as when a store reports failure without one, yields the fallback text.
  std::string message = error && error->message ? error->message : "unknown keyring error";
  if (error) g_error_free(error);
  return message;
}

void SetError(std::string* out, GError* error) {
  std::string message = TakeError(error);
  // The error is freed even when the caller passes no string for the message.
  if (out) *out = std::move(message);
}

}  // namespace

SecretLookup LookupSecret(const std::string& application, const std::string& key) {
  const SecretSchema schema = SchemaFor(application);
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&schema, nullptr, &error, "key", key.c_str(), nullptr);
  SecretLookup result;
  // Any error wins over a returned secret, which is then freed unused.
  if (error) {
    if (secret) secret_password_free(secret);
    result.status = SecretStatus::Unavailable;
    result.error = TakeError(error);
    return result;
  }
  // No secret and no error leaves the default status, NotFound.
  if (!secret) return result;
  result.status = SecretStatus::Ok;
  // Copied into the result before libsecret's buffer is freed.
  result.secret = secret;
  secret_password_free(secret);
  return result;
}

SecretStatus StoreSecret(const std::string& application, const std::string& key,
                         const std::string& label, const std::string& secret, std::string* error) {
  const SecretSchema schema = SchemaFor(application);
  GError* failure = nullptr;
  const gboolean stored =
      secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                 nullptr, &failure, "key", key.c_str(), nullptr);
  if (failure || !stored) {
    SetError(error, failure);
    return SecretStatus::Unavailable;
  }
  return SecretStatus::Ok;
}

SecretStatus ClearSecret(const std::string& application, const std::string& key,
                         std::string* error) {
  const SecretSchema schema = SchemaFor(application);
  GError* failure = nullptr;
  // The returned flag is false when nothing matched; it is ignored, so a missing item counts as
  // cleared.
  secret_password_clear_sync(&schema, nullptr, &failure, "key", key.c_str(), nullptr);
  if (failure) {
    SetError(error, failure);
    return SecretStatus::Unavailable;
  }
  return SecretStatus::Ok;
}

}  // namespace tarnwick::platform
