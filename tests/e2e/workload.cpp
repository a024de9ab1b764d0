/*
 * Builds the soak's requests as ready-to-send HTTP text, each packed in a Planned together with
 * what its answer is to be held against. Next draws one request of the normal mix: it either has
 * NewLink invent a long link and Shorten frame it, or picks a link the ledger already knows and
 * repeats, unshortens or follows it. Unshorten and Redirect also serve the verification after the
 * run, which passes its own kind, while Probe, Slow and ShortenAgain serve clients outside the
 * mix. The pages compared byte for byte come from Files, which must be loaded before it is moved
 * into the Workload. Planning advances one shared counter, so it belongs on a single thread.
 */
#include "workload.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "wire.h"

namespace soak {
namespace {

using namespace wire;

// Binary mode keeps the bytes exactly as stored, since they are compared with served bodies. An
// empty file succeeds with an empty `out`; a file that cannot be opened leaves `out` untouched.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}
}  // namespace

// These words start the ledger's failure categories, so two kinds sharing a name would be counted
// together. With no default case, a compiler that checks enum switches can point out a kind left
// out here.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kShortenNew:
      return "shorten-new";
    case Kind::kShortenRepeat:
      return "shorten-repeat";
    case Kind::kUnshorten:
      return "unshorten";
    case Kind::kRedirect:
      return "redirect";
    case Kind::kUnknown:
      return "unknown-token";
    case Kind::kStatic:
      return "static-and-pages";
    case Kind::kBad:
      return "bad-request";
    case Kind::kSlowHead:
      return "slow-head";
    case Kind::kSlowBody:
      return "slow-body";
    case Kind::kProbe:
      return "probe";
    case Kind::kVerifyShorten:
      return "verify-shorten";
    case Kind::kVerifyUnshorten:
      return "verify-unshorten";
    case Kind::kVerifyRedirect:
      return "verify-redirect";
    case Kind::kCount:
      break;
  }
  return "?";
}

// The kinds whose `link` is being stored rather than looked up. The clients pass that link on with
// an outage answer for these kinds alone, so a new shortening kind must be added here too.
bool IsShorten(Kind k) {
  return k == Kind::kShortenNew || k == Kind::kShortenRepeat || k == Kind::kSlowBody ||
         k == Kind::kVerifyShorten;
}

// Paths are relative to the working directory. Stops at the first unreadable file, so `error`
// names that one and earlier members may already be filled.
bool Files::Load(std::string& error) {
  const std::pair<const char*, std::string*> files[] = {
      {"assets/style.css", &style_css},
      {"assets/qr.js", &qr_js},
      {"assets/favicon.svg", &favicon_svg},
      {"sites/about.html", &about_html},
  };
  for (const auto& [path, out] : files) {
    if (!ReadFile(path, *out)) {
      error = std::string("cannot read ") + path + " (run from the repository root)";
      return false;
    }
  }
  if (qr_js.size() < 1100) {
    error = "assets/qr.js is shorter than the range the soak asks for";
    return false;
  }
  return true;
}

Workload::Workload(std::string public_host, std::string nonce, Files files)
    : host_(std::move(public_host)), nonce_(std::move(nonce)), files_(std::move(files)) {}

// The nonce separates runs and the counter separates links within a run, so a link does not match
// a row stored earlier. Of 20 equally likely rolls, 7 give an ordinary https link and the rest
// share out the awkward shapes.
std::string Workload::NewLink(std::mt19937_64& rng) {
  std::uint64_t id = counter_++;
  std::string n = nonce_ + "-" + std::to_string(id);
  // Twins: two consecutive ids share one base and differ only in letter case or one blank.
  std::string twin = nonce_ + "-t" + std::to_string(id / 2);
  switch (Pick(rng, 20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: {
      std::string link = "https://h" + std::to_string(id % 7) + ".soak.example/" + n + "/" +
                         RandomText(rng, kPlainBytes, Pick(rng, 40));
      // Quotes and ampersands here must survive storage unchanged and come back through HtmlEscape
      // in the redirect page.
      if (Pick(rng, 2) == 0) link += "?q=" + RandomText(rng, kPlainBytes, 8) + "&x='y'&z=\"w\"";
      if (Pick(rng, 4) == 0) link += "%41%e2%82%AC";
      return link;
    }
    case 7:
    case 8:
      return "https://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/"
             "\xe3\x83\x91\xe3\x82\xb9/" +
             n + "?\xc3\xbc=\xc3\xa4&k=<v>";
    case 9:
      // Bytes that are not UTF-8 at all.
      return "http://soak.example/" + n + "/\xff\xfe\x80?\xc3(\xa0";
    case 10:
    // Ids 6 and 7 both get base t3, and 7 is upper-cased throughout, scheme and host included.
    // Each id rolls its own shape, so a pair arises only when both land in this case. A lookup
    // that ignored case would give both links one token.
    case 11: {
      std::string link = "https://Case.Example/" + twin + "/MiXeD/Path";
      if (id % 2 == 1) {
        for (char& c : link) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      return link;
    }
    case 12:
    case 13:
      return "https://blank.soak.example/" + twin + (id % 2 == 1 ? " " : "");
    case 14:
    case 15: {
      std::string link = "https://long.soak.example/" + n + "/";
      // The total length is 1024 to 8191 bytes. The prefix must stay below 1024, or the unsigned
      // subtraction on the next line would wrap; a 60-byte prefix and a length of 1024 leave 964
      // random bytes.
      std::size_t length = 1024 + Pick(rng, 8192 - 1024);
      link += RandomText(rng, kPathBytes, length - link.size());
      return link;
    }
    case 16:
      return "https://odd.soak.example/" + n + "/a b#frag c/" + RandomText(rng, kPathBytes, 30);
    case 17:
      return "/just/a/path/" + n + "/" + RandomText(rng, kPlainBytes, 12);
    case 18:
      return "mailto:soak-" + n + "@example.com";
    default:
      return "https://example.com/" + n + "?";
  }
}
Planned Workload::Shorten(Kind kind, std::string link, std::mt19937_64& rng) const {
  Planned p;
  p.kind = kind;
  p.label = "shorten";
  // One roll in six sends the link chunked, one as PUT, and the other four as a plain POST.
  switch (Pick(rng, 6)) {
    case 0: {
      // Chunked, cut into up to three pieces.
      p.label = "shorten chunked";
      std::string w = "POST /api/shorten HTTP/1.1\r\n";
      w += kHostHeader;
      w += "Transfer-Encoding: chunked\r\n\r\n";
      std::size_t at = 0;
      // Each piece takes at least one byte, because a zero-size chunk would end the body early,
      // and the third takes whatever is left. A 10-byte link may go as 4, 3 and 3, or as a single
      // 10 if the first draw takes it all; the loop test then also keeps Pick from being called
      // with 0.
      for (int i = 0; i < 3 && at < link.size(); ++i) {
        std::size_t n = (i == 2) ? link.size() - at : 1 + Pick(rng, link.size() - at);
        char size[32];
        // Chunk sizes are hexadecimal on the wire: 26 bytes are announced as 1a.
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        w += size;
        w += link.substr(at, n);
        w += "\r\n";
        at += n;
      }
      w += "0\r\n\r\n";
      p.wire = std::move(w);
      break;
    }
    case 1:
      p.label = "shorten PUT";
      p.wire = Post("/api/shorten", link);
      // Replaces just the four letters of POST; the space after them stays.
      p.wire.replace(0, 4, "PUT");
      break;
    default:
      p.wire = Post("/api/shorten", link);
  }
  // Moved only now, since every branch above still reads `link`.
  p.link = std::move(link);
  return p;
}

Planned Workload::Unshorten(const KnownLink& k, Kind kind) const {
  Planned p;
  p.kind = kind;
  p.label = "unshorten " + k.token;
  p.wire = Get("GET", "/api/unshorten/" + k.token);
  p.link = k.link;
  p.token = k.token;
  return p;
}
Planned Workload::Redirect(const KnownLink& k, Kind kind, std::string_view method) const {
  Planned p;
  p.kind = kind;
  p.label = std::string(method) + " /" + k.token;
  p.wire = method == "POST" ? Post("/" + k.token, "") : Get(method, "/" + k.token);
  // A HEAD answer may announce a length but carries no body, so the reader must be told not to
  // wait for one.
  p.no_body = method == "HEAD";
  p.link = k.link;
  p.token = k.token;
  // The links the soak stores are already clean, so the Location is the link itself with its
  // high bytes escaped; the body of a GET shows the link unescaped, HTML-quoted.
  p.want_location = ExpectedLocation(k.link);
  if (method == "GET") {
    p.want_body = "<a href=\"" + HtmlEscape(k.link) + "\">See Other</a>.\n\n";
    p.want_type = "text/html; charset=utf-8";
  } else if (method == "HEAD") {
    p.want_type = "text/html; charset=utf-8";
  }
  return p;
}

Planned Workload::Probe() const {
  Planned p;
  p.kind = Kind::kProbe;
  p.label = "probe /static/favicon.svg";
  p.wire = Get("GET", "/static/favicon.svg", "Connection: close\r\n");
  p.want_status = 200;
  p.check_body = true;
  p.want_body = files_.favicon_svg;
  // Matches the Connection: close header sent above, so the client drops its side after the
  // answer.
  p.closes = true;
  return p;
}

Planned Workload::ShortenAgain(const std::string& link) const {
  Planned p;
  p.kind = Kind::kVerifyShorten;
  p.label = "shorten again";
  p.wire = Post("/api/shorten", link);
  p.link = link;
  return p;
}

// `head_size` tells the slow client where the body starts, so that it can send the head at once
// and trickle the rest. For a slow head it is the whole request, as there is no body.
Planned Workload::Slow(Kind kind, int id, std::size_t& head_size) const {
  Planned p;
  p.kind = kind;
  if (kind == Kind::kSlowHead) {
    p.label = "slow head GET /about";
    // These 23 bytes, spread over at most 48 s in a 60 s run, leave up to about 2.1 s for each.
    p.wire = "GET /about HTTP/1.0\r\n\r\n";
    p.want_status = 200;
    p.check_body = true;
    p.want_body = files_.about_html;
    p.want_type = "text/html; charset=utf-8";
    p.closes = true;
    head_size = p.wire.size();
    return p;
  }
  p.label = "slow body shorten";
  // Short, so that each byte can wait a couple of seconds; the nonce's tail keeps runs apart.
  p.link = "http://s.test/" + nonce_.substr(nonce_.size() - 4) + "-" + std::to_string(id);
  p.wire = Post("/api/shorten", p.link, "Connection: close\r\n");
  // Post puts the body last, so taking its length off the total gives the offset of its first
  // byte.
  head_size = p.wire.size() - p.link.size();
  p.closes = true;
  return p;
}

// Out of 100 rolls: 22 new links, 10 repeats, 11 unshortens, 11 redirects, 5 unknown tokens, 33
// static requests and 8 bad ones.
Planned Workload::Next(std::mt19937_64& rng, const std::vector<KnownLink>& known) {
  std::size_t roll = Pick(rng, 100);
  // Rolls 22 to 53 need a known link. Until the first one is recorded they become new shortens,
  // which also keeps Pick from drawing out of an empty list.
  if (known.empty() && roll >= 22 && roll < 54) roll = 0;
  if (roll < 22) return Shorten(Kind::kShortenNew, NewLink(rng), rng);
  if (roll < 32) {
    Planned p = Shorten(Kind::kShortenRepeat, known[Pick(rng, known.size())].link, rng);
    p.label = "repeated " + p.label;
    return p;
  }
  if (roll < 43) return Unshorten(known[Pick(rng, known.size())], Kind::kUnshorten);
  if (roll < 54) {
    static constexpr std::string_view kMethods[] = {"GET", "GET", "GET",  "GET",
                                                    "GET", "GET", "HEAD", "POST"};
    return Redirect(known[Pick(rng, known.size())], Kind::kRedirect, kMethods[Pick(rng, 8)]);
  }
  if (roll < 59) return Unknown(rng);
  if (roll < 92) return Static(rng);
  return Bad(rng);
}
}  // namespace soak
