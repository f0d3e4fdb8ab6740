/*
 * Pins the wording of the engine's error messages, the way lower-level errors convert into the
 * core error type, and the limits of the bounded buffer. The message test compares a table of
 * rendered and expected texts. The conversion test checks that the original error can still be
 * reached after wrapping. The buffer test writes chunks up to, at and past the capacity, then
 * repeats with huge and zero capacities.
 */
#include <gtest/gtest.h>

#include <limits>

#include <cerrno>
#include <string>

#include "kyv_core/bounded.hpp"
#include "kyv_core/error.hpp"

using kyv_core::error::CoreError;
using kyv_crypto::error::CryptoError;
using kyv_format::error::FormatError;
using kyv_format::error::IoError;
using kyv_format::header::EnvelopeRole;

TEST(ErrorTexts, EveryFormatCryptoAndCoreKind) {
  const IoError denied(IoError::Kind::PermissionDenied, "Permission denied");
  // Value-initialised to zeros, then set at both ends, so the expected text shows the byte order
  // and that each byte prints as two lowercase digits, zeros included.
  kyv_format::header::KeyId key{};
  key[0] = 0xAB;
  key[15] = 0x01;
  // Inputs are chosen to expose formatting: tag 32780 must print as 0x800c, small codes are padded
  // to four hex digits, and the limit 4294967296 is one more than 32 bits can hold. In the core
  // rows a wrapped format error gains the integrity prefix, while wrapped crypto and I/O errors
  // keep their own text.
  const std::pair<std::string, std::string> cases[] = {
      {FormatError::io(denied).message(), "I/O error: Permission denied"},
      {FormatError::bad_magic().message(), "not an KYV file (bad magic bytes)"},
      {FormatError::unsupported_version(2, 17).message(), "unsupported KYV format version 2.17"},
      {FormatError::truncated().message(), "container is truncated"},
      {FormatError::limit_exceeded("header length", 1048576).message(), "header length exceeds the limit of 1048576"},
      {FormatError::limit_exceeded("chunk count", 4294967296).message(), "chunk count exceeds the limit of 4294967296"},
      {FormatError::malformed("chunk flag").message(), "malformed chunk flag"},
      {FormatError::field_order(32780).message(), "header fields are duplicated or out of order (tag 0x800c)"},
      {FormatError::unknown_critical_field(5).message(), "unknown critical header field 0x0005"},
      {FormatError::missing_field("chunk_size").message(), "required header field missing: chunk_size"},
      {FormatError::invalid_identifier("recipients").message(), "invalid identifier in recipients"},
      {FormatError::trailing_data().message(), "unexpected data after the trailer"},
      {FormatError::writer_state("chunk after final chunk").message(),
       "writer used out of order: chunk after final chunk"},

      {CryptoError::unsupported_suite(2).message(), "unsupported cipher suite 0x0002"},
      {CryptoError::unsupported_signature_algorithm(3).message(), "unsupported signature algorithm 0x0003"},
      {CryptoError::bad_signature().message(), "signature verification failed"},
      {CryptoError::decryption().message(), "authenticated decryption failed"},
      {CryptoError::envelope_open().message(), "key share could not be unwrapped"},
      {CryptoError::key_commitment_mismatch().message(), "key commitment does not match"},
      {CryptoError::invalid_key().message(), "invalid key encoding"},
      {CryptoError::wrong_key_kind().message(), "wrong key kind for this operation"},
      {CryptoError::encryption().message(), "encryption failed"},
      {CryptoError::stream_state("chunk after final chunk").message(), "stream misuse: chunk after final chunk"},

      {CoreError(FormatError::truncated()).message(), "integrity verification failed: container is truncated"},
      {CoreError(CryptoError::bad_signature()).message(), "signature verification failed"},
      {CoreError(denied).message(), "I/O error: Permission denied"},
      {CoreError::untrusted_sender("acme", key).message(),
       "sender acme (key ab000000000000000000000000000001) is not in the trust store"},
      {CoreError::payload_commitment_mismatch().message(), "payload commitment does not match the trailer"},
      {CoreError::artifact_changed().message(), "artifact changed between verification and decryption"},
      {CoreError::missing_envelope(EnvelopeRole::Recipient).message(),
       "artifact is missing the required recipient organization key envelope"},
      {CoreError::missing_envelope(EnvelopeRole::Service).message(),
       "artifact is missing the required service key envelope"},
      {CoreError::envelope_mismatch(EnvelopeRole::Service).message(), "key does not match the service key envelope"},
      {CoreError::invalid_manifest("KYV 1.0 manifests carry exactly one file").message(),
       "invalid manifest: KYV 1.0 manifests carry exactly one file"},
      {CoreError::length_mismatch().message(), "plaintext length does not match the manifest"},
      {CoreError::invalid_key_file("too large").message(), "invalid key file: too large"},
      {CoreError::invalid_request("no recipients").message(), "invalid request: no recipients"},
  };
  // Non-fatal, so one run reports all texts that differ.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(CoreError, ConversionsKeepTheWrappedError) {
  const auto fe = FormatError::limit_exceeded("field count", 64);
  // Copy initialisation compiles only while the conversion stays implicit, so this line also
  // guards that.
  const CoreError from_format = fe;
  EXPECT_EQ(from_format.kind(), CoreError::Kind::Format);
  // Compares the whole stored error, so the name and limit must survive the wrapping along with
  // the kind.
  EXPECT_EQ(*from_format.format_error(), fe);
  const CoreError from_crypto = CryptoError::unsupported_suite(2);
  EXPECT_EQ(from_crypto.kind(), CoreError::Kind::Crypto);
  EXPECT_EQ(from_crypto.message(), "unsupported cipher suite 0x0002");
  const CoreError from_io = IoError::from_errno(ENOENT);
  EXPECT_EQ(from_io.kind(), CoreError::Kind::Io);
  EXPECT_EQ(from_io.io_error()->kind(), IoError::Kind::NotFound);
  // Asking for a family other than the stored one gives a null pointer, which callers can use as a
  // test.
  EXPECT_EQ(from_io.format_error(), nullptr);
  // An expected of a lower family converts through the error.
  std::expected<int, CoreError> r = std::unexpected(FormatError::trailing_data());
  EXPECT_EQ(r.error().message(), "integrity verification failed: unexpected data after the trailer");
}

TEST(Bounded, AppendsWholeChunksWithinCapacityOnly) {
  kyv_core::Bounded b(10);
  // Each run has its own fill value, so the final comparison would show bytes that were lost,
  // reordered or taken from the refused chunk of nines.
  const kyv_base::Bytes six(6, 1), four(4, 2), one(1, 3);
  ASSERT_TRUE(b.write_all(six));
  // 6 + 5 = 11 exceeds the capacity of 10, so the chunk is refused whole instead of being cut to
  // the 4 bytes that would fit.
  auto over = b.write_all(kyv_base::Bytes(5, 9));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "larger than the file says");
  EXPECT_EQ(CoreError(over.error()).message(), "I/O error: larger than the file says");
  EXPECT_EQ(b.size(), 6u);  // nothing of the refused chunk
  // The refusal does not disable the buffer: 6 + 4 = 10 fills it exactly.
  ASSERT_TRUE(b.write_all(four));
  // An empty write succeeds on a full buffer, whereas a single byte does not.
  ASSERT_TRUE(b.write_all({}));
  EXPECT_FALSE(b.write_all(one));
  EXPECT_TRUE(b.flush());
  kyv_base::Bytes want(six);
  want.insert(want.end(), four.begin(), four.end());
  EXPECT_EQ(kyv_base::Bytes(b.bytes().begin(), b.bytes().end()), want);
  auto taken = std::move(b).take();
  // Ordinary doubling from 6 bytes would reach 12, so an exact 10 shows that growth is held to the
  // capacity.
  EXPECT_EQ(taken.capacity(), 10u);  // grown as the data came, never past the capacity

  // A claim no memory could hold costs nothing until data arrives, and never throws.
  for (std::size_t claim : {std::numeric_limits<std::size_t>::max(), std::size_t(1) << 62}) {
    // Reserving either claim up front would throw, so constructing the buffer must not allocate
    // the claimed size.
    kyv_core::Bounded huge(claim);
    EXPECT_EQ(huge.capacity(), claim);
    ASSERT_TRUE(huge.write_all(six));
    ASSERT_TRUE(huge.write_all(kyv_base::Bytes(100000, 7)));
    EXPECT_EQ(huge.size(), 100006u);
    // The allowance is just under three times the 100006 bytes held, which leaves room for
    // geometric growth but not for anything scaled to the claim.
    EXPECT_LT(std::move(huge).take().capacity(), 300000u);
  }

  // With no capacity the same rule holds from the start: an empty write passes and one byte fails.
  kyv_core::Bounded zero(0);
  EXPECT_TRUE(zero.write_all({}));
  EXPECT_FALSE(zero.write_all(one));
}
