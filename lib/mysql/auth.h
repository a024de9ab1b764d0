// The login's authentication exchange as a sans-I/O state machine, and the crypto it needs.
//
// Start() gives the response that goes into the login packet for the method the greeting names;
// OnPacket() takes each packet the server sends afterwards and says what to do next: send the
// payload it wrote, read another packet, done, or fail. Methods: mysql_native_password,
// caching_sha2_password and sha256_password (on this unencrypted connection their full login
// asks the server for its RSA public key and sends the password XOR the scramble encrypted with
// RSA-OAEP); a method switch by the server is followed once; mysql_old_password and
// mysql_clear_password are refused. Used by Connection; unit-tested against scripted packets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mysql/error.h"
#include "mysql/packet.h"
#include "mysql/protocol.h"

namespace mysql {

// The response of `method` to `scramble`; kOther with the method's refusal or
// "this authentication plugin is not supported" when none can be computed.
std::expected<std::vector<uint8_t>, Error> AuthResponse(std::string_view method, Bytes scramble,
                                                        std::string_view password);

// RSA-OAEP (SHA-1) encryption of (password + NUL) XOR the scramble, under a PEM public key.
std::expected<std::vector<uint8_t>, std::string> EncryptPassword(std::string_view pem,
                                                                 Bytes scramble,
                                                                 std::string_view password);

class Authenticator {
 public:
  struct Step {
    enum class Kind { kSend, kRead, kDone, kFail } kind = Kind::kRead;
    Error error;         // for kFail
    std::string detail;  // for a kFail of kind kInvalid: what was wrong, for the diagnostic
  };

  Authenticator(const Greeting& greeting, std::string_view password);

  // The method named in the login packet and its response. When the greeting's method cannot
  // give one, the login falls back to mysql_native_password (`fallback_note` tells why).
  std::expected<void, Error> Start(std::string& method, std::vector<uint8_t>& response,
                                   std::string& fallback_note);

  // Handles one packet from the server; for kSend the payload to send is in `out`.
  Step OnPacket(Bytes payload, std::vector<uint8_t>& out);

 private:
  enum class State { kResult, kAfterSwitch, kFastResult, kPublicKey, kFinal };
  Step Fail(Error e, std::string detail = {});
  Step HandleMoreData(Bytes data, std::vector<uint8_t>& out);
  Step SendEncrypted(std::string_view pem, std::vector<uint8_t>& out);

  std::string password_;
  std::vector<uint8_t> scramble_;
  std::string method_;
  State state_ = State::kResult;
};

}  // namespace mysql
