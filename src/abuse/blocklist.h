// The blocklist: domains and link prefixes that may not be shortened and whose short links stop
// redirecting, plus the hosts of other link shorteners (refused by the link policy only).
//
// The file (SHORTENER_BLOCKLIST_FILE) holds one entry a line; blank lines are ignored, and "#"
// starts a comment when it begins a line or follows a blank or tab:
//
//   example.com                    a domain: blocks it and every subdomain
//   bücher.de                      compared in IDNA ASCII form (xn--bcher-kva.de), any case
//   192.0.2.7                      an IP literal: blocks links to that address, in any
//                                  notation browsers read as it (3221225991, 0xc0.0.2.7, ...)
//   https://example.org/phish/     a link prefix: blocks links that begin with it
//   shortener: bit.ly              another link shortener (a domain, subdomains included)
//
// A link prefix is compared in a normalised form: the same scheme, the same host (normalised as
// in abuse/host.h) and port (as a number, the default port of the scheme counting as none), and
// then the path, query and fragment of the link beginning with the prefix's, byte for byte,
// once both are normalised as RFC 3986 6.2.2 says and a browser reads them: escapes of
// unreserved characters decoded ("%70hish" is "phish"), other escapes in upper case ("%2f" is
// "%2F"), raw bytes that a browser would encode encoded, a backslash in the path read as "/"
// (in http and https), and then "." and ".." segments removed ("/x/../phish/a", "/./phish/a"
// and "/%2e/phish/a" are all "/phish/a"). So "/phish/" blocks "/phish/x" and not "/Phish/" or
// "/phish%2Fx"; an empty path counts as "/". User information is ignored.
//
// A line that is none of these makes the whole file unreadable, so a typing mistake never
// loses entries silently. Lookups probe one hash set per label of the host
// ("a.b.example.com": the whole name, "b.example.com", "example.com", "com") plus the prefixes
// listed for the exact host.
//
// A List is immutable once parsed and shared by every thread; a Blocklist holds the current
// one, swapped in one step when its file changes (readers never wait for a reload).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "abuse/stats.h"
#include "url/url.h"

namespace shortener::abuse {

// A link taken apart for the list's comparisons.
struct LinkKey {
  std::string scheme;  // lower case
  std::string host;    // NormaliseHost
  std::string port;    // digits without leading zeros; "" for none or the scheme's default
  std::string tail;    // path, query and fragment normalised as above, "/" at least
  // The host ends in a number but is no IPv4 address (abuse/host.h): browsers refuse it.
  bool invalid_host = false;
};
// Nullopt for a link without a host.
std::optional<LinkKey> KeyOfLink(const url::Url& parsed);

class List {
 public:
  enum class Verdict { kNone, kBlocked, kShortener };

  // The verdict for a link: kBlocked when a domain or prefix entry covers it, else kShortener
  // when it leads to another link shortener, else kNone.
  Verdict Check(const LinkKey& link) const;
  // A stored link as text (a redirect): parsed first; a text that does not parse, or has no
  // host, is never blocked.
  bool Blocks(std::string_view link) const;

  // Entries of every kind.
  std::size_t size() const { return size_; }

 private:
  friend std::expected<List, std::string> ParseBlocklist(std::string_view text);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  struct Prefix {
    std::string scheme;
    std::string port;
    std::string tail;
  };

  // Whether `host` or a parent domain of it is in `set`.
  static bool CoversHost(const Set& set, std::string_view host);

  Set domains_;
  Set shorteners_;
  std::unordered_map<std::string, std::vector<Prefix>, Hash, std::equal_to<>> prefixes_;
  std::size_t size_ = 0;
};

// The error names the line: `line 3: "ex ample.com" is neither a domain nor a link prefix`.
std::expected<List, std::string> ParseBlocklist(std::string_view text);

// The current list of one file, re-read when the file changes.
class Blocklist {
 public:
  // Reads and parses `path` once; the error is the line to print at start-up
  // ("SHORTENER_BLOCKLIST_FILE: ..."). `stats` (may be null) gets the size and load time.
  static std::expected<std::unique_ptr<Blocklist>, std::string> Open(std::string path,
                                                                     Stats* stats);
  ~Blocklist();  // stops the watcher
  Blocklist(const Blocklist&) = delete;
  Blocklist& operator=(const Blocklist&) = delete;

  // The list in force; a reader keeps the one it got for as long as it holds it.
  std::shared_ptr<const List> Current() const;

  // Looks at the file once: when its identity, size or modification time differ from the
  // last look, reads it, and either swaps the new list in (one log line with its size) or keeps
  // the current one (one log line with the reason). A file that stays unreadable is reported
  // once, not at every look. True when a new list was swapped in.
  bool Poll();

  // Polls every `interval` on a thread of its own until destruction.
  void StartWatching(std::chrono::milliseconds interval = std::chrono::seconds(2));

 private:
  struct Signature {
    bool present = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_s = 0, mtime_ns = 0;
    int error = 0;
    friend bool operator==(const Signature&, const Signature&) = default;
  };
  Blocklist(std::string path, Stats* stats) : path_(std::move(path)), stats_(stats) {}
  Signature Look() const;
  // Reads and parses the file; the error as logged.
  std::expected<List, std::string> Load() const;
  void Publish(List list);

  std::string path_;
  Stats* stats_;
  // Held only to copy or swap the pointer, never while a file is read or parsed, so a reload
  // never holds up a reader. (A mutex rather than std::atomic<std::shared_ptr>: libstdc++'s
  // lock bit is invisible to ThreadSanitizer.)
  mutable std::mutex current_mu_;
  std::shared_ptr<const List> current_;
  Signature seen_;  // touched by the polling thread only (or by Poll's caller in tests)

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

}  // namespace shortener::abuse
