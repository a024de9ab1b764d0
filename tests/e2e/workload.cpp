#include "workload.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace soak {
namespace {

constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
constexpr std::string_view kHostHeader = "Host: 127.0.0.1:5252\r\n";
// Bytes a path may hold as they are: printable ASCII but "%" (an escape) and "?" (the query).
constexpr std::string_view kPathBytes =
    " !\"#$&'()*+,-./0123456789:;<=>@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
constexpr std::string_view kPlainBytes =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_~";

std::size_t Pick(std::mt19937_64& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::string RandomText(std::mt19937_64& rng, std::string_view alphabet, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out += alphabet[Pick(rng, alphabet.size())];
  return out;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A short, printable rendering of bytes for failure messages.
std::string Show(std::string_view s) {
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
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
  return "status " + std::to_string(a.status) + " body[" + std::to_string(a.body.size()) +
         "] \"" + Show(a.body) + "\"";
}

std::string Post(std::string_view path, std::string_view body, std::string_view extra = "") {
  std::string w = "POST ";
  w += path;
  w += " HTTP/1.1\r\n";
  w += kHostHeader;
  w += extra;
  w += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  w += body;
  return w;
}

std::string Get(std::string_view method, std::string_view path, std::string_view extra = "") {
  std::string w(method);
  w += " ";
  w += path;
  w += " HTTP/1.1\r\n";
  w += kHostHeader;
  w += extra;
  w += "\r\n";
  return w;
}

bool IsShortLink(std::string_view body, std::string_view host, std::string& token) {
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

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kShortenNew: return "shorten-new";
    case Kind::kShortenRepeat: return "shorten-repeat";
    case Kind::kUnshorten: return "unshorten";
    case Kind::kRedirect: return "redirect";
    case Kind::kUnknown: return "unknown-token";
    case Kind::kStatic: return "static-and-pages";
    case Kind::kBad: return "bad-request";
    case Kind::kSlowHead: return "slow-head";
    case Kind::kSlowBody: return "slow-body";
    case Kind::kProbe: return "probe";
    case Kind::kVerifyShorten: return "verify-shorten";
    case Kind::kVerifyUnshorten: return "verify-unshorten";
    case Kind::kVerifyRedirect: return "verify-redirect";
    case Kind::kCount: break;
  }
  return "?";
}

bool IsShorten(Kind k) {
  return k == Kind::kShortenNew || k == Kind::kShortenRepeat || k == Kind::kSlowBody ||
         k == Kind::kVerifyShorten;
}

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

std::string Workload::NewLink(std::mt19937_64& rng) {
  std::uint64_t id = counter_++;
  std::string n = nonce_ + "-" + std::to_string(id);
  // Twins: two consecutive ids share one base and differ only in letter case or one blank.
  std::string twin = nonce_ + "-t" + std::to_string(id / 2);
  switch (Pick(rng, 20)) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: {
      std::string link = "https://h" + std::to_string(id % 7) + ".soak.example/" + n + "/" +
                         RandomText(rng, kPlainBytes, Pick(rng, 40));
      if (Pick(rng, 2) == 0) link += "?q=" + RandomText(rng, kPlainBytes, 8) + "&x='y'&z=\"w\"";
      if (Pick(rng, 4) == 0) link += "%41%e2%82%AC";
      return link;
    }
    case 7: case 8:
      return "https://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/"
             "\xe3\x83\x91\xe3\x82\xb9/" + n + "?\xc3\xbc=\xc3\xa4&k=<v>";
    case 9:
      // Bytes that are not UTF-8 at all.
      return "http://soak.example/" + n + "/\xff\xfe\x80?\xc3(\xa0";
    case 10: case 11: {
      std::string link = "https://Case.Example/" + twin + "/MiXeD/Path";
      if (id % 2 == 1) {
        for (char& c : link) {
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
      }
      return link;
    }
    case 12: case 13:
      return "https://blank.soak.example/" + twin + (id % 2 == 1 ? " " : "");
    case 14: case 15: {
      std::string link = "https://long.soak.example/" + n + "/";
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
  switch (Pick(rng, 6)) {
    case 0: {
      // Chunked, cut into up to three pieces.
      p.label = "shorten chunked";
      std::string w = "POST /api/shorten HTTP/1.1\r\n";
      w += kHostHeader;
      w += "Transfer-Encoding: chunked\r\n\r\n";
      std::size_t at = 0;
      for (int i = 0; i < 3 && at < link.size(); ++i) {
        std::size_t n = (i == 2) ? link.size() - at : 1 + Pick(rng, link.size() - at);
        char size[32];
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
      p.wire.replace(0, 4, "PUT");
      break;
    default:
      p.wire = Post("/api/shorten", link);
  }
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

std::string Workload::ExpectedLocation(std::string_view link) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Blanks at the ends of a header value are not part of it (HTTP reads them as optional white
  // space), so the service drops them; a link's trailing blank lives on in the body only.
  while (!link.empty() && (link.back() == ' ' || link.back() == '\t')) link.remove_suffix(1);
  std::string out;
  for (char c : link) {
    unsigned char b = static_cast<unsigned char>(c);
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

Planned Workload::Redirect(const KnownLink& k, Kind kind, std::string_view method) const {
  Planned p;
  p.kind = kind;
  p.label = std::string(method) + " /" + k.token;
  p.wire = method == "POST" ? Post("/" + k.token, "") : Get(method, "/" + k.token);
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

Planned Workload::Slow(Kind kind, int id, std::size_t& head_size) const {
  Planned p;
  p.kind = kind;
  if (kind == Kind::kSlowHead) {
    p.label = "slow head GET /about";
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
  p.link = "https://slow.example/" + nonce_ + "/" + std::to_string(id);
  p.wire = Post("/api/shorten", p.link, "Connection: close\r\n");
  head_size = p.wire.size() - p.link.size();
  p.closes = true;
  return p;
}

Planned Workload::Next(std::mt19937_64& rng, const std::vector<KnownLink>& known) {
  std::size_t roll = Pick(rng, 100);
  if (known.empty() && roll >= 22 && roll < 54) roll = 0;
  if (roll < 22) return Shorten(Kind::kShortenNew, NewLink(rng), rng);
  if (roll < 32) {
    Planned p = Shorten(Kind::kShortenRepeat, known[Pick(rng, known.size())].link, rng);
    p.label = "repeated " + p.label;
    return p;
  }
  if (roll < 43) return Unshorten(known[Pick(rng, known.size())], Kind::kUnshorten);
  if (roll < 54) {
    static constexpr std::string_view kMethods[] = {"GET", "GET", "GET", "GET", "GET", "GET",
                                                    "HEAD", "POST"};
    return Redirect(known[Pick(rng, known.size())], Kind::kRedirect, kMethods[Pick(rng, 8)]);
  }
  if (roll < 59) return Unknown(rng);
  if (roll < 92) return Static(rng);
  return Bad(rng);
}

Planned Workload::Unknown(std::mt19937_64& rng) const {
  // "~" is outside the token alphabet, so no such token can be stored.
  std::string token = "~" + RandomText(rng, kTokenAlphabet, 4);
  Planned p;
  p.kind = Kind::kUnknown;
  p.want_status = 404;
  p.check_body = true;
  p.want_body = "404 not found";
  bool api = Pick(rng, 2) == 0;
  p.label = api ? "unshorten of an unknown token" : "redirect of an unknown token";
  p.wire = Get("GET", (api ? "/api/unshorten/" : "/") + token);
  return p;
}

Planned Workload::Static(std::mt19937_64& rng) const {
  Planned p;
  p.kind = Kind::kStatic;
  p.want_status = 200;
  p.check_body = true;
  switch (Pick(rng, 10)) {
    case 0: case 1:
      p.label = "GET /static/style.css";
      p.wire = Get("GET", "/static/style.css");
      p.want_body = files_.style_css;
      p.want_type = "text/css; charset=utf-8";
      break;
    case 2:
      p.label = "GET /static/qr.js with a range";
      p.wire = Get("GET", "/static/qr.js", "Range: bytes=100-1099\r\n");
      p.want_status = 206;
      p.want_body = files_.qr_js.substr(100, 1000);
      break;
    case 3:
      p.label = "HEAD /static/favicon.svg";
      p.wire = Get("HEAD", "/static/favicon.svg");
      p.no_body = true;
      p.want_body = "";
      p.want_type = "image/svg+xml";
      break;
    case 4:
      p.label = "GET /about";
      p.wire = Get("GET", "/about");
      p.want_body = files_.about_html;
      p.want_type = "text/html; charset=utf-8";
      break;
    case 5:
      // Served whether or not the database answers (the total is then empty).
      p.label = "GET /stats";
      p.wire = Get("GET", "/stats");
      p.check_body = false;
      p.want_type = "text/html; charset=utf-8";
      break;
    case 6:
      p.label = "GET /static/no-such-file.txt";
      p.wire = Get("GET", "/static/no-such-file.txt");
      p.want_status = 404;
      p.want_body = "404 page not found\n";
      break;
    case 7:
      p.label = "GET /no/such/page";
      p.wire = Get("GET", "/no/such/page");
      p.want_status = 404;
      p.want_body = "404 page not found\n";
      break;
    case 8:
      p.label = "GET //static/./style.css (clean-path redirect)";
      p.wire = Get("GET", "//static/./style.css?x=1");
      p.want_status = 301;
      p.want_body = "";
      p.want_location = "/static/style.css?x=1";
      break;
    default:
      p.label = "GET / over HTTP/1.0";
      p.wire = "GET / HTTP/1.0\r\n\r\n";
      p.check_body = false;
      p.want_type = "text/html; charset=utf-8";
      p.closes = true;
  }
  return p;
}

Planned Workload::Bad(std::mt19937_64& rng) const {
  Planned p;
  p.kind = Kind::kBad;
  p.check_body = true;
  p.closes = true;
  switch (Pick(rng, 40)) {
    case 0:
      // Exactly one byte over the API's bound, so the service reads all of it before it answers.
      p.label = "oversized shorten body";
      p.wire = Post("/api/shorten", std::string((1 << 20) + 1, 'a'));
      p.want_status = 413;
      p.want_body = "request body too large\n";
      break;
    case 1: case 2: case 3: case 4: case 5:
      p.label = "malformed request line";
      p.wire = "BROKEN\r\n\r\n";
      p.want_status = 400;
      p.want_body = "400 Bad Request";
      break;
    case 6: case 7: case 8: case 9: case 10:
      p.label = "header without colon";
      p.wire = Get("GET", "/", "NoColonHere\r\n");
      p.want_status = 400;
      p.want_body = "400 Bad Request";
      break;
    case 11: case 12: case 13: case 14:
      p.label = "invalid Transfer-Encoding";
      p.wire = Get("POST", "/api/shorten", "Transfer-Encoding: gzip\r\n");
      p.want_status = 501;
      p.want_body = "Unsupported transfer encoding";
      break;
    case 15: case 16: case 17:
      p.label = "HTTP/2.0 request line";
      p.wire = "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n";
      p.want_status = 505;
      p.want_body = "505 HTTP Version Not Supported: unsupported protocol version";
      break;
    case 18: case 19: case 20:
      p.label = "control byte in a header value";
      p.wire = Get("GET", "/", "X-Soak: a\x01z\r\n");
      p.want_status = 400;
      p.want_body = "400 Bad Request: invalid header value";
      break;
    case 21: case 22: case 23: case 24: case 25: case 26:
      p.label = "link with a trailing line feed";
      p.wire = Post("/api/shorten", "https://soak.example/" + nonce_ + "/nl\n");
      p.want_status = 400;
      p.want_body = "Invalid URL";
      p.closes = false;
      break;
    case 27: case 28: case 29: case 30: case 31:
      p.label = "empty shorten body";
      p.wire = Get("GET", "/api/shorten");
      p.want_status = 400;
      p.want_body = "Invalid URL";
      p.closes = false;
      break;
    default:
      p.label = "link without scheme";
      p.wire = Post("/api/shorten", "soak.example/" + RandomText(rng, kPlainBytes, 10));
      p.want_status = 400;
      p.want_body = "Invalid URL";
      p.closes = false;
  }
  return p;
}

Judgement Workload::Judge(const Planned& p, const Answer& a) const {
  Judgement j;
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
        if (!IsShortLink(a.body, host_, j.token)) return wrong("not a short link");
        if (a.Header("Content-Type") != "text/plain; charset=utf-8") {
          return wrong("wrong Content-Type", a.Header("Content-Type"));
        }
        j.verdict = Verdict::kOk;
        return j;
      }
      if (a.status == 400 && a.body == "Bad request") {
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
      if (a.status == 404 && a.body == "404 not found") {
        j.verdict = Verdict::kOutage;
        return j;
      }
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
      if (a.status == 404 && a.body == (p.no_body ? "" : "404 not found")) {
        j.verdict = Verdict::kOutage;
        return j;
      }
      return wrong("unexpected answer to a redirect");
    default:
      break;
  }
  if (a.status != p.want_status) {
    return wrong("wrong status", "should be " + std::to_string(p.want_status));
  }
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
  if (p.closes && !a.Closes()) return wrong("the connection should close after this answer");
  j.verdict = Verdict::kOk;
  return j;
}

}  // namespace soak
