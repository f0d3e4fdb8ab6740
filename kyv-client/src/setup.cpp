/*
 * Checks a setup request against the live service and saves the resulting configuration. In verify
 * each step leans on the one before: the fingerprint leads to the registry key, the key goes into
 * both record lookups, and the organization's record and the request together fill the config.
 * verify writes no file; write is a separate call, so the preview can be shown and accepted in
 * between.
 */
#include "kyv_client/setup.hpp"

#include <fmt/format.h>

#include <system_error>

#include "kyv_base/codec.hpp"
#include "kyv_format/ident.hpp"
#include "kyv_protocol/registry.hpp"

namespace kyv_client::setup {

void SetupPreview::write_json(kyv_base::json::RecordWriter& w) const {
  w.field("service_id", service_id)
      .field("service_url", service_url)
      .field("org_id", org_id)
      .field("org_display_name", org_display_name)
      .field("idp_issuer", idp_issuer)
      .field("can_receive", can_receive);
}

// Puts the failed step in front of the message and keeps the error's kind, so callers that branch
// on the kind see no difference. Kinds not listed come back unchanged, without the prefix.
ClientError context(std::string_view context, const kyv_protocol::ProtocolError& error) {
  ClientError e(error);
  auto with = [&] { return fmt::format("{}: {}", context, e.text()); };
  switch (e.kind()) {
    case ClientError::Kind::Config: return ClientError::config(with());
    case ClientError::Kind::Unavailable: return ClientError::unavailable(with());
    case ClientError::Kind::Other: return ClientError::other(with());
    default: return e;
  }
}

std::expected<kyv_crypto::keys::VerifyingKey, ClientError> registry_key(
    const kyv_protocol::client::ManagedClient& http, std::string_view service_url, std::string_view fingerprint,
    bool dev) {
  // Fingerprint and URL are both checked before the first request, so a malformed one fails
  // without touching the network.
  KYV_TRY_LET(pinned, config::parse_registry_fingerprint(fingerprint));
  if (!kyv_protocol::client::check_url(service_url, dev))
    return std::unexpected(ClientError::config("service URL must be https"));
  auto key = kyv_protocol::client::pinned_registry_key(http, service_url, pinned);
  if (!key) return std::unexpected(context("checking the service's registry key", key.error()));
  return std::move(*key);
}

std::expected<SetupPreview, ClientError> verify(SetupRequest request) {
  auto http = kyv_protocol::client::ManagedClient::new_(request.dev);
  if (!http) return std::unexpected(ClientError(http.error()));
  KYV_TRY_LET(key, registry_key(*http, request.service_url, request.registry_key, request.dev));

  auto service = kyv_protocol::client::service_record(*http, request.service_url, key);
  if (!service) return std::unexpected(context("verifying the service record with the registry key", service.error()));

  // Checked here rather than only by the validation at the end: the id goes into a path.
  auto org_id = kyv_format::ident::Identifier::new_(request.org_id);
  if (!org_id) return std::unexpected(ClientError::config("invalid org_id"));
  auto org = kyv_protocol::client::org_record(*http, request.service_url, *org_id, key);
  if (!org)
    return std::unexpected(context(fmt::format("fetching the registry record for {}", request.org_id), org.error()));

  ClientConfig config;
  // The request's strings are moved out only from here on: the lookups and the error texts above
  // still read them.
  config.service_url = std::move(request.service_url);
  // Taken from the key itself and not from the request's text, so the stored form does not depend
  // on how the fingerprint was typed.
  config.registry_key = kyv_base::hex_encode(key.fingerprint());
  config.registry_public = kyv_base::hex_encode(key.to_vec());
  config.org_id = std::move(request.org_id);
  // Copied, because the preview below moves the original out of the record.
  config.idp_issuer = org->idp_issuer;
  config.idp_client_id = std::move(request.idp_client_id);
  config.group_claim = std::string(config::default_group_claim());
  config.dev = request.dev;
  config.default_output_dir = std::move(request.default_output_dir);
  // A config that fails here never reaches the caller, so a preview always carries one that passed
  // validation.
  KYV_TRY(config.validate());

  // can_receive is true exactly when the organization's record has a key agent URL. The config
  // stays empty for now because service_url is still copied from it.
  SetupPreview preview{.config = {},
                       .service_id = std::move(service->service_id),
                       .service_url = config.service_url,
                       .org_id = std::move(org->org_id),
                       .org_display_name = std::move(org->display_name),
                       .idp_issuer = std::move(org->idp_issuer),
                       .can_receive = org->key_agent_url.has_value()};
  // Moved last: done earlier, the preview's service_url would be read from a moved-from config.
  preview.config = std::move(config);
  return preview;
}

std::expected<void, ClientError> write(const std::filesystem::path& config_file, const ClientConfig& config,
                                       bool replace) {
  // Taken when the path's status, links followed, can be read; any failure counts as free.
  std::error_code ec;
  const auto st = std::filesystem::status(config_file, ec);
  // A link whose target is missing counts as free too, since the status read is the target's.
  if (!ec && std::filesystem::exists(st) && !replace)
    return std::unexpected(ClientError::config(fmt::format("{} exists (use --force to replace it)", config_file.string())));
  return config.save(config_file);
}

}  // namespace kyv_client::setup
