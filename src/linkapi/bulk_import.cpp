#include "linkapi/bulk_import.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/media_type.h"
#include "http/temp_files.h"
#include "linkapi/bulk_ndjson.h"
#include "linkapi/link_store.h"
#include "linkapi/problem.h"
#include "log/log.h"
#include "store/create.h"
#include "store/links.h"
#include "text/quote.h"

namespace shortener::linkapi {

namespace {

// The answer lines, kept until the body has been read: in memory, then in a temporary file that
// is unlinked as soon as it is made, so nothing is left behind whatever happens.
class Spool {
 public:
  ~Spool() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string& buffer() { return mem_; }
  // Moves the buffer to the file once it is large.
  std::expected<void, std::string> Settle() {
    if (mem_.size() < kSpoolMemoryBytes) return {};
    if (fd_ < 0) {
      std::string path;
      auto fd = http::CreateTempFile(path);
      if (!fd) return std::unexpected(fd.error());
      fd_ = *fd;
      ::unlink(path.c_str());
    }
    auto wrote = http::WriteTempFile(fd_, mem_);
    if (!wrote) return wrote;
    file_bytes_ += mem_.size();
    mem_.clear();
    return {};
  }
  // Sends everything; false when the client is gone.
  asio::awaitable<bool> SendTo(http::ResponseWriter& w) {
    std::string chunk;
    for (std::size_t off = 0; off < file_bytes_;) {
      chunk.resize(std::min<std::size_t>(kSpoolMemoryBytes, file_bytes_ - off));
      ssize_t n = ::pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(off));
      if (n <= 0) throw std::runtime_error("import: the spooled answer could not be read back");
      chunk.resize(static_cast<std::size_t>(n));
      if (!co_await w.Write(chunk)) co_return false;
      off += static_cast<std::size_t>(n);
    }
    if (!mem_.empty() && !co_await w.Write(mem_)) co_return false;
    co_return true;
  }

 private:
  std::string mem_;
  int fd_ = -1;
  std::size_t file_bytes_ = 0;
};

// A line that gives none of these is stored as the plain API stores a link: without facts, so
// an export of links without facts imports as the same links.
bool HasFacts(const ImportItem& item) {
  return item.created_at || item.expires_at || item.max_visits;
}

struct Pending {
  std::size_t line = 0;
  ImportItem item;
  std::optional<store::Accepted> accepted;  // every line not refused at once
  std::string_view status;                  // empty: not decided yet
  std::string token;
  std::string reason;
  void Decide(std::string_view s, std::string t, std::string r = {}) {
    status = s;
    token = std::move(t);
    reason = std::move(r);
  }
};

constexpr std::string_view kCreated = "created";
constexpr std::string_view kPresent = "present";
constexpr std::string_view kRefused = "refused";
constexpr std::string_view kTryAgain = "the database is unavailable; send the line again";
// The takedown of a line that was down where it was exported.
constexpr std::string_view kDisabledReason = "This short link was disabled.";

std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * d.size());
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string DatabaseReason(const mysql::Error& e) {
  return store::IsUnavailable(e) ? std::string(kTryAgain)
                                 : "the database refused the link: " + e.text;
}

// "?, ?, ?" with `n` places, each as `one`.
std::string Places(std::size_t n, std::string_view one) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += ", ";
    s += one;
  }
  return s;
}

class Importer {
 public:
  Importer(const LinkApiContext& ctx, const ApiKey& key)
      : ctx_(ctx), key_(key), rules_(ApiCreateRules(ctx.create)) {}

  void Refuse(std::size_t line, std::string reason) {
    Pending p;
    p.line = line;
    p.Decide(kRefused, "", std::move(reason));
    batch_.push_back(std::move(p));
  }

  void Add(std::size_t line, std::string_view text) {
    auto item = ParseImportLine(text);
    if (!item) return Refuse(line, std::move(item.error()));
    if (!item->token && (item->expires_at || item->max_visits)) {
      return Refuse(line, "expires_at and max_visits need a token");
    }
    // As for POST /api/v1/links: a cap needs counted visits.
    if (item->max_visits && !ctx_.visits_counted()) {
      return Refuse(line, "max_visits needs SHORTENER_VISITS=on");
    }
    if (item->url.size() > store::kMaxLinkBytes) return Refuse(line, "url longer than 1 MiB");
    // The acceptance rule and the policy of every create; an import passes no gate.
    auto accepted = store::Accept(rules_, item->url);
    if (!accepted) {
      const bool invalid = accepted.error().kind == store::CreateError::Kind::kRefused;
      std::string_view why = invalid ? "invalid url: " : "link not allowed: ";
      return Refuse(line, std::string(why) + accepted.error().text);
    }
    bytes_ += item->url.size();
    Pending p;
    p.line = line;
    p.item = std::move(*item);
    p.accepted = std::move(*accepted);
    batch_.push_back(std::move(p));
  }

  bool Full() const { return batch_.size() >= kImportBatch || bytes_ >= kImportBatchBytes; }

  // Decides every line of the batch and appends the answers in line order.
  asio::awaitable<void> Flush(std::string& out) {
    co_await WithTokens();
    for (Pending& p : batch_) {
      if (p.status.empty() && !p.item.token) co_await WithoutToken(p);
    }
    for (const Pending& p : batch_) {
      AppendImportAnswer(out, p.line, p.status, p.token, p.reason);
      if (p.status == kCreated) ++created_;
    }
    batch_.clear();
    bytes_ = 0;
  }

  std::uint64_t created() const { return created_; }

 private:
  // The create of one line: under its own token (an alias) or, without one, under the token
  // anyone may have for the link or a fresh draw.
  store::CreateRequest RequestOf(const Pending& p, const LinkFactsWriter& facts) const {
    store::CreateRequest r;
    r.link = p.item.url;
    r.alias = p.item.token;
    r.expires_at = p.item.expires_at;
    if (p.item.max_visits) r.max_visits = static_cast<std::uint64_t>(*p.item.max_visits);
    r.owner = key_.id;
    r.created_at = p.item.created_at;
    r.reuse = !p.item.token;
    r.facts = &facts;
    return r;
  }

  // What a line records beside its link: its facts when it gives any, its takedown when it was
  // down where it was exported.
  static LinkFactsWriter FactsWriterOf(const Pending& p) {
    return LinkFactsWriter(HasFacts(p.item), TakedownOf(p));
  }

  // The lines that name a token: one read for which are stored already and with what link,
  // then one transaction for the new links, their facts and takedowns; line by line when that
  // fails for anything but the database's trouble (a racing writer took one of the tokens in
  // between, or the database refused one line).
  asio::awaitable<void> WithTokens() {
    std::vector<Pending*> asks;
    std::unordered_map<std::string_view, Pending*> first;
    for (Pending& p : batch_) {
      if (!p.status.empty() || !p.item.token) continue;
      auto [it, fresh] = first.emplace(*p.item.token, &p);
      if (fresh) asks.push_back(&p);
    }
    if (asks.empty()) co_return;
    std::vector<std::string_view> params;
    for (Pending* p : asks) params.push_back(*p->item.token);
    std::string sql = "SELECT newLink, SHA2(oldLink, 256) FROM redirects WHERE newLink IN (" +
                      Places(asks.size(), "BINARY ?") + ")";
    auto rows = co_await ctx_.db.Query(sql, mysql::Params(params), asks.size());
    // token → SHA-256 of the link stored under it, as far as this batch knows.
    std::unordered_map<std::string, std::string> known;
    if (!rows) {
      for (Pending* p : asks) p->Decide(kRefused, "", DatabaseReason(rows.error()));
    } else {
      for (std::size_t i = 0; i < rows->size(); ++i) {
        known.emplace(rows->at(i, 0).value_or(""), rows->at(i, 1).value_or(""));
      }
      std::vector<Pending*> fresh;
      for (Pending* p : asks) {
        auto it = known.find(*p->item.token);
        if (it == known.end()) {
          fresh.push_back(p);
        } else if (it->second == Sha256Hex(p->item.url)) {
          p->Decide(kPresent, *p->item.token);
        } else {
          p->Decide(kRefused, *p->item.token, "token taken by another link");
        }
      }
      co_await InsertFresh(fresh);
      for (Pending* p : fresh) {
        if (p->status == kCreated || p->status == kPresent) {
          known.emplace(*p->item.token, Sha256Hex(p->item.url));
        }
      }
    }
    // Later lines of the batch with a token already named above: the link now stored under it
    // decides, or else they answer as that line did.
    for (Pending& p : batch_) {
      if (!p.status.empty() || !p.item.token) continue;
      auto it = known.find(*p.item.token);
      if (it == known.end()) {
        const Pending* f = first.at(*p.item.token);
        p.Decide(f->status, f->token, f->reason);
      } else if (it->second == Sha256Hex(p.item.url)) {
        p.Decide(kPresent, *p.item.token);
      } else {
        p.Decide(kRefused, *p.item.token, "token taken by another link");
      }
    }
  }

  asio::awaitable<void> InsertFresh(const std::vector<Pending*>& fresh) {
    if (fresh.empty()) co_return;
    auto stored = co_await ctx_.db.RunInTransaction(
        [this, &fresh](mysql::Transaction& tx) { return StoreBatch(tx, fresh); });
    if (stored) {
      for (Pending* p : fresh) p->Decide(kCreated, *p->item.token);
      co_return;
    }
    // Nothing of the batch is stored.
    if (store::IsUnavailable(stored.error())) {
      for (Pending* p : fresh) p->Decide(kRefused, "", DatabaseReason(stored.error()));
      co_return;
    }
    logging::Print("import: a batch of " + std::to_string(fresh.size()) +
                   " links was not stored (" + text::EscapeForLog(stored.error().text) +
                   "); storing them one by one");
    for (Pending* p : fresh) co_await OneWithToken(*p);
  }

  // The links of `fresh`, their facts and their takedowns, each kind in one statement.
  asio::awaitable<std::expected<void, mysql::Error>> StoreBatch(
      mysql::Transaction& tx, const std::vector<Pending*>& fresh) {
    std::vector<std::pair<std::string_view, std::string_view>> rows;
    rows.reserve(fresh.size());
    for (Pending* p : fresh) rows.emplace_back(p->item.url, *p->item.token);
    auto inserted = co_await store::WriteLinks(tx, rows);
    if (!inserted) co_return inserted;
    std::vector<Pending*> with_facts;
    std::vector<std::string_view> down;
    for (Pending* p : fresh) {
      if (HasFacts(p->item)) with_facts.push_back(p);
      if (p->item.disabled) down.push_back(*p->item.token);
    }
    if (!with_facts.empty()) {
      auto recorded = co_await RecordAllFacts(tx, with_facts);
      if (!recorded) co_return recorded;
    }
    if (!down.empty()) {
      auto disabled = co_await RecordTakedowns(tx, down, kDisabledReason);
      if (!disabled) co_return disabled;
    }
    co_return std::expected<void, mysql::Error>();
  }

  // The facts of the links just stored, in one statement.
  asio::awaitable<std::expected<void, mysql::Error>> RecordAllFacts(
      mysql::Transaction& tx, const std::vector<Pending*>& links) {
    std::vector<std::string> owned;
    owned.reserve(links.size() + 1);  // never moved: the parameters point into it
    owned.push_back(std::to_string(key_.id));
    std::vector<std::string_view> params;
    std::string sql =
        "INSERT INTO link_facts (token, link_id, created_at, key_id, expires_at, max_visits, "
        "chosen) SELECT r.newLink, r.id, v.c, CAST(? AS UNSIGNED), v.e, v.m, 1 FROM redirects r"
        " JOIN (";
    params.push_back(owned.back());
    for (std::size_t i = 0; i < links.size(); ++i) {
      const ImportItem& item = links[i]->item;
      sql += i == 0 ? "SELECT ? AS t, COALESCE(NULLIF(?, ''), UTC_TIMESTAMP(6)) AS c, "
                      "NULLIF(?, '') AS e, CAST(NULLIF(?, '') AS UNSIGNED) AS m"
                    : " UNION ALL SELECT ?, COALESCE(NULLIF(?, ''), UTC_TIMESTAMP(6)), "
                      "NULLIF(?, ''), CAST(NULLIF(?, '') AS UNSIGNED)";
      params.push_back(*item.token);
      params.push_back(item.created_at ? std::string_view(*item.created_at) : "");
      params.push_back(item.expires_at ? std::string_view(*item.expires_at) : "");
      owned.push_back(item.max_visits ? std::to_string(*item.max_visits) : "");
      params.push_back(owned.back());
    }
    sql += ") v ON r.newLink = BINARY v.t";
    auto count = co_await tx.ExecCount(sql, mysql::Params(params));
    if (!count) co_return std::unexpected(std::move(count.error()));
    if (*count != links.size()) {
      co_return std::unexpected(mysql::Make(mysql::Error::Kind::kOther,
                                            "link_facts: " + std::to_string(*count) + " of " +
                                                std::to_string(links.size()) + " rows written"));
    }
    co_return std::expected<void, mysql::Error>();
  }

  // Why a line's link was not stored (none of it was).
  static std::string NotStoredReason(const store::CreateError& e) {
    if (e.kind == store::CreateError::Kind::kUnavailable) return std::string(kTryAgain);
    switch (e.part) {
      case store::WritePart::kFacts:
        return "the database refused the link's expiry, cap or time: " + e.text;
      case store::WritePart::kTakedown:
        return "the database refused the link's takedown: " + e.text;
      case store::WritePart::kLink:
      case store::WritePart::kTransaction:
        break;
    }
    return "the database refused the link: " + e.text;
  }

  static std::optional<std::string_view> TakedownOf(const Pending& p) {
    if (!p.item.disabled) return std::nullopt;
    return kDisabledReason;
  }

  // A line whose token the batch could not store: stored on its own, as a create with an alias.
  asio::awaitable<void> OneWithToken(Pending& p) {
    const std::string& token = *p.item.token;
    const LinkFactsWriter facts = FactsWriterOf(p);
    const store::CreateRequest request = RequestOf(p, facts);
    auto stored =
        co_await store::Store(ctx_.db, ctx_.base.host, rules_, request, std::move(*p.accepted));
    if (stored) co_return p.Decide(kCreated, token);
    const store::CreateError& e = stored.error();
    if (e.kind != store::CreateError::Kind::kAliasTaken) {
      logging::Print("import: " + token + " not stored: " + text::EscapeForLog(e.text));
      co_return p.Decide(kRefused, "", NotStoredReason(e));
    }
    auto existing = co_await store::LongLinkForToken(ctx_.db, token);
    if (!existing) co_return p.Decide(kRefused, "", DatabaseReason(existing.error()));
    if (*existing == p.item.url) co_return p.Decide(kPresent, token);
    p.Decide(kRefused, token, "token taken by another link");
  }

  // A line without a token: the one create operation, reuse and draw included.
  asio::awaitable<void> WithoutToken(Pending& p) {
    const LinkFactsWriter facts = FactsWriterOf(p);
    const store::CreateRequest request = RequestOf(p, facts);
    auto made =
        co_await store::Store(ctx_.db, ctx_.base.host, rules_, request, std::move(*p.accepted));
    if (made) co_return p.Decide(made->created ? kCreated : kPresent, std::move(made->token));
    const store::CreateError& e = made.error();
    using Kind = store::CreateError::Kind;
    if (e.stage == store::CreateStage::kReuse) {
      std::string reason =
          e.transient ? std::string(kTryAgain) : "the database refused the link: " + e.text;
      co_return p.Decide(kRefused, "", std::move(reason));
    }
    if (e.kind == Kind::kDrawFailed) {
      co_return p.Decide(kRefused, "", "no token could be drawn: " + e.text);
    }
    if (e.kind == Kind::kNoFreeToken) co_return p.Decide(kRefused, "", "no free token was found");
    logging::Print("import: a link not stored: " + text::EscapeForLog(e.text));
    p.Decide(kRefused, "", NotStoredReason(e));
  }

  const LinkApiContext& ctx_;
  const ApiKey& key_;
  const store::CreateRules rules_;
  std::vector<Pending> batch_;
  std::size_t bytes_ = 0;
  std::uint64_t created_ = 0;
};

bool IsNdjson(const http::Request& req) {
  const std::string* ct = req.headers.Get("Content-Type");
  if (ct == nullptr) return false;
  std::string essence = http::MediaTypeEssence(*ct);
  return essence == "application/x-ndjson" || essence == "application/jsonl";
}

}  // namespace

asio::awaitable<void> ImportLinks(const LinkApiContext& ctx, const ApiKey& key, http::Request& req,
                                  http::ResponseWriter& w) {
  if (!IsNdjson(req)) {
    req.close_after_answer = true;
    co_await AnswerProblem(w, problem::kUnsupportedMediaType,
                           "send application/x-ndjson (or application/jsonl)");
    co_return;
  }
  Importer importer(ctx, key);
  LineReader lines(kMaxImportLine);
  Spool spool;
  std::string chunk(64 << 10, '\0');
  std::size_t count = 0;
  for (bool ended = false; !ended;) {
    auto n = co_await req.body->Read(std::span<char>(chunk.data(), chunk.size()));
    if (!n) {
      logging::Print("import: the body could not be read: " + text::EscapeForLog(n.error()));
      req.close_after_answer = true;
      co_await AnswerProblem(w, problem::kInvalidField, "the body could not be read");
      co_return;
    }
    if (*n == 0) {
      ended = true;
      lines.End();
    } else {
      lines.Feed(std::string_view(chunk.data(), *n));
    }
    while (auto line = lines.Next()) {
      count = line->number;
      if (line->too_long) {
        importer.Refuse(line->number,
                        "line longer than " + std::to_string(kMaxImportLine) + " bytes");
      } else if (line->text.find_first_not_of(" \t") == std::string_view::npos) {
        continue;  // a blank line asks for nothing
      } else {
        importer.Add(line->number, line->text);
      }
      if (importer.Full()) {
        co_await importer.Flush(spool.buffer());
        if (auto settled = spool.Settle(); !settled) {
          throw std::runtime_error("import: the answer could not be kept: " + settled.error());
        }
      }
    }
  }
  co_await importer.Flush(spool.buffer());
  logging::Print("import of " + std::to_string(count) + " lines by key " +
                 text::EscapeForLog(key.name) + ": " + std::to_string(importer.created()) +
                 " links created");
  w.Header().Set("Content-Type", "application/x-ndjson");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  co_await spool.SendTo(w);
}

}  // namespace shortener::linkapi
