#include "abuse/blocklist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "abuse/host.h"
#include "log/log.h"
#include "sys/read_file.h"
#include "text/ascii.h"
#include "text/error_message.h"
#include "text/quote.h"

namespace shortener::abuse {

namespace {

// Bigger is surely not a list someone keeps by hand; refusing it keeps a mistake (the wrong
// file named) from taking the memory.
constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr std::string_view kShortenerTag = "shortener:";

// `prefix` must be in lower case, since only the bytes of `s` are folded.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + 32) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// The line without its comment: "#" at the start or after a blank or tab.
std::string_view StripComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      return line.substr(0, i);
    }
  }
  return line;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Bytes that a browser sends percent-encoded when a link holds them raw, so that the server
// reads the two spellings as one.
bool EncodedWhenRaw(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' ||
         c == '}';
}

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// RFC 3986 6.2.2.1 and 6.2.2.2: escapes of unreserved characters decoded, the others in upper
// case; bytes that are sent encoded anyway written so. Reserved characters keep their raw or
// encoded form, which differ in meaning ("/" is not "%2F").
std::string NormaliseEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      auto b = static_cast<unsigned char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      if (IsUnreserved(b)) {
        out.push_back(static_cast<char>(b));
      } else {
        AppendEscape(out, b);
      }
      i += 2;
    } else if (EncodedWhenRaw(c)) {
      AppendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// RFC 3986 5.2.4 for a path that begins with "/": "." and ".." segments removed, a path that
// ended in one of them keeping its final "/".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    if (last) {
      if (segment == "." || segment == "..") kept.emplace_back();
      break;
    }
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  return out.empty() ? "/" : out;
}

// The path, query and fragment of a link as a browser reads and sends them: the fragment
// begins at the first "#" (it never reaches the server, but stays part of the comparison),
// in http and https a backslash in the path is a "/", escapes are normalised, and the dot segments
// of the path removed after that ("/%2e/" is "/./").
// Whether `raw` (path and query) is in normalised form already: no escape, backslash, "#",
// byte to encode or dot segment. Most links are; they skip the copies below.
bool PlainTail(std::string_view raw) {
  std::size_t query = raw.find('?');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (c == '%' || c == '\\' || c == '#' || EncodedWhenRaw(c)) return false;
    if (c == '/' && i < query && i + 1 < raw.size() && raw[i + 1] == '.') {
      std::string_view segment = raw.substr(i + 1, raw.find_first_of("/?", i + 1) - (i + 1));
      if (segment == "." || segment == "..") return false;
    }
  }
  return raw.starts_with('/');
}

std::string NormaliseTail(const url::Url& parsed) {
  std::string raw = parsed.raw_path;
  if (parsed.has_query || parsed.force_query) raw += "?" + parsed.raw_query;
  if (PlainTail(raw)) return raw;
  std::string_view all = raw;
  std::size_t hash = all.find('#');
  std::string_view before = all.substr(0, hash);
  std::size_t question = before.find('?');
  std::string path(before.substr(0, question));
  if (parsed.scheme == "http" || parsed.scheme == "https") {
    std::replace(path.begin(), path.end(), '\\', '/');
  }
  path = NormaliseEscapes(path);
  if (!path.starts_with('/')) path.insert(0, "/");
  std::string tail = RemoveDotSegments(path);
  if (question != std::string_view::npos) tail += NormaliseEscapes(before.substr(question));
  if (hash != std::string_view::npos) tail += NormaliseEscapes(all.substr(hash));
  return tail;
}

}  // namespace

std::optional<LinkKey> KeyOfLink(const url::Url& parsed) {
  if (!parsed.has_host_part || parsed.host.empty()) return std::nullopt;
  std::string_view host = HostWithoutPort(parsed.host);
  if (host.empty()) return std::nullopt;
  LinkKey k;
  k.scheme = parsed.scheme;
  k.host = NormaliseHost(host);
  k.invalid_host = !host.starts_with('[') && ReadIpv4Host(k.host).kind == HostKind::kInvalid;
  // A port as a number: "0443" is 443, as browsers read it.
  std::string_view port = PortOf(parsed.host);
  if (!port.empty() && std::all_of(port.begin(), port.end(), IsDigit)) {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  }
  if (!((k.scheme == "http" && port == "80") || (k.scheme == "https" && port == "443"))) {
    k.port = std::string(port);
  }
  k.tail = NormaliseTail(parsed);
  return k;
}

// Looks up the host itself, then each parent domain: "a.b.example", "b.example", "example".
// Cutting only at dots means an entry "b.example" covers "a.b.example" but not "ab.example".
bool List::CoversHost(const Set& set, std::string_view host) {
  if (set.empty()) return false;
  if (set.find(host) != set.end()) return true;
  if (IsIpLiteral(host)) return false;
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    if (set.find(host.substr(dot + 1)) != set.end()) return true;
  }
  return false;
}

// Blocking entries are tried before shorteners, so a host under both gives kBlocked. Unlike a
// domain, a prefix applies to its exact host and not to subdomains; its tail is compared byte by
// byte, so "/a" covers "/a/b" and also "/ab".
List::Verdict List::Check(const LinkKey& link) const {
  if (CoversHost(domains_, link.host)) return Verdict::kBlocked;
  if (auto it = prefixes_.find(link.host); it != prefixes_.end()) {
    for (const Prefix& p : it->second) {
      if (p.scheme == link.scheme && p.port == link.port && link.tail.starts_with(p.tail)) {
        return Verdict::kBlocked;
      }
    }
  }
  if (CoversHost(shorteners_, link.host)) return Verdict::kShortener;
  return Verdict::kNone;
}

// False also for a link that does not parse or has no host, and for one that is only under a
// shortener entry.
bool List::Blocks(std::string_view link) const {
  if (size_ == 0) return false;
  auto parsed = url::ParseRequestUri(link);
  if (!parsed) return false;
  auto key = KeyOfLink(*parsed);
  return key && Check(*key) == Verdict::kBlocked;
}

std::expected<List, std::string> ParseBlocklist(std::string_view text) {
  List list;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view entry = text::TrimLineBlanks(StripComment(line));
    if (entry.empty()) continue;
    auto fail = [&](std::string what) {
      return std::unexpected("line " + std::to_string(line_no) + ": " + text::Quote(entry) + " " +
                             what);
    };
    if (StartsWithFold(entry, kShortenerTag)) {
      auto domain = NormaliseDomain(text::TrimLineBlanks(entry.substr(kShortenerTag.size())));
      if (!domain) return fail("does not name a domain after \"shortener:\"");
      list.shorteners_.insert(std::move(*domain));
    } else if (StartsWithFold(entry, "http://") || StartsWithFold(entry, "https://")) {
      auto parsed = url::ParseRequestUri(entry);
      std::optional<LinkKey> key;
      if (parsed) key = KeyOfLink(*parsed);
      if (!key) return fail("is not a link prefix with a host");
      list.prefixes_[key->host].push_back({key->scheme, key->port, key->tail});
    } else {
      auto domain = NormaliseDomain(entry);
      if (!domain) return fail("is neither a domain nor a link prefix");
      list.domains_.insert(std::move(*domain));
    }
  }
  list.size_ = list.domains_.size() + list.shorteners_.size();
  for (const auto& [host, prefixes] : list.prefixes_) list.size_ += prefixes.size();
  return list;
}

std::expected<std::unique_ptr<Blocklist>, std::string> Blocklist::Open(std::string path,
                                                                       Stats* stats) {
  std::unique_ptr<Blocklist> b(new Blocklist(std::move(path), stats));
  // The signature is taken before the file is read. If the file changes in between, the next Poll
  // sees a difference and reads it again; the other order could miss that change.
  b->seen_ = b->Look();
  auto list = b->Load();
  if (!list) return std::unexpected("SHORTENER_BLOCKLIST_FILE: " + list.error());
  b->Publish(std::move(*list));
  return b;
}

Blocklist::~Blocklist() {
  {
    // stop_ is set under mu_ so that the watcher cannot test it, find it false and then miss the
    // notification before it sleeps.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // The thread is not joinable if StartWatching was never called.
  if (watcher_.joinable()) watcher_.join();
}

Blocklist::Signature Blocklist::Look() const {
  Signature s;
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    // A failed stat is recorded as a state of its own, not reported here; the reading in Load
    // gives the error text.
    s.error = errno;
    return s;
  }
  s.present = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime_s = st.st_mtim.tv_sec;
  s.mtime_ns = st.st_mtim.tv_nsec;
  return s;
}

std::expected<List, std::string> Blocklist::Load() const {
  auto content = sys::ReadWholeFile(path_, kMaxFileBytes);
  if (!content) return std::unexpected(content.error());
  auto list = ParseBlocklist(*content);
  if (!list) return std::unexpected(path_ + " " + list.error());
  return list;
}

std::shared_ptr<const List> Blocklist::Current() const {
  std::lock_guard lock(current_mu_);
  return current_;
}

void Blocklist::Publish(List list) {
  // The count is read before the move on the next line, which leaves `list` without a dependable
  // size.
  std::size_t n = list.size();
  std::shared_ptr<const List> next = std::make_shared<const List>(std::move(list));
  {
    std::lock_guard lock(current_mu_);
    current_.swap(next);
  }
  // `next` now holds the previous list, freed here, outside the lock (or by its last reader).
  if (stats_ != nullptr) {
    stats_->blocklist_entries.store(n, std::memory_order_relaxed);
    stats_->blocklist_loaded_at.store(std::time(nullptr), std::memory_order_relaxed);
  }
  logging::Print("blocklist: " + std::to_string(n) + " entries from " + path_);
}

// True only when a new list was published; an unchanged file and a failed reload both give false.
// seen_ has no lock, so Poll must not run on two threads at once.
bool Blocklist::Poll() {
  Signature now = Look();
  if (now == seen_) return false;
  // Recorded before the load, so a faulty file is logged once and not at every interval; it is
  // tried again when its signature next changes.
  seen_ = now;
  auto list = Load();
  if (!list) {
    if (stats_ != nullptr) Bump(stats_->blocklist_reload_failures);
    logging::Print("blocklist: " + text::EscapeForLog(list.error()) + "; keeping the previous " +
                   std::to_string(Current()->size()) + " entries");
    return false;
  }
  Publish(std::move(*list));
  return true;
}

// Call at most once: assigning to a thread that is still joinable ends the program.
void Blocklist::StartWatching(std::chrono::milliseconds interval) {
  watcher_ = std::thread([this, interval] {
    std::unique_lock lock(mu_);
    // wait_for returns false when the interval passes with stop_ unset, which is the time to poll,
    // and true once stop_ is set, which ends the loop.
    while (!wake_.wait_for(lock, interval, [this] { return stop_; })) {
      // mu_ is free while the file is read, so the destructor can set stop_ meanwhile; the next
      // wait_for tests it before sleeping.
      lock.unlock();
      Poll();
      lock.lock();
    }
  });
}

}  // namespace shortener::abuse
