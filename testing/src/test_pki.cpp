/*
 * Builds a small certificate hierarchy in memory: a self-signed CA and two server certificates
 * signed by it, one for local names and one for a different host. The first test_pki call
 * generates it all and later calls return the same object, so the whole process shares one CA.
 * Results are kept as PEM text, and a failure caught along the way aborts the process.
 */
#include "kyv_testing/test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "kyv_base/openssl.hpp"

namespace kyv_testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

using Key = kyv_base::ossl::Pkey;
using Cert = kyv_base::ossl::Ptr<X509, X509_free>;

Key make_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) die("key generation");
  return k;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates that "hash" and "keyid:always" read: the subject's
  // public key and the issuer's key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die("certificate extension");
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const char* names = "IP:127.0.0.1,IP:::1,DNS:localhost") {
  Cert c(X509_new());
  if (!c) die("certificate allocation");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) die("serial");
  // Keeps the DER serial within 16 bytes: a first byte of 0xff becomes 0x7f, where a set top bit
  // would need an extra zero byte in front.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()))) die("serial");
  BN_free(bn);
  // Starting an hour back tolerates small clock differences; validity ends 24 hours after
  // creation.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A null issuer means self-signed: the subject doubles as issuer, and the caller must pass the
  // certificate's own key as issuer_key.
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!X509_set_pubkey(c.get(), key)) die("public key");
  X509* iss = issuer ? issuer : c.get();
  // The CA needs this identifier before it issues anything, because "keyid:always" copies it into
  // the server certificates.
  add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    add_ext(c.get(), iss, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), iss, NID_subject_alt_name, names);
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (!X509_sign(c.get(), issuer_key, EVP_sha256())) die("signing");
  return c;
}

std::string to_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  if (!b || !PEM_write_bio_X509(b, c)) die("PEM");
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string to_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the private key unencrypted, so loading it needs no passphrase.
  if (!b || !PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr)) die("PEM");
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

const TestPki& test_pki() {
  // Initialization of a local static runs once, even when threads make the first call together.
  static const TestPki pki = [] {
    Key ca_key = make_key();
    Cert ca = make_cert("Velmora test CA", ca_key.get(), nullptr, ca_key.get(), true);
    Key srv_key = make_key();
    Cert srv = make_cert("localhost", srv_key.get(), ca.get(), ca_key.get(), false);
    Key other_key = make_key();
    // Chains to the same CA but names another host, so a client connecting to localhost can trust
    // the chain and still see a name mismatch.
    Cert other = make_cert("other.example", other_key.get(), ca.get(), ca_key.get(), false, "DNS:other.example");
    return TestPki{to_pem(ca.get()), to_pem(srv.get()), to_pem(srv_key.get()), to_pem(other.get()),
                   to_pem(other_key.get())};
  }();
  return pki;
}

kyv_protocol::client::TlsTrust test_ca_trust() { return {test_pki().ca_cert_pem}; }

}  // namespace kyv_testing
