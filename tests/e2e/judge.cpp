// How the soak judges an answer: right, right only during a database outage (503 with
// Retry-After: a stored link is never "not found"), or wrong.
#include "wire.h"
#include "workload.h"

namespace soak {
namespace {

using namespace wire;

// A short, printable rendering of bytes for failure messages.
std::string Show(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  // The limit applies to the rendered text, where one escaped byte takes four characters, so the
  // loop can end at up to 163. The backslash is escaped as well, to keep it distinct from an
  // escape.
  for (std::size_t i = 0; i < s.size() && out.size() < 160; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() >= 160) out += "...";
  return out;
}

std::string Describe(const Answer& a) {
  return "status " + std::to_string(a.status) + " body[" + std::to_string(a.body.size()) + "] \"" +
         Show(a.body) + "\"";
}
bool IsShortLink(std::string_view body, std::string_view host, std::string& token) {
  // The 5 is a slash and a token of four characters. The size is compared first, which makes
  // reading body[host.size()] valid. token is written only on success.
  if (body.size() != host.size() + 5 || !body.starts_with(host) || body[host.size()] != '/') {
    return false;
  }
  std::string_view t = body.substr(host.size() + 1);
  for (char c : t) {
    if (kTokenAlphabet.find(c) == std::string_view::npos) return false;
  }
  token = std::string(t);
  return true;
}
}  // namespace

std::string Workload::ExpectedLocation(std::string_view link) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Blanks at the ends of a header value are not part of it (HTTP reads them as optional white
  // space), so the service drops them; a link's trailing blank lives on in the body only.
  while (!link.empty() && (link.back() == ' ' || link.back() == '\t')) link.remove_suffix(1);
  std::string out;
  for (char c : link) {
    unsigned char b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up become lowercase percent escapes: C3 A9 turns into "%c3%a9". ASCII passes
    // unchanged, including a percent sign already in the link.
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}
// Kinds that depend on the database are judged in the switch; kUnknown leaves it after its outage
// test and, like the kinds under default, is compared with the want_ fields below. kOutage says
// only that the answer has the form of an outage answer. The time is not known here;
// Ledger::JudgeOutage compares times with the outage.
Judgement Workload::Judge(const Planned& p, const Answer& a) const {
  Judgement j;
  // Fills the shared j and returns a copy, so a check can return the result directly. A token
  // stored earlier stays in it.
  auto wrong = [&](std::string why, std::string detail = "") {
    j.verdict = Verdict::kWrong;
    j.why = std::move(why);
    j.detail = p.label + ": " + (detail.empty() ? "" : detail + "; ") + "got " + Describe(a);
    return j;
  };
  switch (p.kind) {
    case Kind::kShortenNew:
    case Kind::kShortenRepeat:
    case Kind::kSlowBody:
    case Kind::kVerifyShorten:
      if (a.status == 200) {
        // The service picks the token, so only its form can be checked here; j.token carries it
        // out. Whether it clashes with another link is for Ledger::ShortLink to find.
        if (!IsShortLink(a.body, host_, j.token)) return wrong("not a short link");
        if (a.Header("Content-Type") != "text/plain; charset=utf-8") {
          return wrong("wrong Content-Type", a.Header("Content-Type"));
        }
        j.verdict = Verdict::kOk;
        return j;
      }
      // Status, body and Retry-After must all match, or the 503 counts as wrong. The body text
      // here differs from the one the lookups below expect.
      if (a.status == 503 && a.body == "Service Unavailable" && a.Header("Retry-After") == "1") {
        j.verdict = Verdict::kOutage;
        return j;
      }
      return wrong("unexpected answer to a shorten");
    case Kind::kUnshorten:
    case Kind::kVerifyUnshorten:
      if (a.status == 200 && a.body == p.link) {
        j.verdict = Verdict::kOk;
        return j;
      }
      if (a.status == 503 && a.body == "503 service unavailable" &&
          a.Header("Retry-After") == "1") {
        j.verdict = Verdict::kOutage;
        return j;
      }
      // A success with the wrong link is reported apart from other surprises, because it means
      // that tokens or answers were mixed up.
      if (a.status == 200) {
        return wrong("CROSSED: a token gives another link",
                     "should be [" + std::to_string(p.link.size()) + "] \"" + Show(p.link) + "\"");
      }
      return wrong("unexpected answer to an unshorten");
    case Kind::kRedirect:
    case Kind::kVerifyRedirect:
      if (a.status == 303) {
        if (a.Header("Location") != p.want_location) {
          return wrong("wrong Location", "Location \"" + Show(a.Header("Location")) +
                                             "\" should be \"" + Show(p.want_location) + "\"");
        }
        if (a.body != p.want_body) return wrong("wrong body", "should be " + Show(p.want_body));
        if (a.Header("Content-Type") != p.want_type) {
          return wrong("wrong Content-Type", a.Header("Content-Type"));
        }
        j.verdict = Verdict::kOk;
        return j;
      }
      // The answer to a HEAD request has no body even in an outage, so the expected text depends
      // on no_body.
      if (a.status == 503 && a.body == (p.no_body ? "" : "503 service unavailable") &&
          a.Header("Retry-After") == "1") {
        j.verdict = Verdict::kOutage;
        return j;
      }
      return wrong("unexpected answer to a redirect");
    case Kind::kUnknown:
      // Not found needs an answer from the database; while it is away, "try again".
      if (a.status == 503 && a.body == (p.no_body ? "" : "503 service unavailable") &&
          a.Header("Retry-After") == "1") {
        j.verdict = Verdict::kOutage;
        return j;
      }
      break;
    default:
      break;
  }
  if (a.status != p.want_status) {
    return wrong("wrong status", "should be " + std::to_string(p.want_status));
  }
  // The body has its own flag because an empty body can be a real expectation, as for HEAD. For
  // type and location below, an empty value means that nothing is compared.
  if (p.check_body && a.body != p.want_body) {
    return wrong("wrong body", "should be [" + std::to_string(p.want_body.size()) + "] \"" +
                                   Show(p.want_body) + "\"");
  }
  if (!p.want_type.empty() && a.Header("Content-Type") != p.want_type) {
    return wrong("wrong Content-Type",
                 "\"" + a.Header("Content-Type") + "\" should be " + p.want_type);
  }
  if (!p.want_location.empty() && a.Header("Location") != p.want_location) {
    return wrong("wrong Location", "\"" + Show(a.Header("Location")) + "\"");
  }
  // Checked one way only: an answer that closes the connection when closes is false still passes.
  if (p.closes && !a.Closes()) return wrong("the connection should close after this answer");
  j.verdict = Verdict::kOk;
  return j;
}
}  // namespace soak
