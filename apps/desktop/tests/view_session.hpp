#pragma once
// View-only sessions made to order, standing in for a release by the service: a small sealed
// file (classical suite, fast) gives the artifact id, and the display entry is the one given.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "kyv_base/bytes.hpp"
#include "kyv_client/view.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/engine_keys.hpp"

namespace view_session {

inline kyv_format::ident::Identifier ident(std::string_view s) { return *kyv_format::ident::Identifier::new_(s); }

// A sealed, verified artifact at `path` (any small content).
inline kyv_core::verify::VerifiedArtifact sealed(const std::filesystem::path& path) {
  const auto& k = kyv_testing::suite_keys(0);
  const kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Classical,
      .signing_key = k.sender,
      .recipient_key = k.recipient.public_key(),
      .service_key = k.service.public_key(),
      .extra_recipients = {},
      .manifest = kyv_core::manifest::Manifest::single_file("report.pdf", 1),
      .sender_org = ident("acme"),
      .recipient_org = ident("globex"),
      .service_id = ident("kyv.example"),
      .policy_ref = ident("default"),
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .chunk_size = std::nullopt,
      .view_only = false,  // a view-only mark needs the slow max suite; the session does not read it
  };
  static const std::uint8_t kOne[] = {'x'};
  auto sink = kyv_format::io::FileWriter::create_new(path);
  if (!sink) std::abort();
  auto packed = kyv_core::pack::pack(req, std::make_unique<kyv_format::io::ViewReader>(kyv_base::ByteView(kOne)),
                                     std::move(*sink));
  if (!packed) {
    std::fprintf(stderr, "sealing the fixture: %s\n", packed.error().message().c_str());
    std::abort();
  }
  kyv_core::trust::TrustStore trust;
  trust.add(ident("acme"), k.sender.verifying_key());
  auto v = kyv_core::verify::verify(*kyv_format::io::FileReader::open(path), trust);
  if (!v) std::abort();
  return std::move(*v);
}

// The session of the file "report.pdf" from "Ada Lovelace" for "bob@example.com", opened at
// `opened_at`, whose display entry is `display_name` holding `display`.
inline kyv_client::view::ViewSession make(const kyv_core::verify::VerifiedArtifact& artifact, std::string display_name,
                                          kyv_base::ByteView display, std::int64_t opened_at = 1767225540) {
  auto manifest = kyv_core::manifest::Manifest::single_file("report.pdf", display.size());
  kyv_client::viewfile::ViewParts parts{std::move(display_name), kyv_base::SecretVec(display.begin(), display.end()),
                                        std::nullopt};
  return kyv_client::view::ViewSession(artifact, "Ada Lovelace", manifest, std::move(parts), "bob@example.com",
                                       opened_at);
}

}  // namespace view_session
