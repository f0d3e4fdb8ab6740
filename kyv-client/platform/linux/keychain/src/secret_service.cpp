/*
 * Keeps small binary secrets in the desktop keyring through libsecret's blocking calls, one item
 * per account name. Each operation first refuses when the session bus address is unset or empty,
 * then calls libsecret with the shared schema and the same two attributes, so an item that was
 * stored is found again by lookup and removal. A GError from the call is sorted into Unavailable
 * or Failed, and its text is copied into the result before the guard frees it.
 */
#include "kyv_client/platform/secret_service.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace kyv_client::platform::secret_service {
namespace {

const SecretSchema* schema() {
  // Built once, on first use, and static because libsecret gets a pointer to it on each call.
  static const SecretSchema s = [] {
    SecretSchema sc{};
    sc.name = "org.kyv.desktop";
    // Without flags the schema name is matched along with the attributes, so changing it would
    // hide items already stored.
    sc.flags = SECRET_SCHEMA_NONE;
    sc.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    sc.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    sc.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return sc;
  }();
  return &s;
}

struct ErrorGuard {
  GError* e = nullptr;
  ~ErrorGuard() {
    if (e) g_error_free(e);
  }
};

// A bus that cannot be reached, or a name nobody owns or can start, means no keychain at all.
bool means_unavailable(const GError* e) {
  // Every code of this domain counts, so a G_IO_ERROR_TIMED_OUT gives Unavailable, while an error
  // of libsecret's own domain falls through to Failed.
  if (e->domain == G_IO_ERROR) return true;  // connecting to the bus failed
  if (e->domain != G_DBUS_ERROR) return false;
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_FAILED:
      return true;
    default:
      return false;
  }
}

Failure failure(const GError* e) {
  return {means_unavailable(e) ? Failure::Kind::Unavailable : Failure::Kind::Failed,
          e->message ? e->message : "unknown error"};
}

// Without a session bus address GLib would try to start a bus of its own; refuse instead.
std::optional<Failure> no_bus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return std::nullopt;
  return Failure{Failure::Kind::Unavailable, "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"};
}

}  // namespace

std::expected<std::optional<kyv_base::SecretBytes>, Failure> lookup(std::string_view account) {
  if (auto f = no_bus()) return std::unexpected(*f);
  // A string_view need not end in a zero byte, which the C call relies on.
  const std::string name(account);
  ErrorGuard err;
  SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &err.e, "service", "org.kyv.desktop",
                                                      "account", name.c_str(), nullptr);
  // Tested before the null value, since null without an error means there is no such item.
  if (err.e) {
    if (v) secret_value_unref(v);
    return std::unexpected(failure(err.e));
  }
  if (!v) return std::optional<kyv_base::SecretBytes>();
  gsize len = 0;
  // The bytes belong to `v`, so they are copied out before it is released.
  const gchar* data = secret_value_get(v, &len);
  kyv_base::SecretBytes out(kyv_base::ByteView(reinterpret_cast<const std::uint8_t*>(data), len));
  // libsecret keeps secret values in non-pageable memory and wipes them when released.
  secret_value_unref(v);
  return std::optional<kyv_base::SecretBytes>(std::move(out));
}

std::expected<void, Failure> store(std::string_view account, kyv_base::ByteView secret) {
  if (auto f = no_bus()) return std::unexpected(*f);
  const std::string name(account);
  // Only for display: lookup and removal go by schema and attributes.
  const std::string label = "Velmora: " + name;
  // The explicit length lets the secret contain zero bytes; libsecret takes its own copy.
  SecretValue* v = secret_value_new(reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()),
                                    "application/octet-stream");
  ErrorGuard err;
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                        &err.e, "service", "org.kyv.desktop", "account",
                                                        name.c_str(), nullptr);
  secret_value_unref(v);
  if (!ok || err.e) {
    // failure() dereferences its argument, so a refusal without a GError needs its own text.
    if (!err.e) return std::unexpected(Failure{Failure::Kind::Failed, "the item was not stored"});
    return std::unexpected(failure(err.e));
  }
  return {};
}

std::expected<void, Failure> remove(std::string_view account) {
  if (auto f = no_bus()) return std::unexpected(*f);
  const std::string name(account);
  ErrorGuard err;
  // False without an error: there was no such item.
  (void)secret_password_clear_sync(schema(), nullptr, &err.e, "service", "org.kyv.desktop", "account", name.c_str(),
                                   nullptr);
  if (err.e) return std::unexpected(failure(err.e));
  return {};
}

}  // namespace kyv_client::platform::secret_service
