/*
 * Turns a long link into a stored short link. Accept checks the link and yields the value Store
 * needs; Store then writes the client's alias, hands out a token already stored, or draws random
 * tokens until a write succeeds. Both writing paths go through Write, whose `part` argument tells
 * them which step failed, and so whether the token was taken or the database failed. Create joins
 * Accept and Store but neither asks the gate nor reports the outcome: its caller does that with
 * Admit and Observe.
 */
#include "store/create.h"

#include <vector>

#include "store/links.h"
#include "store/random.h"
#include "text/ascii.h"

namespace shortener::store {

namespace {

using Kind = CreateError::Kind;

std::unexpected<CreateError> Fail(Kind kind, CreateStage stage, std::string text,
                                  const std::string& shown, bool transient = false) {
  CreateError e{kind, stage, std::move(text), shown};
  e.transient = transient;
  return std::unexpected(std::move(e));
}

// A write the database did not take, for anything but the token being taken.
std::unexpected<CreateError> WriteFailed(const mysql::Error& e, WritePart part,
                                         std::string_view token, const std::string& shown) {
  // One test picks the kind and sets `transient`, so for failed writes the two agree.
  const bool transient = IsUnavailable(e);
  CreateError out{transient ? Kind::kUnavailable : Kind::kInsertFailed, CreateStage::kWrite, e.text,
                  shown};
  out.part = part;
  out.token = std::string(token);
  out.transient = transient;
  return std::unexpected(std::move(out));
}

// Whether a failed write failed only because its token is stored already.
bool Taken(const mysql::Error& e, WritePart part) {
  // The check on `part` matters: an error from the facts or from COMMIT says nothing about the
  // token, and without the check Draw could answer it with fresh tokens up to kMaxDraws times.
  return part == WritePart::kLink && IsTokenTaken(e);
}

// The token stored for `link` that may be handed out, by `rule` (null: any stored token).
asio::awaitable<std::expected<std::string, mysql::Error>> Reusable(mysql::Pool& db,
                                                                   std::string_view link,
                                                                   const TokenReuse* rule) {
  // An installed rule replaces the general lookup. When it finds nothing, TokenForLongLink is not
  // tried as a second choice, so a token the rule holds back stays held back.
  if (rule != nullptr) co_return co_await rule->Find(db, link);
  co_return co_await TokenForLongLink(db, link);
}

// Writes the row of `r` under `token`: the plain INSERT, or with facts the INSERT and the facts
// in one transaction. `part` ends as what the failed statement was writing.
asio::awaitable<std::expected<void, mysql::Error>> Write(mysql::Pool& db, const CreateRequest& r,
                                                         std::string_view token, WritePart& part) {
  part = WritePart::kLink;
  if (r.facts == nullptr) co_return co_await Insert(db, r.link, token);
  // Covers failures before the lambda runs, such as getting a connection, when nothing else has
  // set `part`.
  part = WritePart::kTransaction;
  // Capturing by reference works because this coroutine stays suspended, with its frame alive,
  // until the transaction has ended.
  co_return co_await db.RunInTransaction(
      [&](mysql::Transaction& tx) -> asio::awaitable<std::expected<void, mysql::Error>> {
        part = WritePart::kLink;
        auto inserted = co_await Insert(tx, r.link, token);
        if (!inserted) co_return inserted;
        auto recorded = co_await r.facts->Record(tx, token, r, part);
        if (!recorded) co_return recorded;
        // Set again once the statements are done, so that a failing COMMIT is not blamed on the
        // last row written.
        part = WritePart::kTransaction;
        co_return std::expected<void, mysql::Error>();
      });
}

ShortLink Made(std::string_view public_host, std::string shown, std::string token, bool created) {
  // Has to come before the return, which moves `token` away.
  std::string text = ShortLinkText(public_host, token);
  return ShortLink{std::move(shown), std::move(token), std::move(text), created};
}

// The client's alias: written once, never drawn again.
asio::awaitable<CreateResult> WriteAlias(mysql::Pool& db, std::string_view public_host,
                                         const CreateRequest& r, std::string shown) {
  const std::string& alias = *r.alias;
  WritePart part = WritePart::kLink;
  auto written = co_await Write(db, r, alias, part);
  if (written) co_return Made(public_host, std::move(shown), alias, true);
  const mysql::Error& e = written.error();
  // Unlike in Draw, a taken token ends the operation here. The error carries the alias so that the
  // caller can name it.
  if (Taken(e, part)) {
    auto taken = Fail(Kind::kAliasTaken, CreateStage::kWrite, e.text, shown);
    taken.error().token = alias;
    co_return taken;
  }
  co_return WriteFailed(e, part, alias, shown);
}

// Fresh random tokens until one is written. Without facts each is probed first; with them the
// unique key alone decides between racing draws.
asio::awaitable<CreateResult> Draw(mysql::Pool& db, std::string_view public_host,
                                   const CreateRules& rules, const CreateRequest& r,
                                   std::string shown) {
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    // Counted at the start of the next round, so a count means that the draw went on: if all 1000
    // draws are taken, CountTakenDraw is called 999 times.
    if (draw > 0 && rules.observer != nullptr) rules.observer->CountTakenDraw();
    auto token = rules.random != nullptr ? GenerateRandomString(rules.token_length, *rules.random)
                                         : GenerateRandomString(rules.token_length);
    if (!token) co_return Fail(Kind::kDrawFailed, CreateStage::kDraw, token.error(), shown);
    if (r.facts == nullptr) {
      // Success here is the bad case: a row was found, so the token is in use. A missing row is
      // the error that lets the write go ahead, and any other error ends the draw because the
      // token's state is unknown.
      auto probe = co_await TokenProbe(db, *token);
      if (probe) continue;  // taken
      if (!IsMissing(probe.error())) {
        co_return Fail(Kind::kUnavailable, CreateStage::kDraw, probe.error().text, shown,
                       IsUnavailable(probe.error()));
      }
    }
    WritePart part = WritePart::kLink;
    auto written = co_await Write(db, r, *token, part);
    if (written) co_return Made(public_host, std::move(shown), std::move(*token), true);
    // Taken between the probe and the insert by a racing request: draw again.
    if (Taken(written.error(), part)) continue;
    co_return WriteFailed(written.error(), part, *token, shown);
  }
  co_return Fail(Kind::kNoFreeToken, CreateStage::kDraw,
                 "no free short token after " + std::to_string(kMaxDraws) + " draws", shown);
}

}  // namespace

std::optional<std::int64_t> Admit(const CreateRules& rules, const http::Request& req) {
  if (rules.gate == nullptr) return std::nullopt;
  return rules.gate->Admit(req);
}

std::expected<Accepted, CreateError> Accept(const CreateRules& rules, std::string_view link) {
  auto parsed = url::ParseRequestUri(link);
  if (!parsed) {
    return std::unexpected(
        CreateError{Kind::kRefused, CreateStage::kAccept, std::move(parsed.error()), {}});
  }
  // Built before the policy runs so that a kNotAllowed error can carry it. A kRefused error has no
  // parsed link to show.
  std::string shown = parsed->String();
  if (rules.policy != nullptr) {
    // The policy sees the link both as the client sent it and as parsed, not the normalised text.
    if (auto reason = rules.policy->Check(link, *parsed)) {
      return Fail(Kind::kNotAllowed, CreateStage::kPolicy, std::move(*reason), shown);
    }
  }
  return Accepted(std::move(shown));
}

asio::awaitable<CreateResult> Store(mysql::Pool& db, std::string_view public_host,
                                    const CreateRules& rules, const CreateRequest& request,
                                    Accepted accepted) {
  std::string shown = std::move(accepted).TakeShown();
  if (request.alias) {
    // Runs before any database call. A match is reported with the same kind and stage as a stored
    // alias, so callers need no extra case for it; with "login" reserved, "Login" is refused too.
    for (std::string_view word : rules.reserved_aliases) {
      if (text::EqualFold(*request.alias, word)) {
        auto taken = Fail(Kind::kAliasTaken, CreateStage::kWrite, "a page of this site", shown);
        taken.error().token = *request.alias;
        co_return taken;
      }
    }
    co_return co_await WriteAlias(db, public_host, request, std::move(shown));
  }
  // Reached only without an alias, since the branch above returns on every path.
  if (request.reuse) {
    auto existing = co_await Reusable(db, request.link, rules.reuse);
    if (existing) co_return Made(public_host, std::move(shown), std::move(*existing), false);
    const mysql::Error& e = existing.error();
    // Only a missing row falls through to Draw. Drawing after any other error could give the link
    // a second token while a reusable one exists.
    if (!IsMissing(e)) {
      co_return Fail(Kind::kUnavailable, CreateStage::kReuse, e.text, shown, IsUnavailable(e));
    }
  }
  co_return co_await Draw(db, public_host, rules, request, std::move(shown));
}

asio::awaitable<CreateResult> Create(mysql::Pool& db, std::string_view public_host,
                                     const CreateRules& rules, const CreateRequest& request) {
  auto accepted = Accept(rules, request.link);
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return co_await Store(db, public_host, rules, request, std::move(*accepted));
}

CreateOutcome OutcomeOf(const CreateResult& result) {
  if (result) return result->created ? CreateOutcome::kNew : CreateOutcome::kExisting;
  // A taken alias counts as refused, like a link the parser or the policy turned down, even when
  // it was the database that reported it.
  switch (result.error().kind) {
    case Kind::kRefused:
    case Kind::kNotAllowed:
    case Kind::kAliasTaken:
      return CreateOutcome::kRefused;
    case Kind::kDrawFailed:
    case Kind::kNoFreeToken:
      return CreateOutcome::kDrawFailed;
    case Kind::kInsertFailed:
      return CreateOutcome::kInsertFailed;
    case Kind::kUnavailable:
      return CreateOutcome::kUnavailable;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new kind is not handled.
  return CreateOutcome::kUnavailable;
}

void Observe(const CreateRules& rules, CreateOutcome outcome) {
  if (rules.observer != nullptr) rules.observer->CountCreate(outcome);
}

// Two rows give "VALUES (?, ?), (?, ?)" and four parameters in the order link, token, link, token.
// The parameters are views, so the strings behind `rows` must live until the statement has
// finished.
asio::awaitable<std::expected<void, mysql::Error>> WriteLinks(
    mysql::Transaction& tx, std::span<const std::pair<std::string_view, std::string_view>> rows) {
  std::string sql = "INSERT INTO redirects (oldLink, newLink) VALUES ";
  std::vector<std::string_view> params;
  params.reserve(2 * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "(?, ?)";
    params.push_back(rows[i].first);
    params.push_back(rows[i].second);
  }
  co_return co_await tx.Exec(sql, mysql::Params(params));
}

std::string ShortLinkText(std::string_view base, std::string_view token) {
  std::string out;
  // Reserves the exact length: base "sho.rt" and token "abc" need 6 + 1 + 3 = 10 bytes for
  // "sho.rt/abc".
  out.reserve(base.size() + 1 + token.size());
  out.append(base).push_back('/');
  out.append(token);
  return out;
}

}  // namespace shortener::store
