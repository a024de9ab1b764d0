// The soak's request mix: what each client sends next and what the service must answer to it.
// Links are varied on purpose (non-ASCII and invalid UTF-8 bytes, letter-case and trailing-blank
// twins, blanks and "#" in paths, opaque links, bare paths, links up to 8 KiB) so that a store
// that folds, trims or truncates anything hands one link's token to another and is caught.
// Used by soak.cpp on its single client thread; nothing here is thread-safe.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"

namespace soak {

enum class Kind {
  kShortenNew,
  kShortenRepeat,
  kUnshorten,
  kRedirect,
  kUnknown,
  kStatic,
  kBad,
  kSlowHead,
  kSlowBody,
  kProbe,
  kVerifyShorten,  // after the run: a link refused by a token race, shortened again
  kVerifyUnshorten,
  kVerifyRedirect,
  kCount
};
const char* KindName(Kind k);
// The kinds that send a link to /api/shorten.
bool IsShorten(Kind k);

// One request and the answer it must get.
struct Planned {
  Kind kind = Kind::kStatic;
  std::string label;     // names the case in failure messages
  std::string wire;      // the request exactly as sent
  bool no_body = false;  // HEAD: the answer has no body
  // kShortenNew, kShortenRepeat, kSlowBody: the link sent; kUnshorten, kRedirect: the link the
  // token must lead to.
  std::string link;
  std::string token;
  // The fixed answer of kUnknown, kStatic, kBad, kSlowHead, kProbe: the status, and the body and
  // Content-Type when not empty (check_body: the body must be exactly want_body).
  int want_status = 0;
  bool check_body = false;
  std::string want_body;
  std::string want_type;
  // kRedirect: the Location and, unless empty, the body of the 303.
  std::string want_location;
  bool closes = false;  // the service closes the connection after this answer
};

// What an answer says about the service.
enum class Verdict {
  kOk,
  kOutage,  // the answer the service gives while the database is away
  kWrong
};

struct Judgement {
  Verdict verdict = Verdict::kWrong;
  std::string why;     // for kWrong: what is wrong, in a few fixed words
  std::string detail;  // for kWrong: the request and the answer
  std::string token;   // for a shorten answered with a short link
};

// The static files the mix asks for, read from the working directory (the repository root).
struct Files {
  std::string style_css;
  std::string qr_js;
  std::string favicon_svg;
  std::string about_html;
  // False with a message when one cannot be read.
  bool Load(std::string& error);
};

// A short link's token pair as stored by the ledger.
struct KnownLink {
  std::string token;
  std::string link;
};

class Workload {
 public:
  Workload(std::string public_host, std::string nonce, Files files);

  // The next request of a normal client. `known` holds the pairs answered so far (may be empty).
  Planned Next(std::mt19937_64& rng, const std::vector<KnownLink>& known);

  // Requests for verification and for the probe.
  Planned Unshorten(const KnownLink& k, Kind kind) const;
  Planned Redirect(const KnownLink& k, Kind kind, std::string_view method) const;
  Planned Probe() const;
  Planned ShortenAgain(const std::string& link) const;
  // A slow client's request: whole head for kSlowHead; for kSlowBody `head_size` is where the
  // body starts, so the client can send the head at once and trickle the body.
  Planned Slow(Kind kind, int id, std::size_t& head_size) const;

  // A fresh link that no earlier call returned (twin links share all but case or a blank).
  std::string NewLink(std::mt19937_64& rng);

  // Judges `a` as the answer to `p`.
  Judgement Judge(const Planned& p, const Answer& a) const;

  // The Location a redirect to `link` carries: bytes of 128 and above as lower-case %xx, and
  // no trailing blanks.
  static std::string ExpectedLocation(std::string_view link);

 private:
  Planned Shorten(Kind kind, std::string link, std::mt19937_64& rng) const;
  Planned Static(std::mt19937_64& rng) const;
  Planned Bad(std::mt19937_64& rng) const;
  Planned Unknown(std::mt19937_64& rng) const;

  std::string host_;
  std::string nonce_;
  Files files_;
  std::uint64_t counter_ = 0;
};

}  // namespace soak
