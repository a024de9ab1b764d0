/*
 * Keeps a list of blocked domains, blocked link prefixes and shortener domains read from a text
 * file, and checks links against it. Prefix entries and checked links both pass through KeyOfLink,
 * so they are compared in one normal form. Open must load a first list or it fails; after that the
 * watcher thread calls Poll, which reloads when the file's signature changes. Publish swaps in
 * each new list under current_mu_, and a reader keeps the list it got from Current for as long as
 * it holds the pointer. mu_ serves only to stop the watcher.
 */
#include "abuse/blocklist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "abuse/host.h"
#include "log/log.h"
#include "sys/read_file.h"
#include "text/error_message.h"
#include "text/quote.h"

namespace shortener::abuse {

namespace {

// Bigger is surely not a list someone keeps by hand; refusing it keeps a mistake (the wrong
// file named) from taking the memory.
constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr std::string_view kShortenerTag = "shortener:";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Lines are split at "\n" alone, so the "\r" of a CRLF line end is dropped here.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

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

}  // namespace

std::optional<LinkKey> KeyOfLink(const url::Url& parsed) {
  if (!parsed.has_host_part || parsed.host.empty()) return std::nullopt;
  std::string_view host = HostWithoutPort(parsed.host);
  if (host.empty()) return std::nullopt;
  LinkKey k;
  k.scheme = parsed.scheme;
  k.host = NormaliseHost(host);
  std::string_view port = PortOf(parsed.host);
  if (!((k.scheme == "http" && port == "80") || (k.scheme == "https" && port == "443"))) {
    k.port = std::string(port);
  }
  k.tail = parsed.EscapedPath();
  if (k.tail.empty()) k.tail = "/";
  if (parsed.has_query || parsed.force_query) k.tail += "?" + parsed.raw_query;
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

// The first bad line fails the whole text, so a list is never returned half filled. The error
// names the line, counted from 1 with blank and comment lines included.
std::expected<List, std::string> ParseBlocklist(std::string_view text) {
  List list;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::string_view entry = Trim(StripComment(line));
    if (entry.empty()) continue;
    auto fail = [&](std::string what) {
      return std::unexpected("line " + std::to_string(line_no) + ": " + text::Quote(entry) + " " +
                             what);
    };
    // The tag and the two schemes are tested first; whatever is left must be a plain domain.
    if (StartsWithFold(entry, kShortenerTag)) {
      auto domain = NormaliseDomain(Trim(entry.substr(kShortenerTag.size())));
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
  // prefixes_ is keyed by host, so its own size would count hosts; the sum counts entries, a
  // repeated prefix line included.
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
