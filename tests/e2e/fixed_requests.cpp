// The requests with a fixed answer: unknown tokens (404, or 503 while the database cannot say),
// static files and pages, and the refusals of malformed or oversized requests.
#include "wire.h"
#include "workload.h"

namespace soak {

using namespace wire;

// Leaves want_type unset, so Judge does not compare the Content-Type of these answers. Both routes
// share one expected status and body; just the path and the label differ.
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
  // The values set above hold unless a case overrides them. Case labels also act as weights: the
  // stylesheet has two values, the other named cases one each.
  switch (Pick(rng, 10)) {
    case 0:
    case 1:
      p.label = "GET /static/style.css";
      p.wire = Get("GET", "/static/style.css");
      p.want_body = files_.style_css;
      p.want_type = "text/css; charset=utf-8";
      break;
    case 2:
      p.label = "GET /static/qr.js with a range";
      // The range includes both ends, so 100 to 1099 is 1000 bytes, the same as substr(100, 1000).
      // substr throws if the file is shorter than 100 bytes.
      p.wire = Get("GET", "/static/qr.js", "Range: bytes=100-1099\r\n");
      p.want_status = 206;
      p.want_body = files_.qr_js.substr(100, 1000);
      break;
    case 3:
      p.label = "HEAD /static/favicon.svg";
      p.wire = Get("HEAD", "/static/favicon.svg");
      // A HEAD answer ends at its headers even when they announce a length, so the expected body
      // is empty.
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
      // The total on the page varies, so just the status and the type are compared.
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
      // The doubled slash and the dot segment go, while the query has to survive into the
      // Location.
      p.want_location = "/static/style.css?x=1";
      break;
    default:
      p.label = "GET / over HTTP/1.0";
      // HTTP/1.0 requires no Host header and does not keep a connection open by default, so the
      // answer is expected to close it.
      p.wire = "GET / HTTP/1.0\r\n\r\n";
      p.check_body = false;
      p.want_type = "text/html; charset=utf-8";
      p.closes = true;
  }
  return p;
}

// The defaults suit refusals after which the connection is not used again, so closes starts as
// true. The three cases about an unacceptable link are well-formed HTTP and set it back to false.
Planned Workload::Bad(std::mt19937_64& rng) const {
  Planned p;
  p.kind = Kind::kBad;
  p.check_body = true;
  p.closes = true;
  // The labels are weights again: the body of over a mebibyte has a single value, and the link
  // without scheme takes those from 32 up.
  switch (Pick(rng, 40)) {
    case 0:
      // Exactly one byte over the API's bound, so the service reads all of it before it answers.
      p.label = "oversized shorten body";
      p.wire = Post("/api/shorten", std::string((1 << 20) + 1, 'a'));
      p.want_status = 413;
      p.want_body = "request body too large\n";
      break;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      p.label = "malformed request line";
      p.wire = "BROKEN\r\n\r\n";
      p.want_status = 400;
      p.want_body = "400 Bad Request";
      break;
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
      p.label = "header without colon";
      p.wire = Get("GET", "/", "NoColonHere\r\n");
      p.want_status = 400;
      p.want_body = "400 Bad Request";
      break;
    case 11:
    case 12:
    case 13:
    case 14:
      p.label = "invalid Transfer-Encoding";
      p.wire = Get("POST", "/api/shorten", "Transfer-Encoding: gzip\r\n");
      p.want_status = 501;
      p.want_body = "Unsupported transfer encoding";
      break;
    case 15:
    case 16:
    case 17:
      p.label = "HTTP/2.0 request line";
      p.wire = "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n";
      p.want_status = 505;
      p.want_body = "505 HTTP Version Not Supported: unsupported protocol version";
      break;
    case 18:
    case 19:
    case 20:
      p.label = "control byte in a header value";
      // A hex escape swallows as many hex digits as follow it. The z is not one, so the byte is
      // 0x01; a letter such as b in its place would become part of the escape.
      p.wire = Get("GET", "/", "X-Soak: a\x01z\r\n");
      p.want_status = 400;
      p.want_body = "400 Bad Request: invalid header value";
      break;
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
      p.label = "link with a trailing line feed";
      // The line feed is inside the body, so the HTTP framing is intact and only the link is
      // refused.
      p.wire = Post("/api/shorten", "https://soak.example/" + nonce_ + "/nl\n");
      p.want_status = 400;
      p.want_body = "Invalid URL";
      p.closes = false;
      break;
    case 27:
    case 28:
    case 29:
    case 30:
    case 31:
      p.label = "empty shorten body";
      // With no body the link is the empty string, which gets the same refusal as a malformed one.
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
}  // namespace soak
