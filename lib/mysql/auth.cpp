/*
 * Computes the client's side of the MySQL login and decides, packet by packet, what it does next.
 * Start picks the first response, then OnPacket must get each later server packet in order, since
 * state_ records what may still arrive. Both take their responses from AuthResponse, which hashes
 * the password with the scramble or asks for a public key. When a key arrives, SendEncrypted
 * passes it to EncryptPassword. The scramble_ and method_ members link the steps: a method switch
 * replaces them, and later packets are read by the new values.
 */
#include "mysql/auth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace mysql {

namespace {

constexpr std::string_view kNative = "mysql_native_password";
constexpr std::string_view kCachingSha2 = "caching_sha2_password";
constexpr std::string_view kSha256 = "sha256_password";

// Used in both directions: it heads a server packet carrying extra data, and it is also the
// one-byte key request that AuthResponse returns for sha256_password.
constexpr uint8_t kMoreData = 0x01;
constexpr uint8_t kRequestPublicKey = 0x02;
constexpr uint8_t kFastAuthOk = 0x03;
constexpr uint8_t kFullAuth = 0x04;

// Digest of the concatenated parts, with EVP (the low-level SHA calls are deprecated).
void Digest(const EVP_MD* md, std::initializer_list<Bytes> parts, uint8_t* out) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  for (Bytes b : parts) EVP_DigestUpdate(ctx.get(), b.data(), b.size());
  EVP_DigestFinal_ex(ctx.get(), out, nullptr);
}

// SHA1(password) XOR SHA1(scramble[:20] + SHA1(SHA1(password))).
std::vector<uint8_t> NativeResponse(Bytes scramble, std::string_view password) {
  constexpr size_t kLen = 20;
  uint8_t stage1[kLen], stage2[kLen], mix[kLen];
  Digest(EVP_sha1(), {AsBytes(password)}, stage1);
  Digest(EVP_sha1(), {Bytes(stage1, kLen)}, stage2);
  // Only the first 20 scramble bytes enter the hash; the min keeps first() within a shorter
  // scramble.
  Digest(EVP_sha1(), {scramble.first(std::min<size_t>(scramble.size(), 20)), Bytes(stage2, kLen)},
         mix);
  std::vector<uint8_t> out(kLen);
  // The XOR can be undone by a server that stores only stage2: it recomputes mix, recovers stage1
  // and checks that its SHA1 equals stage2.
  for (size_t i = 0; i < kLen; ++i) out[i] = stage1[i] ^ mix[i];
  return out;
}

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + scramble).
std::vector<uint8_t> CachingSha2Response(Bytes scramble, std::string_view password) {
  constexpr size_t kLen = 32;
  uint8_t m1[kLen], m2[kLen], mix[kLen];
  Digest(EVP_sha256(), {AsBytes(password)}, m1);
  Digest(EVP_sha256(), {Bytes(m1, kLen)}, m2);
  // The double hash comes before the scramble here, the reverse of NativeResponse; swapping the
  // parts gives a different digest and a refused login.
  Digest(EVP_sha256(), {Bytes(m2, kLen), scramble}, mix);
  std::vector<uint8_t> out(kLen);
  for (size_t i = 0; i < kLen; ++i) out[i] = m1[i] ^ mix[i];
  return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, Error> AuthResponse(std::string_view method, Bytes scramble,
                                                        std::string_view password) {
  if (method == kNative) {
    // An empty password is answered with an empty response, not with a hash of the empty string.
    if (password.empty()) return std::vector<uint8_t>{};
    return NativeResponse(scramble, password);
  }
  if (method == kCachingSha2) {
    if (password.empty()) return std::vector<uint8_t>{};
    return CachingSha2Response(scramble, password);
  }
  if (method == kSha256) {
    // Without TLS the password only travels encrypted: ask for the server's key first.
    if (password.empty()) return std::vector<uint8_t>{0};
    return std::vector<uint8_t>{kMoreData};
  }
  if (method == "mysql_old_password") return std::unexpected(Other(kOldPassword));
  if (method == "mysql_clear_password") return std::unexpected(Other(kClearPassword));
  return std::unexpected(Other(kUnknownPlugin));
}

std::expected<std::vector<uint8_t>, std::string> EncryptPassword(std::string_view pem,
                                                                 Bytes scramble,
                                                                 std::string_view password) {
  // The mask below indexes modulo the scramble's size, so an empty scramble would divide by zero.
  if (scramble.empty()) return std::unexpected("empty scramble");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  if (!bio) return std::unexpected("out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return std::unexpected("no PEM public key found in the server's answer");
  // The extra zero byte is the terminating NUL, and it is masked too. With a 20-byte scramble, a
  // 25-character password gives 26 bytes, and byte 20 starts again at scramble[0].
  std::vector<uint8_t> plain(password.size() + 1, 0);
  std::copy(password.begin(), password.end(), plain.begin());
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= scramble[i % scramble.size()];
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  // With a null output the first EVP_PKEY_encrypt only stores the needed buffer size in n; the
  // padding must be set before it, since it applies to the initialized operation.
  size_t n = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) <= 0) {
    return std::unexpected("the server's public key is not a usable RSA key");
  }
  std::vector<uint8_t> out(n);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, plain.data(), plain.size()) <= 0) {
    return std::unexpected("RSA encryption of the password failed");
  }
  // The second call set n to the length actually written, which may be below the size first
  // reported.
  out.resize(n);
  // An ordinary fill just before the buffer is freed could be optimized away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

Authenticator::Authenticator(const Greeting& greeting, std::string_view password)
    : password_(password),
      scramble_(greeting.scramble.begin(), greeting.scramble.begin() + greeting.scramble_len),
      method_(greeting.plugin) {}

std::expected<void, Error> Authenticator::Start(std::string& method, std::vector<uint8_t>& response,
                                                std::string& fallback_note) {
  // A greeting that names no plugin is treated as mysql_native_password. The choice is kept in
  // method_ because HandleMoreData later branches on it.
  if (method_.empty()) method_ = kNative;
  auto r = AuthResponse(method_, scramble_, password_);
  if (!r) {
    // The note must be built before method_ is overwritten, as it quotes the refused name.
    fallback_note = "could not use requested auth plugin '" + method_ + "': " + r.error().text;
    method_ = kNative;
    r = AuthResponse(method_, scramble_, password_);
    if (!r) return std::unexpected(r.error());
  }
  method = method_;
  response = std::move(*r);
  return {};
}

Authenticator::Step Authenticator::Fail(Error e, std::string detail) {
  Step s;
  s.kind = Step::Kind::kFail;
  s.error = std::move(e);
  s.detail = std::move(detail);
  return s;
}

Authenticator::Step Authenticator::OnPacket(Bytes payload, std::vector<uint8_t>& out) {
  using F = Error::Fault;
  if (payload.empty()) {
    return Fail(Invalid(F::kTruncatedPacket), "empty packet during authentication");
  }
  uint8_t head = payload[0];
  // ERR and OK are handled before the state is looked at, so either one ends the exchange in any
  // state.
  if (head == kErrHeader) return Fail(ParseErr(payload));
  if (head == kOkHeader) {
    OkPacket ok;
    F why = F::kNone;
    if (!ParseOk(payload, ok, &why)) {
      return Fail(Invalid(why), "malformed OK packet during authentication");
    }
    return Step{Step::Kind::kDone, {}, {}};
  }
  switch (state_) {
    case State::kResult:
    case State::kAfterSwitch:
      if (head == kEofHeader) {
        if (state_ == State::kAfterSwitch) {
          return Fail(Invalid(F::kUnexpectedPacket),
                      "the server switched the authentication method twice");
        }
        // A method switch: the new method's name and, usually, a new scramble.
        std::string_view method = "mysql_old_password";
        Bytes data;
        // A switch request of the header byte alone keeps the name mysql_old_password, which
        // AuthResponse refuses.
        if (payload.size() > 1) {
          Cursor c(payload.subspan(1));
          Bytes name = c.NulString();
          if (!c.ok()) {
            return Fail(Invalid(FaultOf(c)), "malformed authentication switch request");
          }
          method = AsText(name);
          data = c.Rest();
          // Drops one trailing NUL, so 21 bytes become a 20-byte scramble; left in, it would
          // change the SHA-256 digest and the password mask.
          if (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
        }
        // Must precede AuthResponse, which has to answer the new scramble; without new data the
        // earlier one stays in force.
        if (!data.empty()) scramble_.assign(data.begin(), data.end());
        method_ = method;
        auto r = AuthResponse(method_, scramble_, password_);
        if (!r) return Fail(r.error());
        out = std::move(*r);
        state_ = State::kAfterSwitch;
        return Step{Step::Kind::kSend, {}, {}};
      }
      if (head == kMoreData) return HandleMoreData(payload.subspan(1), out);
      return Fail(Invalid(F::kUnexpectedPacket), "unexpected packet during authentication");
    case State::kPublicKey:
      if (head != kMoreData) {
        return Fail(Invalid(F::kUnexpectedPacket), "unexpected answer to the public key request");
      }
      return SendEncrypted(AsText(payload.subspan(1)), out);
    // The awaited OK or ERR has already returned above, so whatever reaches these states is out of
    // order.
    case State::kFastResult:
    case State::kFinal:
      return Fail(Invalid(F::kUnexpectedPacket), "unexpected packet at the end of authentication");
  }
  return Fail(Invalid(F::kUnexpectedPacket), "unexpected packet during authentication");
}

Authenticator::Step Authenticator::HandleMoreData(Bytes data, std::vector<uint8_t>& out) {
  if (method_ == kCachingSha2) {
    if (data.size() != 1) {
      Error::Fault why = data.empty() ? Error::Fault::kTruncatedPacket : Error::Fault::kExtraBytes;
      return Fail(Invalid(why), "malformed caching_sha2_password answer");
    }
    // Nothing is sent after the fast path succeeds; the caller reads on, and the OK packet that
    // follows finishes the login.
    if (data[0] == kFastAuthOk) {
      state_ = State::kFastResult;
      return Step{Step::Kind::kRead, {}, {}};
    }
    // The hash was not enough for the server, so its key is requested; the answer arrives in
    // State::kPublicKey.
    if (data[0] == kFullAuth) {
      out.assign(1, kRequestPublicKey);
      state_ = State::kPublicKey;
      return Step{Step::Kind::kSend, {}, {}};
    }
    return Fail(Invalid(Error::Fault::kCorruptValue), "malformed caching_sha2_password answer");
  }
  // Here the data is already the key, because the response to this method was the request for it.
  if (method_ == kSha256) return SendEncrypted(AsText(data), out);
  return Fail(Invalid(Error::Fault::kUnexpectedPacket),
              "unexpected authentication data for " + method_);
}

// Masks with the current scramble_, which is the switched one if a switch brought new data.
Authenticator::Step Authenticator::SendEncrypted(std::string_view pem, std::vector<uint8_t>& out) {
  auto enc = EncryptPassword(pem, scramble_, password_);
  if (!enc) return Fail(Invalid(Error::Fault::kBadPublicKey), enc.error());
  out = std::move(*enc);
  state_ = State::kFinal;
  return Step{Step::Kind::kSend, {}, {}};
}

}  // namespace mysql
