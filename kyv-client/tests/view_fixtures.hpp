#pragma once
// Shared pieces of the view-only tests: zip archives made to order (malformed ones too, and
// large entries of zeros that never sit in memory), small office documents, converter
// scripts, and sealed view-only artifacts.
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_base/bytes.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/trust.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/engine_keys.hpp"

namespace view_test {

namespace fs = std::filesystem;
using kyv_base::Bytes;

inline kyv_base::SecretVec secret(std::string_view s) { return kyv_base::SecretVec(s.begin(), s.end()); }
inline std::string text(kyv_base::ByteView v) { return std::string(kyv_base::as_chars(v)); }

// What the converter double writes as the display of an Office document.
inline constexpr std::string_view kConvertedPdf = "%PDF-1.4\n% converted by the test\n%%EOF\n";

struct Entry {
  std::string name;
  std::string data;
  std::uint64_t zeros = 0;  // when set, this many zero bytes instead of data
  std::optional<std::uint32_t> unix_mode;
  bool stored = false;  // kept as is, so the bytes appear literally in the archive
};

namespace detail {
// Fixtures that cannot be made end the run: nothing after them would mean anything.
inline void require(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "fixture failed: %.*s\n", int(what.size()), what.data());
  std::abort();
}
struct Zeros {
  std::uint64_t size, pos = 0;
};
inline zip_int64_t zeros_cb(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* z = static_cast<Zeros*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: z->pos = 0; return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t n = std::min<zip_uint64_t>(len, z->size - z->pos);
      std::fill_n(static_cast<char*>(data), n, 0);
      z->pos += n;
      return zip_int64_t(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = z->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
    case ZIP_SOURCE_FREE: delete z; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: return -1;
  }
}
}  // namespace detail

// An archive of the entries in order, Deflate level 1 (fast for big runs of zeros) unless stored.
inline Bytes make_zip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  detail::require(za != nullptr, "zip_open_from_source");
  for (const Entry& e : entries) {
    zip_source_t* s = e.zeros ? zip_source_function(za, detail::zeros_cb, new detail::Zeros{e.zeros})
                              : zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_GUESS);
    detail::require(i >= 0, e.name);
    zip_set_file_compression(za, zip_uint64_t(i), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, e.stored ? 0 : 1);
    if (e.unix_mode) zip_file_set_external_attributes(za, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, *e.unix_mode << 16);
  }
  detail::require(zip_close(za) == 0, "zip_close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  Bytes bytes(st.size);
  zip_source_open(out);
  zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// An archive with no entry: the end record alone.
inline Bytes empty_zip() {
  Bytes b(22, 0);
  b[0] = 'P', b[1] = 'K', b[2] = 5, b[3] = 6;
  return b;
}

// Sets the uncompressed size of every entry, in the local headers and the directory alike.
inline void declare_size(Bytes& zip, std::uint32_t size) {
  auto put = [&](std::size_t at) {
    for (int k = 0; k < 4; ++k) zip[at + std::size_t(k)] = std::uint8_t(size >> (8 * k));
  };
  for (std::size_t i = 0; i + 4 <= zip.size(); ++i) {
    if (zip[i] != 'P' || zip[i + 1] != 'K') continue;
    if (zip[i + 2] == 3 && zip[i + 3] == 4) put(i + 22);
    if (zip[i + 2] == 1 && zip[i + 3] == 2) put(i + 24);
  }
}

// The file with these contents and this mode, whatever mode it had.
inline void write_file_with_mode(const fs::path& p, std::string_view data, unsigned mode = 0600) {
  std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  fs::permissions(p, fs::perms(mode));
}

// A small but real Office Open XML document of the kind ("docx", "xlsx" or "pptx"). A docx
// gets `pages` pages, one line of text each.
inline void office_document(const fs::path& path, std::string_view kind, int pages = 1) {
  const std::string ct_head =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)";
  auto rels = [](std::string_view type, std::string_view target) {
    return std::string(
               R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)") +
           std::string(type) + R"(" Target=")" + std::string(target) + R"("/></Relationships>)";
  };
  std::vector<Entry> e;
  if (kind == "docx") {
    std::string body;
    for (int p = 0; p < pages; ++p) {
      if (p > 0) body += R"(<w:p><w:r><w:br w:type="page"/></w:r></w:p>)";
      body += "<w:p><w:r><w:t>Page " + std::to_string(p + 1) + " of the quarterly report.</w:t></w:r></w:p>";
    }
    e = {{"[Content_Types].xml",
          ct_head +
              R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
         {"_rels/.rels", rels("officeDocument", "word/document.xml")},
         {"word/document.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
              body + "</w:body></w:document>"}};
  } else if (kind == "xlsx") {
    e = {{"[Content_Types].xml",
          ct_head +
              R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
         {"_rels/.rels", rels("officeDocument", "xl/workbook.xml")},
         {"xl/workbook.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
         {"xl/_rels/workbook.xml.rels", rels("worksheet", "worksheets/sheet1.xml")},
         {"xl/worksheets/sheet1.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><v>42</v></c></row></sheetData></worksheet>)"}};
  } else {
    e = {{"[Content_Types].xml",
          ct_head +
              R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>)"},
         {"_rels/.rels", rels("officeDocument", "ppt/presentation.xml")},
         {"ppt/presentation.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"/>)"}};
  }
  const Bytes z = make_zip(e);
  write_file_with_mode(path, kyv_base::as_chars(z));
}

// An executable converter script in `dir` ("#!/bin/sh" and the body). The converter's
// arguments: $1..$7 the options, $8 the out folder, $9 the input.
inline fs::path fake_soffice(const fs::path& dir, std::string_view body) {
  fs::create_directories(dir);
  const fs::path p = dir / "soffice";
  write_file_with_mode(p, "#!/bin/sh\n" + std::string(body) + "\n", 0700);
  return p;
}

// A sink an output may own that writes into a buffer the test keeps.
class Into final : public kyv_format::io::Writer {
 public:
  explicit Into(kyv_format::io::MemoryWriter& to) : to_(to) {}
  [[nodiscard]] std::expected<void, kyv_format::io::IoError> write_all(kyv_base::ByteView data) override {
    return to_.write_all(data);
  }
  [[nodiscard]] std::expected<void, kyv_format::io::IoError> flush() override { return {}; }

 private:
  kyv_format::io::MemoryWriter& to_;
};

// A sealed view-only artifact on disk, verified, with both shares unwrapped.
struct Sealed {
  fs::path path;
  kyv_core::verify::VerifiedArtifact artifact;
  kyv_core::verify::Share service, recipient;
};

inline kyv_format::ident::Identifier ident(std::string_view s) { return *kyv_format::ident::Identifier::new_(s); }

// Seals `plain` as "report.docx", view-only, with the media type given.
inline Sealed seal_view(const fs::path& path, kyv_base::ByteView plain,
                        std::optional<std::string> content_type = "application/vnd.kyv.view+zip",
                        std::optional<std::uint32_t> chunk_size = std::nullopt) {
  const auto& k = kyv_testing::suite_keys(2);
  auto manifest = kyv_core::manifest::Manifest::single_file("report.docx", plain.size());
  manifest.files.front().content_type = std::move(content_type);
  manifest.classification = "internal";
  const kyv_core::pack::PackRequest req{
      .suite = kyv_crypto::suite::Suite::Max,
      .signing_key = k.sender,
      .recipient_key = k.recipient.public_key(),
      .service_key = k.service.public_key(),
      .extra_recipients = {},
      .manifest = std::move(manifest),
      .sender_org = ident("acme"),
      .recipient_org = ident("globex"),
      .service_id = ident("kyv.example"),
      .policy_ref = ident("default"),
      .created_at = 1700000000,
      .expires_at = std::nullopt,
      .chunk_size = chunk_size,
      .view_only = true,
  };
  {
    auto src = std::make_unique<kyv_format::io::ViewReader>(plain);
    auto sink = kyv_format::io::FileWriter::create_new(path);
    detail::require(sink.has_value(), "create the artifact");
    auto r = kyv_core::pack::pack(req, std::move(src), std::move(*sink));
    detail::require(r.has_value(), r ? "" : r.error().message());
  }
  kyv_core::trust::TrustStore trust;
  trust.add(ident("acme"), k.sender.verifying_key());
  auto v = kyv_core::verify::verify(*kyv_format::io::FileReader::open(path), trust);
  detail::require(v.has_value(), v ? "" : v.error().message());
  using kyv_core::verify::EnvelopeRole;
  auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, k.service);
  auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, k.recipient);
  detail::require(a && b, "unwrap the envelopes");
  return Sealed{path, std::move(*v), std::move(*a), std::move(*b)};
}

}  // namespace view_test
