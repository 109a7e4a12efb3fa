/*
 * Exercises authenticated encryption of byte blobs and the chain of keys built on it. A device
 * key, read from a file or derived from the system volume, protects both the private key on disk
 * and each delivered master key; the installed master key then opens further blobs. The volume
 * source, the derivation texts and the master key are process-wide, so the key chain fixture sets
 * them up before each test and clears the source and the master key afterwards. Failures are told
 * apart by how their messages begin.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/keys.hpp"
#include "fakes/temp_dir.hpp"
#include "log_capture.hpp"

namespace {

using crypto::Bytes;

// Reads two digits per byte, so "0388" gives 0x03, 0x88. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hexadecimal digit.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

// EVP_EncodeBlock also writes a terminating NUL that its return value leaves out, hence the extra
// byte and the later resize. For 60 bytes the buffer is 4 * 20 + 1 = 81 and the text is 80
// characters.
std::string Base64(const Bytes& b) {
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// An MD5 digest is 16 bytes long, which is also a valid AES-128 key length, so the digest can
// serve directly as a key.
Bytes Md5(std::string_view text) {
  Bytes d(16);
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d.data(), &len, EVP_md5(), nullptr);
  return d;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test. The
// details after the opening parenthesis stay free to vary.
bool StartsWith(const core::Error& e, std::string_view prefix) { return e.Message().rfind(prefix, 0) == 0; }

TEST(Cipher, RoundTripsForEveryKeySize) {
  for (std::size_t keyLen : {16, 24, 32}) {
    for (std::size_t n : {0, 1, 15, 16, 100}) {
      SCOPED_TRACE(testing::Message() << keyLen << "/" << n);
      Bytes key = Filled(keyLen, 0x42), plain = Filled(n, 0x17);
      auto blob = crypto::Encrypt(plain, key);
      ASSERT_TRUE(blob) << blob.error().Message();
      // The overhead is a 12-byte nonce plus a 16-byte tag. GCM does not pad, so 15 bytes become
      // 43 and 16 become 44.
      EXPECT_EQ(blob->size(), n + 28);
      auto back = crypto::Decrypt(*blob, key);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, plain);
    }
  }
}

TEST(Cipher, BlobIsNonceCiphertextTag) {
  // Known answers for AES-128-GCM with a zero key and a zero nonce.
  Bytes key(16), nonce(12);
  // With no ciphertext, the smallest valid blob is nonce plus tag, 28 bytes in all.
  Bytes emptyBlob = nonce;
  for (auto b : FromHex("58e2fccefa7e3061367f1d57a4e7455a")) emptyBlob.push_back(b);
  auto empty = crypto::Decrypt(emptyBlob, key);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  Bytes blob = nonce;
  // These 32 bytes are 16 of ciphertext followed by the 16-byte tag, which is why 16 plaintext
  // bytes come back.
  for (auto b : FromHex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf")) blob.push_back(b);
  auto plain = crypto::Decrypt(blob, key);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, Bytes(16));
}

TEST(Cipher, FreshNonceForEveryEncryption) {
  Bytes key = Filled(32, 1), plain = Filled(5, 2);
  auto a = crypto::Encrypt(plain, key), b = crypto::Encrypt(plain, key);
  ASSERT_TRUE(a && b);
  // Only the leading 12 bytes are compared. Repeating a nonce under one key breaks the guarantees
  // of GCM, so equal nonces matter even when the plaintexts are the same.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
}

TEST(Cipher, AnyChangedByteOrTruncationFailsToDecrypt) {
  Bytes key = Filled(16, 9), plain = Filled(6, 3);
  auto blob = crypto::Encrypt(plain, key);
  ASSERT_TRUE(blob);
  // The blob is 6 + 28 = 34 bytes, so the flipped bit visits the nonce (0 to 11), the ciphertext
  // (12 to 17) and the tag (18 to 33).
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= 0x01;
    auto r = crypto::Decrypt(bad, key);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(StartsWith(r.error(), "Failed to decrypt (")) << r.error().Message();
  }
  // The lengths cover no data, a partial nonce, a nonce alone, one byte under the 28-byte minimum,
  // and the whole blob less its last byte.
  for (std::size_t len : {0, 11, 12, 27, 33}) {
    auto r = crypto::Decrypt(Bytes(blob->begin(), blob->begin() + static_cast<long>(len)), key);
    ASSERT_FALSE(r) << len;
    EXPECT_TRUE(StartsWith(r.error(), "Failed to decrypt (")) << r.error().Message();
  }
  auto wrongKey = crypto::Decrypt(*blob, Filled(16, 10));
  ASSERT_FALSE(wrongKey);
  EXPECT_TRUE(StartsWith(wrongKey.error(), "Failed to decrypt ("));
}

TEST(Cipher, KeyOfAnotherLengthFailsToMakeTheCipher) {
  for (std::size_t keyLen : {0, 8, 15, 17, 31, 33, 64}) {
    Bytes key = Filled(keyLen, 1);
    auto e = crypto::Encrypt(Filled(4, 0), key);
    // Forty bytes is more than the 28-byte minimum, so the key length is what this call must
    // reject.
    auto d = crypto::Decrypt(Filled(40, 0), key);
    ASSERT_FALSE(e);
    ASSERT_FALSE(d);
    EXPECT_TRUE(StartsWith(e.error(), "Failed to new cipher (")) << e.error().Message();
    EXPECT_TRUE(StartsWith(d.error(), "Failed to new cipher (")) << d.error().Message();
  }
}

// Both fields are read on each call, so a test can change the identifier or start failures while
// the key code already holds this object.
class FakeVolume : public crypto::ISystemVolumeUuid {
 public:
  core::Result<std::string> GetSystemVolumeUuid() override {
    if (fail) return core::Fail(core::Error("volume query refused"));
    return uuid;
  }
  std::string uuid = "0b0b0b0b-1111-2222-3333-444455556666";
  bool fail = false;
};

// A data folder, a volume UUID double, and an empty master key.
class KeyChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::SetSystemVolumeUuid(volume);
    crypto::SetKey2Texts(crypto::DefaultKey2Texts());
    crypto::ResetMasterKeyForTest();
  }
  // The source and the master key outlive the fixture unless cleared, and would otherwise carry
  // over into the next test.
  void TearDown() override {
    crypto::SetSystemVolumeUuid(nullptr);
    crypto::ResetMasterKeyForTest();
  }
  // Computes the expected key separately from the code under test. It reads the current
  // identifier, so the result follows any change a test makes to it.
  Bytes DerivedKey() const {
    auto t = crypto::DefaultKey2Texts();
    return Md5(t.prefix + volume->uuid + t.suffix);
  }
  // The master key as the cloud delivers it.
  std::string Deliver(const Bytes& master) {
    // The device key is fetched at the time of the call, so the volume double must be working and
    // must not change before the delivery is opened.
    auto key = crypto::GetKey2();
    EXPECT_TRUE(key);
    auto blob = crypto::Encrypt(master, *key);
    EXPECT_TRUE(blob);
    return Base64(*blob);
  }
  // A failed decryption gives an empty vector, which cannot equal the non-empty values the tests
  // compare it with.
  Bytes OpenWithMaster(const Bytes& blob) {
    auto p = crypto::MasterDecrypt(blob);
    if (!p) return {};
    return Bytes((*p)->raw().begin(), (*p)->raw().end());
  }

  fakes::DataFolder d;
  std::shared_ptr<FakeVolume> volume = std::make_shared<FakeVolume>();
};

TEST_F(KeyChainTest, DeviceKeyIsK2ContentElseDerivedFromTheVolume) {
  auto t = crypto::DefaultKey2Texts();
  EXPECT_EQ(t.prefix.size(), 24u);
  EXPECT_EQ(t.suffix.size(), 9u);

  auto derived = crypto::GetKey2();
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, DerivedKey());
  volume->uuid = "another-volume";
  // The key has to be derived again on each call; a cached one would still match the earlier
  // identifier.
  EXPECT_EQ(*crypto::GetKey2(), DerivedKey());
  EXPECT_NE(*crypto::GetKey2(), *derived);

  // The volume now refuses queries, so success shows that the file's content is enough by itself.
  // Its 24 bytes are used as they are, without hashing.
  d.Write("k2", std::string(24, 'K'));
  volume->fail = true;
  auto fromFile = crypto::GetKey2();
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(*fromFile, Filled(24, 'K'));
}

TEST_F(KeyChainTest, VolumeFailureIsLoggedAndReturned) {
  crypto_test::LogCapture logs;
  volume->fail = true;
  auto key = crypto::GetKey2();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Message(), "volume query refused");
  EXPECT_TRUE(logs.Contains("GetSystemVolumeUuid failed, volume query refused"));

  crypto::SetSystemVolumeUuid(nullptr);
  EXPECT_FALSE(crypto::GetKey2());
}

TEST_F(KeyChainTest, PrivateKeyRoundTripsAndFollowsTheDeviceKey) {
  const std::string text = "MIIEpAIBAAKCAQEAprivatekeytext==";
  ASSERT_TRUE(crypto::SetPrivateKey(text));
  EXPECT_TRUE(fakes::OwnerOnlyMode(d / "private.key"));
  // The text is 32 characters, so the file holds 60 bytes: the raw blob, with no text encoding
  // around it.
  EXPECT_EQ(std::filesystem::file_size(d / "private.key"), text.size() + 28);
  EXPECT_EQ(d.Read("private.key").find("privatekeytext"), std::string::npos);

  auto back = crypto::GetPrivateKey();
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, text);

  // A new identifier derives another device key, so the tag check on the stored file fails and the
  // private key can no longer be read.
  volume->uuid = "a-new-system-volume";
  auto lost = crypto::GetPrivateKey();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(StartsWith(lost.error(), "Failed to decrypt ("));
}

TEST_F(KeyChainTest, MasterDecryptBeforeAnyMasterKeyFailsToMakeTheCipher) {
  EXPECT_TRUE(crypto::MasterKeyIsEmpty());
  // The blob is long enough to be valid, so the error comes from the empty key, as with the
  // zero-length key in the cipher tests.
  auto r = crypto::MasterDecrypt(Filled(40, 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error(), "Failed to new cipher (")) << r.error().Message();
}

TEST_F(KeyChainTest, DeliveredMasterKeyOpensTheRandomKeyAndIsReplacedByTheNext) {
  const Bytes masterA = Filled(32, 0xA1), masterB = Filled(32, 0xB2), random = Filled(48, 0x5C);
  auto underA = crypto::Encrypt(random, masterA);
  auto underB = crypto::Encrypt(random, masterB);
  ASSERT_TRUE(underA && underB);

  ASSERT_TRUE(crypto::DecryptMasterKey(Deliver(masterA)));
  EXPECT_FALSE(crypto::MasterKeyIsEmpty());
  EXPECT_EQ(OpenWithMaster(*underA), random);
  auto wrong = crypto::MasterDecrypt(*underB);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(StartsWith(wrong.error(), "Failed to decrypt ("));

  ASSERT_TRUE(crypto::DecryptMasterKey(Deliver(masterB)));
  EXPECT_EQ(OpenWithMaster(*underB), random);
  // Only one master key is held at a time: after the second delivery, blobs made under the first
  // no longer open.
  EXPECT_FALSE(crypto::MasterDecrypt(*underA));
}

TEST_F(KeyChainTest, FailedDeliveryLeavesThePreviousMasterKey) {
  const Bytes master = Filled(16, 0x33), random = Filled(16, 0x44);
  auto blob = crypto::Encrypt(random, master);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(crypto::DecryptMasterKey(Deliver(master)));

  // This is a well-formed blob under a key other than the device key, so it gets past Base64
  // decoding and fails only at decryption.
  auto otherDevice = crypto::Encrypt(Filled(16, 0x55), Filled(16, 0x66));
  ASSERT_TRUE(otherDevice);
  // The malformed texts have characters outside the alphabet, a length that is not a multiple of
  // four, padding in the middle, and too much padding.
  for (std::string bad : {std::string("not base64!"), std::string("abc"), std::string("ab=c"), std::string("a==="),
                          Base64(*otherDevice)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(crypto::DecryptMasterKey(bad));
    EXPECT_EQ(OpenWithMaster(*blob), random);
  }
}

TEST_F(KeyChainTest, SecretsNeverReachTheLog) {
  crypto_test::LogCapture logs;
  const Bytes master = Filled(32, 0x7E);
  ASSERT_TRUE(crypto::DecryptMasterKey(Deliver(master)));
  auto blob = crypto::Encrypt(Filled(16, 0x21), master);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(crypto::MasterDecrypt(*blob));
  // Failing calls run inside the capture too, so whatever they log is searched along with the
  // rest.
  EXPECT_FALSE(crypto::MasterDecrypt(Filled(30, 0)));
  ASSERT_TRUE(crypto::SetPrivateKey("private-key-text"));
  ASSERT_TRUE(crypto::GetPrivateKey());
  volume->fail = true;
  EXPECT_FALSE(crypto::GetKey2());

  const std::string log = logs.Text();
  auto t = crypto::DefaultKey2Texts();
  // Byte 0x7E is the character '~', so the master key would show up as a run of tildes. The
  // four-character entry also catches a fragment of it.
  for (const std::string& secret : {t.prefix, t.suffix, std::string("private-key-text"), std::string(32, '\x7E'),
                                    std::string("~~~~")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
