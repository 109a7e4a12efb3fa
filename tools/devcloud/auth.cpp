/*
 * Decides whether a device's opening request is accepted, and on success returns the stored device
 * record. CheckHandshake rebuilds the request in the signature library's form, reads the claimed
 * identity from the client-info header and looks that device up in the DeviceStore. The identity
 * is only a claim until VerifySignature accepts the request's sign string under the public key
 * stored for that device, so no record is returned before that step.
 */
#include "devcloud/auth.hpp"

#include <memory>

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "core/format.hpp"
#include "core/json.hpp"
#include "protocol/records.hpp"
#include "signature/base64.hpp"
#include "signature/request.hpp"
#include "signature/sign_string.hpp"

namespace devcloud {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The null structure argument lets the decoder accept both PEM forms of an RSA public key. The
// decoder writes the key to raw, which the caller owns, so raw goes into a unique_ptr before ok is
// tested and is freed on the failure path too.
core::Result<std::unique_ptr<EVP_PKEY, PkeyFree>> ReadPublicKey(std::string_view pem) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!dctx) return core::Fail("no decoder for RSA public keys");
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t len = pem.size();
  bool ok = OSSL_DECODER_from_data(dctx.get(), &data, &len) == 1 && raw != nullptr;
  // OpenSSL's error queue belongs to the thread; entries left here could be taken for the failure
  // of a later call on it.
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  if (!ok) return core::Fail("registered public key is not an RSA public key in PEM");
  return key;
}

}  // namespace

core::Status VerifySignature(std::string_view publicKeyPem, std::string_view data, std::string_view signatureB64) {
  auto key = ReadPublicKey(publicKeyPem);
  if (!key) return core::Fail(key.error());
  auto sig = signature::Base64Decode(signatureB64);
  if (!sig) return core::Fail(core::Wrapf(sig.error(), "signature is not Base64: {}", sig.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Owned by ctx once the init call has set it, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  // The && chain stops at the first failure, which keeps pctx from being used unset.
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative number for an
  // error, hence the comparison with 1 rather than a test for non-zero.
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key->get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  ERR_clear_error();
  if (!ok) return core::Fail("signature does not verify");
  return core::Ok();
}

core::Result<DeviceRecord> CheckHandshake(const HandshakeRequest& in, const DeviceStore& devices) {
  signature::Request req;
  req.Method = in.method;
  auto url = signature::ParseUrl(in.target);
  if (!url) return core::Fail(core::Wrapf(url.error(), "bad request target: {}", url.error()));
  req.URL = std::move(*url);
  req.Host = in.host;
  req.Headers = in.headers;
  if (!in.body.empty()) req.Body = in.body;

  std::string_view infoText = req.GetHeader(signature::kUserInfoHeader);
  if (infoText.empty()) return core::Fail(core::Errorf("no {} header", signature::kUserInfoHeader));
  auto infoBytes = signature::Base64Decode(infoText);
  if (!infoBytes) return core::Fail(core::Errorf("{} is not Base64", signature::kUserInfoHeader));
  auto info = core::json::Decode<protocol::WebsocketClientInfo>(
      std::string_view(reinterpret_cast<const char*>(infoBytes->data()), infoBytes->size()));
  if (!info) return core::Fail(core::Wrapf(info.error(), "{} is not a client info record: {}", signature::kUserInfoHeader, info.error()));
  if (info->Role != protocol::kClientRoleDevice) return core::Fail(core::Errorf("role {} is not a device", core::Quoted{info->Role}));

  auto device = devices.Find(info->ID);
  if (!device) return core::Fail(device.error());
  // Knowing an enrolled UUID is not enough: the header must also name the tenant in that device's
  // stored record.
  if (device->tenant != info->Company) {
    return core::Fail(core::Errorf("device {} is not enrolled in tenant {}", device->uuid, core::Quoted{info->Company}));
  }

  std::string_view sig = req.GetHeader(signature::kSignatureHeader);
  if (sig.empty()) return core::Fail(core::Errorf("no {} header", signature::kSignatureHeader));
  auto signString = signature::GetSignString(req);
  if (!signString) return core::Fail(core::Wrapf(signString.error(), "sign string: {}", signString.error()));
  if (auto st = VerifySignature(device->public_key_pem, *signString, sig); !st) {
    return core::Fail(core::Wrapf(st.error(), "device {}: {}", device->uuid, st.error()));
  }
  return device;
}

}  // namespace devcloud
