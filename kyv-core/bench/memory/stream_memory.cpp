// Streams a large file through sealing, verification and decryption, all file to file, and
// reports the process's peak resident memory (VmHWM) after each step. Memory must not grow
// with the file: the engine holds about one chunk at a time.
//   usage: kyv_core_stream_memory [size in MiB, default 1024] [folder, default the temp folder]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "kyv_base/random.hpp"
#include "kyv_core/output.hpp"
#include "kyv_core/pack.hpp"
#include "kyv_core/verify.hpp"
#include "kyv_crypto/hash.hpp"
#include "kyv_format/io.hpp"
#include "kyv_testing/peak_memory.hpp"

namespace fs = std::filesystem;
using kyv_base::Bytes;

namespace {

using kyv_testing::vm_hwm_kib;

void step(const char* what, std::chrono::steady_clock::time_point since, std::uint64_t bytes) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  std::printf("%-10s %7.2f s  %8.1f MB/s  VmHWM %6.1f MiB\n", what, s, double(bytes) / s / 1e6,
              double(vm_hwm_kib()) / 1024);
  std::fflush(stdout);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stream_memory: %s\n", what.c_str());
  std::exit(1);
}

Bytes file_digest(const fs::path& p) {
  auto r = kyv_format::io::FileReader::open(p);
  if (!r) die("open " + p.string());
  kyv_crypto::hash::Hasher h(kyv_crypto::hash::Algo::Sha256);
  Bytes buf(1 << 20);
  for (;;) {
    auto n = (*r)->read(buf);
    if (!n) die("read " + p.string());
    if (*n == 0) break;
    h.update(kyv_base::ByteView(buf).first(*n));
  }
  return h.finish();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  std::string tmpl = (base / "kyv-stream-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  const fs::path dir = tmpl;
  const std::uint64_t size = mib << 20;
  const auto plain_path = dir / "plain.bin", sealed_path = dir / "sealed.kyv", out_path = dir / "opened.bin";
  std::printf("file of %llu MiB in %s; VmHWM at start %.1f MiB\n", (unsigned long long)mib, dir.c_str(),
              double(vm_hwm_kib()) / 1024);

  {  // The plaintext, written in 1 MiB pieces.
    auto w = kyv_format::io::FileWriter::create_new(plain_path, 0600);
    if (!w) die("create plaintext");
    Bytes piece = kyv_base::random_vec(1 << 20);
    for (std::uint64_t i = 0; i < mib; ++i) {
      piece[0] = std::uint8_t(i);
      if (!(*w)->write_all(piece)) die("write plaintext");
    }
    if (!(*w)->close()) die("close plaintext");
  }
  std::printf("%-10s %38s VmHWM %6.1f MiB\n", "prepared", "", double(vm_hwm_kib()) / 1024);

  auto sender = kyv_crypto::keys::SigningKey::generate_max();
  auto service = kyv_crypto::keys::KemSecretKey::generate_max();
  auto recipient = kyv_crypto::keys::KemSecretKey::generate_max();
  using kyv_format::ident::Identifier;
  kyv_core::pack::PackRequest req{.suite = kyv_crypto::suite::Suite::Max,
                                  .signing_key = sender,
                                  .recipient_key = recipient.public_key(),
                                  .service_key = service.public_key(),
                                  .extra_recipients = {},
                                  .manifest = kyv_core::manifest::Manifest::single_file("plain.bin", size),
                                  .sender_org = Identifier::literal("acme"),
                                  .recipient_org = Identifier::literal("globex"),
                                  .service_id = Identifier::literal("kyv.example"),
                                  .policy_ref = Identifier::literal("default")};

  auto t = std::chrono::steady_clock::now();
  {
    auto src = kyv_format::io::FileReader::open(plain_path);
    auto dst = kyv_format::io::FileWriter::create_new(sealed_path, 0600);
    if (!src || !dst) die("open for sealing");
    auto r = kyv_core::pack::pack(req, std::move(*src), std::move(*dst));
    if (!r) die("pack: " + r.error().message());
  }
  step("seal", t, size);

  kyv_core::trust::TrustStore trust;
  trust.add(Identifier::literal("acme"), sender.verifying_key());
  t = std::chrono::steady_clock::now();
  auto src = kyv_format::io::FileReader::open(sealed_path);
  if (!src) die("open sealed");
  auto v = kyv_core::verify::verify(std::move(*src), trust);
  if (!v) die("verify: " + v.error().message());
  step("verify", t, size);

  t = std::chrono::steady_clock::now();
  using kyv_format::header::EnvelopeRole;
  auto a = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Service, service);
  auto b = kyv_core::verify::unwrap_envelope(v->header(), EnvelopeRole::Recipient, recipient);
  if (!a || !b) die("unwrap");
  auto src2 = kyv_format::io::FileReader::open(sealed_path);
  if (!src2) die("open sealed");
  auto m = kyv_core::output::decrypt_to_file(*v, std::move(*src2), *a, *b, out_path);
  if (!m) die("decrypt: " + m.error().message());
  step("decrypt", t, size);

  const bool same = file_digest(plain_path) == file_digest(out_path);
  std::printf("opened file %s the original; peak resident memory (VmHWM) %.1f MiB\n",
              same ? "equals" : "DIFFERS FROM", double(vm_hwm_kib()) / 1024);
  fs::remove_all(dir);
  return same ? 0 : 1;
}
