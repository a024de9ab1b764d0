/*
 * Serves the login, sign-up, invitation, dashboard, account, team, audit and administrator pages.
 * AddAccountRoutes binds each handler to the shared Context. A dashboard handler checks the
 * method, then the session, then, for a POST, the origin and the csrf token, and only then reads
 * its fields and asks the store. Helpers such as SignedIn, TeamLinkOf and HashOnPool have already
 * written the answer when they return nullopt, so their caller must return without writing
 * another. Password work goes to the hashing pool, and a successful form usually ends in a
 * redirect.
 */
#include "accounts/routes.h"

#include <chrono>
#include <functional>

#include "accounts/context.h"
#include "accounts/link_limits.h"
#include "accounts/secrets.h"
#include "http/form.h"
#include "log/log.h"
#include "store/links.h"
#include "store/random.h"
#include "store/takedowns.h"
#include "text/ascii.h"
#include "text/decimal.h"

namespace shortener::accounts {

namespace {

using Ctx = Accounts::Context;
using html::Value;
using Handler =
    std::function<asio::awaitable<void>(const Ctx&, http::Request&, http::ResponseWriter&)>;

// The same answer for an unknown email, a person without a password or disabled, and a wrong
// password.
constexpr std::string_view kLoginFailed = "The email or the password is not right.";
constexpr std::string_view kTryAgain = "The service is busy just now. Please try again.";

// Aliases the dashboard refuses: the first path segment of every fixed route, without letter
// case, as the link API's.
constexpr std::array<std::string_view, 8> kFixedRouteWords = {
    "stats", "about", "api", "static", "healthz", "readyz", "metrics", "takedowns"};
constexpr std::size_t kMaxEmailBytes = 254;
// InvitePost's message spells this number out, so the two change together.
constexpr std::size_t kMaxNameBytes = 100;

Value Text(std::string s) { return Value::Text(std::move(s)); }

// Makes the limiter key of an account. The login and the password change both use it, so spellings
// that differ in case share one bucket and failures in either place add up.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = text::ToLower(c);
  return out;
}

// The last argument is the wait in seconds, the same one that carries the limiter's wait in the
// 429 answers.
asio::awaitable<void> Unavailable(http::ResponseWriter& w) { co_await Plain(w, 503, kTryAgain, 1); }

asio::awaitable<void> Forbidden(http::ResponseWriter& w) {
  co_await Plain(w, 403,
                 "This form has expired or was sent from another site. Reload it and try again.");
}

asio::awaitable<void> NotAllowed(http::ResponseWriter& w, std::string_view allow) {
  // Set before Plain, which writes the answer.
  w.Header().Set("Allow", allow);
  co_await Plain(w, 405, "method not allowed");
}

// `title` and `message` are literals.
asio::awaitable<void> Notice(const Ctx& ctx, http::ResponseWriter& w, int status,
                             std::string_view title, std::string_view message) {
  Value data =
      Value::Record({{"Title", Text(std::string(title))}, {"Message", Text(std::string(message))}});
  co_await Page(w, status, *ctx.pages.notice, data);
}

// The form binding of the login, invitation and sign-up forms: the cookie's value, reused
// while it has the right shape, else a new one set with this answer.
std::string FormBinding(const Ctx& ctx, const http::Request& req, http::ResponseWriter& w) {
  auto have = CookieValue(req, ctx.cookies.form_name());
  // Reusing the value keeps a form that is open in another tab valid; a new one on each page view
  // would make the older form fail its check.
  if (have && IsSecretText(*have)) return *have;
  std::string fresh = NewSecret();
  // The cookie travels in the headers, so callers must take the binding before they write the
  // page.
  w.Header().Add("Set-Cookie", ctx.cookies.Form(fresh));
  return fresh;
}

// A POST of a form bound to the cookie: this site's Origin, and the csrf field equal to the
// cookie's value.
asio::awaitable<bool> BoundFormOk(const Ctx& ctx, http::Request& req) {
  // The origin is checked first, so a POST from elsewhere is refused before its form is read.
  if (!SameOrigin(req, ctx.app.public_base)) co_return false;
  auto bound = CookieValue(req, ctx.cookies.form_name());
  std::string sent = co_await http::FormValue(req, "csrf");
  // The cookie's shape is tested as well as the match: a value that could not have come from
  // FormBinding is refused even when the field repeats it.
  co_return bound&& IsSecretText(*bound) && SameBytes(sent, *bound);
}

// The session of the request, or nullopt (none, expired, ended); `failed` when the database
// could not answer.
asio::awaitable<std::optional<Session>> CurrentSession(const Ctx& ctx, const http::Request& req,
                                                       bool& failed) {
  failed = false;
  auto cookie = CookieValue(req, ctx.cookies.session_name());
  if (!cookie) co_return std::nullopt;
  auto s = co_await ctx.store.FindSession(*cookie);
  if (!s) {
    // A session that is not found is an ordinary signed-out visitor and is not logged. Any other
    // error sets failed, so the caller can tell an outage from a missing login.
    failed = !store::IsMissing(s.error());
    if (failed) logging::Print("accounts: session lookup: " + s.error().text);
    co_return std::nullopt;
  }
  co_return std::move(*s);
}

// A POST of a signed-in page: this site's Origin and the session's csrf token.
asio::awaitable<bool> SessionFormOk(const Ctx& ctx, http::Request& req, const Session& s) {
  if (!SameOrigin(req, ctx.app.public_base)) co_return false;
  std::string sent = co_await http::FormValue(req, "csrf");
  // An empty token in the session is refused outright; it would otherwise equal the empty text of
  // a form without the field.
  co_return !s.csrf.empty() && SameBytes(sent, s.csrf);
}

// The session of a dashboard page, or the answer already given (303 to /login, 503).
asio::awaitable<std::optional<Session>> SignedIn(const Ctx& ctx, http::Request& req,
                                                 http::ResponseWriter& w) {
  bool failed = false;
  auto s = co_await CurrentSession(ctx, req, failed);
  // Has to be tested before the missing session, since both arrive as nullopt. The other way
  // round, a database outage would send signed-in people to the login page.
  if (failed) {
    co_await Unavailable(w);
  } else if (!s) {
    co_await SeeOther(w, "/login");
  }
  co_return s;
}

// The session of a dashboard form's POST whose csrf token (and Origin) is the session's; else
// the answer already given (405 for another method, 303 to /login, 503, 403).
asio::awaitable<std::optional<Session>> SignedInForm(const Ctx& ctx, http::Request& req,
                                                     http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await NotAllowed(w, "POST");
    co_return std::nullopt;
  }
  auto s = co_await SignedIn(ctx, req, w);
  if (!s) co_return std::nullopt;
  // Needs the session first, because the form's token is compared with the one kept in it.
  const bool ok = co_await SessionFormOk(ctx, req, *s);
  if (!ok) {
    co_await Forbidden(w);
    co_return std::nullopt;
  }
  co_return s;
}

// Logs in `user_id`: a new session (whatever cookie came with the request, which is ended),
// 303 to the dashboard.
asio::awaitable<void> LogIn(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                            std::uint64_t user_id) {
  // The outcome of ending the old session is ignored: a cookie that names none, or a failure here,
  // does not stop the login.
  if (auto old = CookieValue(req, ctx.cookies.session_name())) {
    (void)co_await ctx.store.EndSession(*old);
  }
  auto session = co_await ctx.store.StartSession(user_id);
  if (!session) {
    logging::Print("accounts: starting a session: " + session.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // Both cookies go out with the one answer. The form cookie has done its work: from here on the
  // forms carry the session's own csrf token.
  w.Header().Add("Set-Cookie", ctx.cookies.Session(session->cookie));
  w.Header().Add("Set-Cookie", ctx.cookies.Clear(ctx.cookies.form_name()));
  co_await SeeOther(w, "/dashboard");
}

// The Argon2id hash of `password` made on the hashing pool; nullopt when the pool is full or
// hashing failed (the answer, 503, is given).
asio::awaitable<std::optional<std::string>> HashOnPool(const Ctx& ctx, http::ResponseWriter& w,
                                                       const std::string& password) {
  std::function<std::optional<std::string>()> hashing = [password] {
    return HashPassword(password);
  };
  auto hash = co_await OnPool<std::optional<std::string>>(ctx.hashing, std::move(hashing));
  // Two layers can be empty. The outer one is the pool's refusal or an exception in the job, the
  // inner one is HashPassword's own failure; both get the same 503.
  if (!hash || !*hash) {
    co_await Plain(w, 503, kTryAgain, 1);
    co_return std::nullopt;
  }
  co_return std::move(**hash);
}

// ---- login and sign-up ----

Value LoginData(const Ctx& ctx, bool signup, std::string csrf, std::string email,
                std::string error) {
  // The login and the sign-up page share one template, so each rendering passes the same fields
  // and Signup says which page it is.
  return Value::Record({{"Signup", Value::Bool(signup)},
                        {"SignupOpen", Value::Bool(ctx.settings.signup_open)},
                        {"Csrf", Text(std::move(csrf))},
                        {"Email", Text(std::move(email))},
                        {"Error", Text(std::move(error))}});
}

asio::awaitable<void> LoginPage(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  std::string binding = FormBinding(ctx, req, w);
  const Value page_data = LoginData(ctx, false, binding, "", "");
  co_await Page(w, 200, *ctx.pages.login, page_data);
}

// The limiters are read before any work and charged only after a failed check, so a correct login
// costs no token and a client that has to wait costs neither a query nor a hash. The lookup comes
// next, then one hash on the pool, then the session.
asio::awaitable<void> LoginPost(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  const bool ok1 = co_await BoundFormOk(ctx, req);
  if (!ok1) {
    co_await Forbidden(w);
    co_return;
  }
  const std::string email = co_await http::FormValue(req, "email");
  const std::string password = co_await http::FormValue(req, "password");
  const std::string client = ClientKey(req.remote_addr);
  const std::string account = Lower(email);
  const auto now = Limiter::Clock::now();
  // The client is asked first and the account only when the client may go on. Both are only read
  // here; Take below does the charging.
  std::optional<std::int64_t> wait = ctx.client_failures.Empty(client, now);
  if (!wait) wait = ctx.account_failures.Empty(account, now);
  if (wait) {
    co_await Plain(w, 429, "Too many failed logins. Please wait and try again.", *wait);
    co_return;
  }
  std::optional<Person> person;
  // Input over the limits skips the query but not the hash below. It ends in the same 401 as a
  // wrong password.
  if (!email.empty() && email.size() <= kMaxEmailBytes && password.size() <= kMaxPasswordBytes) {
    auto found = co_await ctx.store.FindPerson(email);
    if (found) {
      person = std::move(*found);
    } else if (!store::IsMissing(found.error())) {
      logging::Print("accounts: login lookup: " + found.error().text);
      co_await Unavailable(w);
      co_return;
    }
  }
  // One Argon2id check whatever was found, so that an unknown email takes as long.
  const bool usable = person && person->password_hash && !person->disabled;
  std::string stored = ctx.dummy_hash;
  if (usable) stored = *person->password_hash;
  std::string tried;
  // An over-long password is not hashed; empty text is tried instead. usable is false in that
  // case, because the lookup was skipped.
  if (password.size() <= kMaxPasswordBytes) tried = password;
  std::function<bool()> check = [stored = std::move(stored), tried = std::move(tried)] {
    return VerifyPassword(stored, tried);
  };
  auto verified = co_await OnPool<bool>(ctx.hashing, std::move(check));
  // Empty means the check did not run, which says nothing about the password, so no failure is
  // charged.
  if (!verified) {
    co_await Plain(w, 503, kTryAgain, 1);
    co_return;
  }
  // usable is tested again so that a match with the dummy hash could not log anyone in. It also
  // guarantees that person has a value for the LogIn call below.
  if (!*verified || !usable) {
    // What Take returns is not needed: this attempt is answered 401 in either case, and the charge
    // shows in Empty on the next one.
    ctx.client_failures.Take(client, now);
    ctx.account_failures.Take(account, now);
    std::string binding = FormBinding(ctx, req, w);
    const Value page_data = LoginData(ctx, false, binding, email, std::string(kLoginFailed));
    co_await Page(w, 401, *ctx.pages.login, page_data);
    co_return;
  }
  co_await LogIn(ctx, req, w, person->id);
}

asio::awaitable<void> Login(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method == "GET" || req.method == "HEAD") {
    co_await LoginPage(ctx, req, w);
    co_return;
  }
  if (req.method == "POST") {
    co_await LoginPost(ctx, req, w);
    co_return;
  }
  co_await NotAllowed(w, "GET, HEAD, POST");
}

// A check of the shape only: "ann@example" passes without a dot, while "@example", "ann@" and
// "a@b@c" do not.
bool EmailShape(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes) return false;
  std::size_t at = email.find('@');
  if (at == 0 || at == std::string_view::npos || at + 1 >= email.size()) return false;
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control characters.
  // Spaces, control characters and DEL are refused.
  for (unsigned char c : email) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return email.find('@', at + 1) == std::string_view::npos;
}

asio::awaitable<void> Signup(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method == "GET" || req.method == "HEAD") {
    std::string binding = FormBinding(ctx, req, w);
    const Value page_data = LoginData(ctx, true, binding, "", "");
    co_await Page(w, 200, *ctx.pages.login, page_data);
    co_return;
  }
  if (req.method != "POST") {
    co_await NotAllowed(w, "GET, HEAD, POST");
    co_return;
  }
  const bool ok2 = co_await BoundFormOk(ctx, req);
  if (!ok2) {
    co_await Forbidden(w);

    co_return;
  }
  // Charged before the fields are looked at, so a sign-up refused for its email, its password or
  // an existing account uses up a token as well. The sixth quick attempt from one address is told
  // to wait.
  if (auto wait = ctx.signups.Take(ClientKey(req.remote_addr), Limiter::Clock::now())) {
    co_await Plain(w, 429, "Many accounts were made from your address just now. Please wait.",
                   *wait);
    co_return;
  }
  const std::string email = co_await http::FormValue(req, "email");
  const std::string password = co_await http::FormValue(req, "password");
  std::string problem;
  if (!EmailShape(email)) {
    problem = "That is not an email address.";
  } else if (auto p = PasswordProblem(password)) {
    // PasswordProblem gives a phrase without its full stop, which is added here.
    problem = "Please choose another password: " + *p + ".";
  }
  if (!problem.empty()) {
    std::string binding = FormBinding(ctx, req, w);
    const Value page_data = LoginData(ctx, true, binding, email, problem);
    co_await Page(w, 400, *ctx.pages.login, page_data);
    co_return;
  }
  auto hash = co_await HashOnPool(ctx, w, password);
  // HashOnPool has answered 503 by now.
  if (!hash) co_return;
  auto made = co_await ctx.store.SignUp(email, "", *hash);
  if (!made) {
    logging::Print("accounts: sign-up: " + made.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // The outer result is the database's, the inner one the new person's id. A missing id means that
  // the email is taken, which gets a 409 instead of a 503.
  if (!*made) {
    std::string binding = FormBinding(ctx, req, w);
    const Value page_data = LoginData(ctx, true, binding, email,
                                      "An account with that email exists already: log in instead.");
    co_await Page(w, 409, *ctx.pages.login, page_data);
    co_return;
  }
  co_await LogIn(ctx, req, w, **made);
}

asio::awaitable<void> Logout(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  auto cookie = CookieValue(req, ctx.cookies.session_name());
  // SignedInForm found the session through this cookie, so it is present.
  auto ended = co_await ctx.store.EndSession(cookie.value_or(""));
  if (!ended) {
    logging::Print("accounts: logout: " + ended.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // Cleared only once the store has ended the session. Clearing it on a failure would make the
  // browser look logged out while the session lived on.
  w.Header().Add("Set-Cookie", ctx.cookies.Clear(ctx.cookies.session_name()));
  co_await SeeOther(w, "/login");
}

// ---- invitations ----

asio::awaitable<void> InvitationGone(const Ctx& ctx, http::ResponseWriter& w) {
  co_await Notice(ctx, w, 404, "This invitation cannot be used",
                  "This invitation link was used already, has expired or is not known. Ask "
                  "whoever invited you for a new one.");
}

// The password form of invitation `code` (whose person is `inv`) under `status`.
asio::awaitable<void> InviteForm(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                                 int status, const std::string& code, const Invitation& inv,
                                 const std::string& error) {
  // Taken before Page, since it may add a cookie to the headers.
  std::string binding = FormBinding(ctx, req, w);
  Value data = Value::Record({{"Csrf", Text(binding)},
                              {"Code", Text(code)},
                              {"Email", Text(inv.email)},
                              {"NeedsName", Value::Bool(!inv.has_name)},
                              {"Error", Text(error)}});
  co_await Page(w, status, *ctx.pages.invite, data);
}

// POST /invite/{code}: the password (and the name of a new person) set, logged in.
asio::awaitable<void> InvitePost(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                                 const std::string& code, const Invitation& inv) {
  const bool ok = co_await BoundFormOk(ctx, req);
  if (!ok) {
    co_await Forbidden(w);
    co_return;
  }
  const std::string password = co_await http::FormValue(req, "password");
  std::string name = co_await http::FormValue(req, "name");
  std::string problem;
  if (name.size() > kMaxNameBytes) {
    problem = "A name has at most 100 bytes.";
  } else if (auto p = PasswordProblem(password)) {
    problem = "Please choose another password: " + *p + ".";
  }
  if (!problem.empty()) {
    co_await InviteForm(ctx, req, w, 400, code, inv, problem);
    co_return;
  }
  // Hashed before the invitation is taken, so a full pool leaves the invitation unused and the
  // person can send the form again.
  auto hash = co_await HashOnPool(ctx, w, password);
  if (!hash) co_return;
  auto taken = co_await ctx.store.TakeInvitation(code, *hash, name);
  if (!taken) {
    logging::Print("accounts: invitation: " + taken.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // The lookup in Invite was only a first look. The code may have been used while the password was
  // being hashed, so the result of taking it decides.
  if (!*taken) {
    co_await InvitationGone(ctx, w);
    co_return;
  }
  co_await LogIn(ctx, req, w, inv.user_id);
}

asio::awaitable<void> Invite(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (!get && req.method != "POST") {
    co_await NotAllowed(w, "GET, HEAD, POST");
    co_return;
  }
  const std::string code(req.Var("code"));
  // Looked up for the form and for its POST alike, so a dead invitation gets its 404 before the
  // password is read.
  auto inv = co_await ctx.store.FindInvitation(code);
  if (!inv) {
    if (!store::IsMissing(inv.error())) {
      co_await Unavailable(w);
      co_return;
    }
    co_await InvitationGone(ctx, w);
    co_return;
  }
  if (get) {
    const std::string no_error;
    co_await InviteForm(ctx, req, w, 200, code, *inv, no_error);
    co_return;
  }
  co_await InvitePost(ctx, req, w, code, *inv);
}

// ---- the dashboard ----

// The rows of a link list as the template walks them: each row a record whose Next is the
// rest (null at the end), since templates have no loops.
Value Rows(const std::vector<TeamLink>& links, const PublicBase& base, std::size_t i = 0) {
  // Recursion goes one level deep per link, so callers pass one page of links and not a whole
  // table. Two links give a record for the first, whose Next is the second, whose Next is null.
  if (i >= links.size()) return Value::Null();
  const TeamLink& l = links[i];
  return Value::Record({{"Token", Text(l.token)},
                        {"ShortLink", Text(base.ShortLinkText(l.token))},
                        {"LongLink", Text(l.link)},
                        {"Created", Text(l.created)},
                        {"Disabled", Value::Bool(l.disabled)},
                        {"Next", Rows(links, base, i + 1)}});
}

// The fields as they were sent, unparsed, so that a refused form can be shown again with what the
// person typed. error holds the reason, empty when there is none.
struct LinkForm {
  std::string url, alias, expires_at, max_visits, error;
};

// Draws the plain dashboard (status 200) and the page shown after a refused create (any other
// status). The status also decides whether the search and the paging position of the request are
// used.
asio::awaitable<void> DashboardPage(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                                    const Session& s, int status, const LinkForm& form) {
  // These two checks guard the use of team_id below. An administrator without a team has nothing
  // to list here and goes to the list of teams.
  if (!s.team_id && s.site_admin) {
    co_await SeeOther(w, "/dashboard/admin");
    co_return;
  }
  if (!s.team_id) {
    co_await Notice(ctx, w, 200, "No team yet",
                    "You are not in a team yet. A team admin or the operator can "
                    "invite you to one.");
    co_return;
  }
  const std::string q = co_await http::FormValue(req, "q");
  std::string before_text;
  if (status == 200) before_text = co_await http::FormValue(req, "before");
  std::optional<std::uint64_t> before;
  if (!before_text.empty()) {
    // Zero, signs and other text get a 400 instead of quietly showing the first page.
    auto n = text::ParseDecimal(before_text, 1, INT64_MAX);
    if (!n) {
      co_await Plain(w, 400, "before is not a link number");
      co_return;
    }
    before = static_cast<std::uint64_t>(*n);
  }
  // A page shown again after a refused create lists the newest links, unsearched.
  std::string search;
  if (status == 200) search = q;
  auto page = co_await ctx.store.TeamLinks(*s.team_id, search, before);
  if (!page) {
    logging::Print("accounts: team links: " + page.error().text);
    co_await Unavailable(w);
    co_return;
  }
  std::string next_before;
  // Stays empty when the store reports no further page.
  if (page->next) next_before = std::to_string(*page->next);
  Value data = Value::Record({
      {"Csrf", Text(s.csrf)},
      {"Email", Text(s.email)},
      {"Team", Text(s.team_name)},
      {"SiteAdmin", Value::Bool(s.site_admin)},
      {"Q", Text(search)},
      {"Links", Rows(page->links, ctx.app.public_base)},
      {"Empty", Value::Bool(page->links.empty())},
      {"NextBefore", Text(next_before)},
      {"Url", Text(form.url)},
      {"Alias", Text(form.alias)},
      {"ExpiresAt", Text(form.expires_at)},
      {"MaxVisits", Text(form.max_visits)},
      // The fields are offered while the link API applies them, and shown again with what was
      // sent when they were refused.
      {"Limits",
       Value::Bool(ctx.link_limits || !form.expires_at.empty() || !form.max_visits.empty())},
      {"Caps", Value::Bool(ctx.visits != nullptr || !form.max_visits.empty())},
      {"Error", Text(form.error)},
  });
  co_await Page(w, status, *ctx.pages.dashboard, data);
}

asio::awaitable<void> Dashboard(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await SignedIn(ctx, req, w);
  if (!s) co_return;
  const LinkForm empty;
  co_await DashboardPage(ctx, req, w, *s, 200, empty);
}

// Why the dashboard refuses `alias`, or nullopt.
std::optional<std::string> AliasProblem(std::string_view alias) {
  // The reasons are phrases without a capital or a full stop, because FormProblem puts them inside
  // its own sentence.
  if (alias.size() > kMaxAliasBytes) return "an alias has at most 64 characters";
  for (char c : alias) {
    if (store::kTokenAlphabet.find(c) == std::string_view::npos) {
      return "an alias has only letters, digits and \"-\"";
    }
  }
  for (std::string_view word : kFixedRouteWords) {
    // Compared without letter case: "Stats" is refused like "stats".
    if (text::EqualFold(alias, word)) return "that alias is a page of this site";
  }
  // The module's own words get the same treatment, which is stricter than the start-up query,
  // where the case has to match exactly.
  for (std::string_view word : kRouteWords) {
    if (text::EqualFold(alias, word)) return "that alias is a page of this site";
  }
  return std::nullopt;
}

// The form's expiry and cap into `request`, or why they are refused. They are taken only while
// the link API is on: its parts of the resolver are what apply them when the link is followed,
// and a cap counts the visits the counter writes.
std::string TakeLimits(const Ctx& ctx, const LinkForm& form, store::CreateRequest& request) {
  // With both fields empty nothing is asked for, so an ordinary link can be made while the link
  // API is off.
  if (form.expires_at.empty() && form.max_visits.empty()) return "";
  if (!ctx.link_limits) {
    return "An expiry or a visit cap can't be set on this service: it needs the link API "
           "(SHORTENER_API=on), which applies them when a link is followed.";
  }
  if (!form.expires_at.empty()) {
    // Cut to microseconds, the unit ParseExpiry compares in.
    const auto now =
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto at = ParseExpiry(form.expires_at, now);
    if (!at) return at.error();
    request.expires_at = std::move(*at);
  }
  if (!form.max_visits.empty()) {
    if (ctx.visits == nullptr) {
      return "A visit cap can't be set on this service: visits are not counted "
             "(SHORTENER_VISITS).";
    }
    auto cap = ParseMaxVisits(form.max_visits);
    if (!cap) return cap.error();
    request.max_visits = *cap;
  }
  return "";
}

// Why the create form is refused before anything is asked, or "". Fills `request` from it.
std::string FormProblem(const Ctx& ctx, const LinkForm& form, store::CreateRequest& request) {
  std::optional<std::string> alias_problem;
  if (!form.alias.empty()) alias_problem = AliasProblem(form.alias);
  if (const auto& p = alias_problem) return "That alias can't be used: " + *p + ".";
  std::string limits = TakeLimits(ctx, form, request);
  if (!limits.empty()) return limits;
  if (form.url.empty()) return "Please give the link to shorten.";
  // Only presence and length are judged here; whether the text is a link that may be shortened is
  // left to store::Create.
  if (form.url.size() > store::kMaxLinkBytes) return "That link is too long.";
  request.link = form.url;
  if (!form.alias.empty()) request.alias = form.alias;
  return "";
}

// The status and the form's reason for a create that failed.
int Refusal(const store::CreateError& e, LinkForm& form, http::ResponseWriter& w) {
  // The first three kinds are the person's to correct, so nothing is logged for them. The rest is
  // logged, and its text is kept off the page.
  switch (e.kind) {
    case store::CreateError::Kind::kRefused:
      form.error = "That is not a link that can be shortened: " + e.text + ".";
      return 400;
    case store::CreateError::Kind::kNotAllowed:
      form.error = "That link can't be shortened here: " + e.text + ".";
      return 400;
    case store::CreateError::Kind::kAliasTaken:
      form.error = "That alias is taken already.";
      return 409;
    default:
      logging::Print("accounts: create: " + e.text);
      form.error = std::string(kTryAgain);
      // Set here because the caller writes the page, and with it the headers, right after this
      // returns.
      w.Header().Set("Retry-After", "1");
      return 503;
  }
}

asio::awaitable<void> CreateLink(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  // Checked before team_id is used below; the dashboard then explains that there is no team yet.
  if (!s->team_id) {
    co_await SeeOther(w, "/dashboard");
    co_return;
  }
  // Asked before the link is judged or stored. A value is the number of seconds to wait.
  if (auto wait = store::Admit(ctx.app.create, req)) {
    co_await Plain(w, 429, "Many links came from your address just now. Please wait.", *wait);
    co_return;
  }
  LinkForm form;
  form.url = co_await http::FormValue(req, "url");
  form.alias = co_await http::FormValue(req, "alias");
  form.expires_at = co_await http::FormValue(req, "expires_at");
  form.max_visits = co_await http::FormValue(req, "max_visits");
  store::CreateRequest request;
  form.error = FormProblem(ctx, form, request);
  if (!form.error.empty()) {
    co_await DashboardPage(ctx, req, w, *s, 400, form);
    co_return;
  }
  // The request keeps only the address of this object, so it has to live until Create has
  // finished.
  OwnerWriter owner(s->user_id);
  request.owner = *s->team_id;
  // The team gets a link of its own even when the same address was shortened before; a reused one
  // might belong to somebody else.
  request.reuse = false;
  request.facts = &owner;
  store::CreateResult made =
      co_await store::Create(ctx.app.db, ctx.app.public_base.host, ctx.app.create, request);
  // Comes before the result is examined, so that failed creates are observed too.
  store::Observe(ctx.app.create, store::OutcomeOf(made));
  if (!made) {
    const int status = Refusal(made.error(), form, w);
    co_await DashboardPage(ctx, req, w, *s, status, form);
    co_return;
  }
  (void)co_await ctx.store.Audit(s->team_id, s->user_id, "link.created", made->token);
  // The result of the audit call is ignored: the link is stored by then, and a missing audit row
  // should not be shown as a failed create.
  co_await SeeOther(w, "/dashboard/links/" + made->token);
}

// The team's link `token`, or the answer already given (404 for a link of another team or of
// none, as for a token that is not stored).
asio::awaitable<std::optional<TeamLink>> TeamLinkOf(const Ctx& ctx, http::ResponseWriter& w,
                                                    const Session& s, std::string_view token) {
  auto link = co_await ctx.store.OwnedLink(token);
  if (!link) {
    // Only a missing link falls through to the 404 below; an outage must not claim that the link
    // does not exist.
    if (!store::IsMissing(link.error())) {
      co_await Unavailable(w);
      co_return std::nullopt;
    }
  } else if (s.site_admin || (s.team_id && *s.team_id == link->team_id)) {
    // A site administrator may open the link of any team, even without being in one. For others
    // the team has to match.
    co_return std::move(*link);
  }
  co_await Notice(ctx, w, 404, "No such link", "Your team has no link with that name.");
  co_return std::nullopt;
}

asio::awaitable<void> LinkDetail(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await SignedIn(ctx, req, w);
  if (!s) co_return;
  const std::string token(req.Var("token"));
  auto link = co_await TeamLinkOf(ctx, w, *s, token);
  if (!link) co_return;
  // The team sees its link's counts whatever its public page shows.
  Value counts = Value::Bool(false);
  bool unavailable = false;
  if (ctx.visits != nullptr) {
    std::optional<Value> read = co_await ctx.visits->PageValue(token);
    // Counts that cannot be read do not spoil the page: it is drawn with a flag in their place.
    // Limits that cannot be read, further down, end in a 503 instead.
    unavailable = !read;
    if (read) counts = std::move(*read);
  }
  // Its expiry and cap are facts only the link API's migration keeps.
  LinkLimits limits;
  if (ctx.link_limits) {
    auto read = co_await ctx.store.LimitsOf(token);
    if (!read) {
      logging::Print("accounts: link limits: " + read.error().text);
      co_await Unavailable(w);
      co_return;
    }
    // While the link API is off limits stays empty, and both fields are shown as empty text.
    limits = std::move(*read);
  }
  Value data = Value::Record({{"Csrf", Text(s->csrf)},
                              {"Email", Text(s->email)},
                              {"Token", Text(link->token)},
                              {"ShortLink", Text(ctx.app.public_base.ShortLinkText(link->token))},
                              {"ShortUrl", Text(ctx.app.public_base.ShortUrl(link->token))},
                              {"LongLink", Text(link->link)},
                              {"Created", Text(link->created)},
                              {"ExpiresAt", Text(limits.expires_at.value_or(""))},
                              {"MaxVisits", Text(limits.max_visits.value_or(""))},
                              {"Disabled", Value::Bool(link->disabled)},
                              {"Qr", Value::Bool(ctx.qr_codes && !link->disabled)},
                              {"Counted", Value::Bool(ctx.visits != nullptr)},
                              {"Visits", counts},
                              {"VisitsUnavailable", Value::Bool(unavailable)},
                              {"VisitsShown", Value::Bool(link->visits_shown)}});
  co_await Page(w, 200, *ctx.pages.link, data);
}

// The team's choice whether the public page of its link shows the link's visit counts: the
// checkbox "shown" of the link's page.
asio::awaitable<void> ShowVisits(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  const std::string token(req.Var("token"));
  auto link = co_await TeamLinkOf(ctx, w, *s, token);
  if (!link) co_return;
  const std::string box = co_await http::FormValue(req, "shown");
  // A browser sends nothing for an unticked box, so a missing field means hidden.
  const bool shown = box == "on";
  // Sending the choice already in force writes nothing and leaves no audit row.
  if (shown != link->visits_shown) {
    // Uses the link's team and not the session's: a site administrator may be acting on another
    // team's link, or be in no team.
    auto set = co_await ctx.store.ShowVisits(link->team_id, token, shown);
    if (!set) {
      logging::Print("accounts: visits shown: " + set.error().text);
      co_await Unavailable(w);
      co_return;
    }
    std::string_view action = shown ? "link.visits_shown" : "link.visits_hidden";
    (void)co_await ctx.store.Audit(link->team_id, s->user_id, action, token);
  }
  co_await SeeOther(w, "/dashboard/links/" + token);
}

asio::awaitable<void> DisableLink(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  const std::string token(req.Var("token"));
  auto link = co_await TeamLinkOf(ctx, w, *s, token);
  if (!link) co_return;
  // Disabling twice is harmless: the second POST skips the takedown and the audit row and just
  // shows the page.
  if (!link->disabled) {
    auto down = co_await store::DisableToken(ctx.app.db, token, "Disabled by its owner.");
    if (!down) {
      logging::Print("accounts: disable: " + down.error().text);
      co_await Unavailable(w);
      co_return;
    }
    // Runs after the takedown is stored. Dropped earlier, the link could be read back into the
    // cache while it was still live. An empty function would throw when called, hence the test.
    if (ctx.on_disabled) ctx.on_disabled(token);
    (void)co_await ctx.store.Audit(link->team_id, s->user_id, "link.disabled", token);
  }
  co_await SeeOther(w, "/dashboard/links/" + token);
}

// ---- the person's own account ----

std::string Hex(const Digest& d) {
  // Two digits per byte, high half first: 0xAF gives "af". The lower case matters, as the result
  // is compared with stored ids and EndOneSession accepts no capitals.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Value SessionRows(const std::vector<AccountStore::SessionRow>& rows, const std::string& current,
                  const std::string& csrf, std::size_t i = 0) {
  if (i >= rows.size()) return Value::Null();
  const auto& r = rows[i];
  // The csrf token is repeated in each row, so a row's record alone holds what a form in that row
  // has to send.
  return Value::Record({{"Id", Text(r.id)},
                        {"Created", Text(r.created)},
                        {"Seen", Text(r.seen)},
                        {"Current", Value::Bool(r.id == current)},
                        {"Csrf", Text(csrf)},
                        {"Next", SessionRows(rows, current, csrf, i + 1)}});
}

asio::awaitable<void> AccountPage(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                                  const Session& s, int status, const std::string& message,
                                  const std::string& error) {
  auto rows = co_await ctx.store.SessionsOf(s.user_id);
  if (!rows) {
    logging::Print("accounts: sessions: " + rows.error().text);
    co_await Unavailable(w);
    co_return;
  }
  auto cookie = CookieValue(req, ctx.cookies.session_name());
  // A session's id on this page is the SHA-256 of its cookie in hex. Hashing the request's own
  // cookie finds the current row without putting any cookie value on the page.
  const std::string current = Hex(Sha256(cookie.value_or("")));
  Value data = Value::Record({{"Csrf", Text(s.csrf)},
                              {"Email", Text(s.email)},
                              {"Sessions", SessionRows(*rows, current, s.csrf)},
                              {"Message", Text(message)},
                              {"Error", Text(error)}});
  co_await Page(w, status, *ctx.pages.account, data);
}

asio::awaitable<void> Account(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await SignedIn(ctx, req, w);
  if (!s) co_return;
  std::string done = co_await http::FormValue(req, "done");
  std::string message;
  // The query text only picks one of these fixed sentences and is not shown itself. Another value
  // shows no message.
  if (done == "password") message = "Your password is changed; your other sessions have ended.";
  if (done == "session") message = "That session has ended.";
  const std::string no_error;
  co_await AccountPage(ctx, req, w, *s, 200, message, no_error);
}

// `current` checked against the stored hash and the new password hashed, in one job: one wait
// on the pool. "" when `current` is wrong; nullopt when the pool is full or hashing failed (the
// answer, 503, is given).
asio::awaitable<std::optional<std::string>> CheckThenHash(const Ctx& ctx, http::ResponseWriter& w,
                                                          const std::string& hash_now,
                                                          const std::string& current,
                                                          const std::string& wanted) {
  std::string tried;
  // An over-long entry is tried as empty text instead of being hashed at full length.
  if (current.size() <= kMaxPasswordBytes) tried = current;
  std::function<std::optional<std::string>()> job = [hash_now, tried, wanted] {
    // The empty string stands for a wrong current password, as no hash is empty. The new password
    // is then not hashed at all.
    if (!VerifyPassword(hash_now, tried)) return std::optional<std::string>(std::string());
    return HashPassword(wanted);
  };
  auto hashed = co_await OnPool<std::optional<std::string>>(ctx.hashing, std::move(job));
  // Covers a refusal by the pool, an exception in the job and a failed hash; a wrong password is
  // none of these and goes to the caller.
  if (!hashed || !*hashed) {
    co_await Plain(w, 503, kTryAgain, 1);
    co_return std::nullopt;
  }
  co_return std::move(**hashed);
}

asio::awaitable<void> ChangePassword(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  const std::string current = co_await http::FormValue(req, "current_password");
  const std::string password = co_await http::FormValue(req, "password");
  const auto now = Limiter::Clock::now();
  const std::string account = Lower(s->email);
  // The bucket is the one the login uses for this email, so wrong passwords given here and there
  // count together. It is only read at this point.
  if (auto wait = ctx.account_failures.Empty(account, now)) {
    co_await Plain(w, 429, "Too many wrong passwords. Please wait and try again.", *wait);
    co_return;
  }
  // The new password is judged first, so an unsuitable one costs no hash and no failure token.
  if (auto p = PasswordProblem(password)) {
    const std::string error = "Please choose another password: " + *p + ".";
    const std::string none;
    co_await AccountPage(ctx, req, w, *s, 400, none, error);
    co_return;
  }
  auto stored = co_await ctx.store.PasswordOf(s->user_id);
  if (!stored) {
    co_await Unavailable(w);
    co_return;
  }
  auto hashed = co_await CheckThenHash(ctx, w, *stored, current, password);
  if (!hashed) co_return;
  if (hashed->empty()) {
    // Charged only when the hash check really ran and said no.
    ctx.account_failures.Take(account, now);
    const std::string error = "The current password is not right.", none;
    co_await AccountPage(ctx, req, w, *s, 401, none, error);
    co_return;
  }
  auto ended = co_await ctx.store.SetPassword(s->user_id, *hashed);
  auto cookie = CookieValue(req, ctx.cookies.session_name());
  std::string keep = cookie.value_or("");
  // The other sessions end only once the new password is stored. The cookie passed along marks the
  // session that stays, so the person remains logged in here.
  if (ended) ended = co_await ctx.store.EndSessionsOf(s->user_id, keep);
  if (!ended) {
    logging::Print("accounts: password change: " + ended.error().text);
    co_await Unavailable(w);
    co_return;
  }
  (void)co_await ctx.store.Audit(s->team_id, s->user_id, "password.changed", s->email);
  // Redirecting keeps a reload of the page from sending the passwords again; done selects the
  // message.
  co_await SeeOther(w, "/dashboard/account?done=password");
}

asio::awaitable<void> EndOneSession(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  const std::string id(req.Var("id"));
  // A session id is 64 lower-case hex digits, the form Hex gives a SHA-256. Anything else gets the
  // 404 without a query.
  bool hex = id.size() == 64;
  for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) {
    co_await Notice(ctx, w, 404, "No such session", "You have no session of that name.");
    co_return;
  }
  // The user's id goes along with the session's, so the store can hold the request to this
  // person's own sessions.
  auto ended = co_await ctx.store.EndSessionOf(s->user_id, id);
  if (!ended) {
    co_await Unavailable(w);
    co_return;
  }
  if (!*ended) {
    co_await Notice(ctx, w, 404, "No such session", "You have no session of that name.");
    co_return;
  }
  // Ending the session in use is allowed: the account page then finds no session and sends the
  // browser to the login.
  co_await SeeOther(w, "/dashboard/account?done=session");
}

asio::awaitable<void> LogOutEverywhere(const Ctx& ctx, http::Request& req,
                                       http::ResponseWriter& w) {
  auto s = co_await SignedInForm(ctx, req, w);
  if (!s) co_return;
  auto ended = co_await ctx.store.EndSessionsOf(s->user_id, "");
  if (!ended) {
    co_await Unavailable(w);
    co_return;
  }
  // Cleared after the store has ended the sessions, so a 503 above leaves the browser signed in
  // and able to try again.
  w.Header().Add("Set-Cookie", ctx.cookies.Clear(ctx.cookies.session_name()));
  co_await SeeOther(w, "/login");
}

// ---- the team ----

Value MemberRows(const std::vector<AccountStore::Member>& rows, const Session& s, bool admin,
                 std::size_t i = 0) {
  if (i >= rows.size()) return Value::Null();
  const auto& m = rows[i];
  // Manage is off in the viewer's own row and for viewers who are not admins. It only shapes the
  // page; the POST handlers check the role again themselves.
  return Value::Record({{"Id", Text(std::to_string(m.user_id))},
                        {"Email", Text(m.email)},
                        {"Name", Text(m.name)},
                        {"Admin", Value::Bool(m.role == Role::kAdmin)},
                        {"Manage", Value::Bool(admin && m.user_id != s.user_id)},
                        {"Csrf", Text(s.csrf)},
                        {"Next", MemberRows(rows, s, admin, i + 1)}});
}

// A site administrator counts as an admin of the team they are in, whatever their role there.
bool TeamAdmin(const Session& s) { return s.site_admin || s.role == Role::kAdmin; }

// Reads team_id without testing it, so callers must come through InTeam or TeamAdminPost.
asio::awaitable<void> TeamPage(const Ctx& ctx, http::ResponseWriter& w, const Session& s,
                               int status, const std::string& invited, const std::string& error) {
  auto rows = co_await ctx.store.Members(*s.team_id);
  if (!rows) {
    logging::Print("accounts: members: " + rows.error().text);
    co_await Unavailable(w);
    co_return;
  }
  Value data = Value::Record({{"Csrf", Text(s.csrf)},
                              {"Email", Text(s.email)},
                              {"Team", Text(s.team_name)},
                              {"Admin", Value::Bool(TeamAdmin(s))},
                              {"Members", MemberRows(*rows, s, TeamAdmin(s))},
                              {"Invited", Text(invited)},
                              {"Error", Text(error)}});
  co_await Page(w, status, *ctx.pages.team, data);
}

// The session of a team page (303 to /dashboard without a team), or the answer already given.
asio::awaitable<std::optional<Session>> InTeam(const Ctx& ctx, http::Request& req,
                                               http::ResponseWriter& w) {
  auto s = co_await SignedIn(ctx, req, w);
  if (s && !s->team_id) {
    co_await SeeOther(w, "/dashboard");
    // Emptying the session tells the caller that the answer is already given.
    s.reset();
  }
  co_return s;
}

asio::awaitable<void> Team(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await InTeam(ctx, req, w);
  if (!s) co_return;
  const std::string none;
  co_await TeamPage(ctx, w, *s, 200, none, none);
}

// Matches the exact lower-case words; "Admin" or a missing field gives nullopt, which callers
// refuse.
std::optional<Role> RoleOf(std::string_view name) {
  if (name == "admin") return Role::kAdmin;
  if (name == "member") return Role::kMember;
  return std::nullopt;
}

// A state-changing POST of a team admin: the session, the form's checks, the role.
asio::awaitable<std::optional<Session>> TeamAdminPost(const Ctx& ctx, http::Request& req,
                                                      http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await NotAllowed(w, "POST");
    co_return std::nullopt;
  }
  // Session and team come first, then the form's token, then the role. A forged form from an
  // admin's browser is therefore stopped before the role is considered.
  auto s = co_await InTeam(ctx, req, w);
  if (!s) co_return std::nullopt;
  const bool ok = co_await SessionFormOk(ctx, req, *s);
  if (!ok) {
    co_await Forbidden(w);
    co_return std::nullopt;
  }
  if (!TeamAdmin(*s)) {
    co_await Plain(w, 403, "Only the team's admins may do that.");
    co_return std::nullopt;
  }
  co_return s;
}

asio::awaitable<void> TeamInvite(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  auto s = co_await TeamAdminPost(ctx, req, w);
  if (!s) co_return;
  const std::string email = co_await http::FormValue(req, "email");
  const std::string role_name = co_await http::FormValue(req, "role");
  const std::optional<Role> role = RoleOf(role_name);
  const std::string none;
  // Both mistakes share one message, and nothing is asked of the database.
  if (!EmailShape(email) || !role) {
    const std::string error = "Please give an email address and the role admin or member.";
    co_await TeamPage(ctx, w, *s, 400, none, error);
    co_return;
  }
  AccountStore::Invited invited;
  auto asked = co_await ctx.store.InviteToTeam(*s->team_id, email, *role, invited);
  if (!asked) {
    logging::Print("accounts: team invitation: " + asked.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // The store fills invited, so it is read only after asked has succeeded. Being in the team
  // already is a 409 and leaves no audit row.
  if (invited.kind == AccountStore::Invited::Kind::kAlreadyIn) {
    const std::string error = "That person is in the team already.";
    co_await TeamPage(ctx, w, *s, 409, none, error);
    co_return;
  }
  (void)co_await ctx.store.Audit(s->team_id, s->user_id, "member.invited", email);
  // This text stands for the remaining case, a person who was added at once. For an invitation it
  // is replaced by the link, which the admin has to pass on.
  std::string shown = email + " is in the team now.";
  if (invited.kind == AccountStore::Invited::Kind::kInvited) {
    shown =
        ctx.app.public_base.scheme + "://" + ctx.app.public_base.host + "/invite/" + invited.code;
  }
  // Answered with the page and not with a redirect, because a redirect would lose the invitation
  // link.
  co_await TeamPage(ctx, w, *s, 200, shown, none);
}

// Changes a role or removes a member, depending on remove. Both share the checks and the store
// call, where a missing role stands for removal.
asio::awaitable<void> TeamChange(const Ctx& ctx, http::Request& req, http::ResponseWriter& w,
                                 bool remove) {
  auto s = co_await TeamAdminPost(ctx, req, w);
  if (!s) co_return;
  auto id = text::ParseDecimal(req.Var("id"), 1, INT64_MAX);
  std::optional<Role> role;
  if (!remove) {
    const std::string role_name = co_await http::FormValue(req, "role");
    role = RoleOf(role_name);
  }
  const std::string none;
  // An unreadable member number gets the same answer as an unknown role. On removal a missing role
  // is expected, so only the number counts.
  if (!id || (!remove && !role)) {
    const std::string error = "Please choose the role admin or member.";
    co_await TeamPage(ctx, w, *s, 400, none, error);
    co_return;
  }
  auto changed =
      co_await ctx.store.ChangeMember(*s->team_id, static_cast<std::uint64_t>(*id), role);
  if (!changed) {
    logging::Print("accounts: team change: " + changed.error().text);
    co_await Unavailable(w);
    co_return;
  }
  // False is the store's refusal and not a failure: nothing changed, so no audit row is written.
  if (!*changed) {
    const std::string error = "A team always keeps one admin, and only members can be changed.";
    co_await TeamPage(ctx, w, *s, 409, none, error);
    co_return;
  }
  std::string subject = std::to_string(*id);
  std::string_view action = remove ? "member.removed" : "role.changed";
  (void)co_await ctx.store.Audit(s->team_id, s->user_id, action, subject);
  co_await SeeOther(w, "/dashboard/team");
}

asio::awaitable<void> TeamRole(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  co_await TeamChange(ctx, req, w, false);
}

asio::awaitable<void> TeamRemove(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  co_await TeamChange(ctx, req, w, true);
}

// ---- the audit log ----

Value AuditRows(const std::vector<AccountStore::AuditRow>& rows, std::size_t i = 0) {
  if (i >= rows.size()) return Value::Null();
  const auto& r = rows[i];
  return Value::Record({{"At", Text(r.at)},
                        {"Who", Text(r.who)},
                        {"Action", Text(r.action)},
                        {"Subject", Text(r.subject)},
                        {"Next", AuditRows(rows, i + 1)}});
}

// GET /dashboard/audit: who did what in the team and when, for its admins (a member: 403).
asio::awaitable<void> AuditPage(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await InTeam(ctx, req, w);
  if (!s) co_return;
  // Told apart from the 404 of the administrator pages: a member knows the team exists, so a plain
  // refusal gives nothing away.
  if (!TeamAdmin(*s)) {
    co_await Plain(w, 403, "Only the team's admins may see its audit log.");
    co_return;
  }
  const std::string before_text = co_await http::FormValue(req, "before");
  std::optional<std::uint64_t> before;
  if (!before_text.empty()) {
    // A page is addressed by a row number and not by a page count. The number comes from
    // page->next of the page before, and a hand-typed 0 is refused.
    auto n = text::ParseDecimal(before_text, 1, INT64_MAX);
    if (!n) {
      co_await Plain(w, 400, "before is not a row number");
      co_return;
    }
    before = static_cast<std::uint64_t>(*n);
  }
  auto page = co_await ctx.store.AuditLog(*s->team_id, before);
  if (!page) {
    logging::Print("accounts: audit log: " + page.error().text);
    co_await Unavailable(w);
    co_return;
  }
  std::string next_before;
  if (page->next) next_before = std::to_string(*page->next);
  Value data = Value::Record({{"Csrf", Text(s->csrf)},
                              {"Email", Text(s->email)},
                              {"Team", Text(s->team_name)},
                              {"Rows", AuditRows(page->rows)},
                              {"Empty", Value::Bool(page->rows.empty())},
                              {"NextBefore", Text(next_before)}});
  co_await Page(w, 200, *ctx.pages.audit, data);
}

// ---- site administrators ----

// The session of a site administrator's page, or the answer already given (for anyone else the
// page is not there: 404).
asio::awaitable<std::optional<Session>> SiteAdmin(const Ctx& ctx, http::Request& req,
                                                  http::ResponseWriter& w) {
  auto s = co_await SignedIn(ctx, req, w);
  if (s && !s->site_admin) {
    co_await Notice(ctx, w, 404, "No such page", "There is no page here.");
    // The caller sees nullopt and stops; the 404 is already written.
    s.reset();
  }
  co_return s;
}

// The "before" of a paged list: nullopt for the first page; false when it is not a number
// (answered 400).
asio::awaitable<bool> Before(http::Request& req, http::ResponseWriter& w,
                             std::optional<std::uint64_t>& before) {
  const std::string text = co_await http::FormValue(req, "before");
  // Leaves before untouched, so the caller has to hand it in empty to get the first page.
  if (text.empty()) co_return true;
  auto n = text::ParseDecimal(text, 1, INT64_MAX);
  if (!n) {
    co_await Plain(w, 400, "before is not a number");
    co_return false;
  }
  // The range 1 to INT64_MAX was checked by the parse, so the cast cannot change the value.
  before = static_cast<std::uint64_t>(*n);
  co_return true;
}

Value TeamRows(const std::vector<AccountStore::TeamRow>& rows, std::size_t i = 0) {
  if (i >= rows.size()) return Value::Null();
  const auto& t = rows[i];
  return Value::Record({{"Id", Text(std::to_string(t.id))},
                        {"Name", Text(t.name)},
                        {"Members", Text(t.members)},
                        {"Links", Text(t.links)},
                        {"Next", TeamRows(rows, i + 1)}});
}

// GET /dashboard/admin: every team, newest first, 50 a page.
asio::awaitable<void> AdminTeams(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await SiteAdmin(ctx, req, w);
  if (!s) co_return;
  std::optional<std::uint64_t> before;
  // The position is read after the administrator check, so others get the 404 even with a bad
  // number.
  const bool read = co_await Before(req, w, before);
  if (!read) co_return;
  auto page = co_await ctx.store.Teams(before);
  if (!page) {
    logging::Print("accounts: teams: " + page.error().text);
    co_await Unavailable(w);
    co_return;
  }
  std::string next_before;
  if (page->next) next_before = std::to_string(*page->next);
  Value data = Value::Record({{"Csrf", Text(s->csrf)},
                              {"Email", Text(s->email)},
                              {"Teams", TeamRows(page->teams)},
                              {"Empty", Value::Bool(page->teams.empty())},
                              {"NextBefore", Text(next_before)}});
  co_await Page(w, 200, *ctx.pages.admin, data);
}

Value AdminMemberRows(const std::vector<AccountStore::Member>& rows, const Session& s,
                      std::size_t i = 0) {
  if (i >= rows.size()) return Value::Null();
  const auto& m = rows[i];
  // Manage is off for people already disabled and for the viewer. AdminDisablePerson refuses the
  // viewer's own number as well, so the rule does not depend on the page.
  return Value::Record({{"Id", Text(std::to_string(m.user_id))},
                        {"Email", Text(m.email)},
                        {"Name", Text(m.name)},
                        {"Admin", Value::Bool(m.role == Role::kAdmin)},
                        {"Disabled", Value::Bool(m.disabled)},
                        {"Manage", Value::Bool(!m.disabled && m.user_id != s.user_id)},
                        {"Csrf", Text(s.csrf)},
                        {"Next", AdminMemberRows(rows, s, i + 1)}});
}

// GET /dashboard/admin/teams/{id}: a team's people and links, 50 links a page.
asio::awaitable<void> AdminTeam(const Ctx& ctx, http::Request& req, http::ResponseWriter& w) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_await NotAllowed(w, "GET, HEAD");
    co_return;
  }
  auto s = co_await SiteAdmin(ctx, req, w);
  if (!s) co_return;
  auto id = text::ParseDecimal(req.Var("id"), 1, INT64_MAX);
  if (!id) {
    co_await Notice(ctx, w, 404, "No such team", "There is no team with that number.");
    co_return;
  }
  // The name settles whether the team exists. Empty lists of members and links could not tell an
  // empty team from an unknown number.
  auto name = co_await ctx.store.TeamName(static_cast<std::uint64_t>(*id));
  if (!name) {
    if (!store::IsMissing(name.error())) {
      co_await Unavailable(w);
    } else {
      co_await Notice(ctx, w, 404, "No such team", "There is no team with that number.");
    }
    co_return;
  }
  const auto team = static_cast<std::uint64_t>(*id);
  std::optional<std::uint64_t> before;
  const bool read = co_await Before(req, w, before);
  if (!read) co_return;
  auto members = co_await ctx.store.Members(team);
  const std::string all;
  auto links = co_await ctx.store.TeamLinks(team, all, before);
  // Both lists are fetched before either is judged; if one fails the page is not drawn half empty.
  if (!members || !links) {
    co_await Unavailable(w);
    co_return;
  }
  std::string next_before;
  if (links->next) next_before = std::to_string(*links->next);
  Value data = Value::Record({{"Csrf", Text(s->csrf)},
                              {"Email", Text(s->email)},
                              {"Id", Text(std::to_string(team))},
                              {"Team", Text(*name)},
                              {"Members", AdminMemberRows(*members, *s)},
                              {"Links", Rows(links->links, ctx.app.public_base)},
                              {"Empty", Value::Bool(links->links.empty())},
                              {"NextBefore", Text(next_before)}});
  co_await Page(w, 200, *ctx.pages.admin_team, data);
}

// POST /dashboard/admin/people/{id}/disable: the person can no longer log in, and their
// sessions end at once. A site administrator cannot disable themselves.
asio::awaitable<void> AdminDisablePerson(const Ctx& ctx, http::Request& req,
                                         http::ResponseWriter& w) {
  if (req.method != "POST") {
    co_await NotAllowed(w, "POST");
    co_return;
  }
  auto s = co_await SiteAdmin(ctx, req, w);
  if (!s) co_return;
  // Follows the administrator check, so anyone else gets the 404 and does not learn from a 403
  // that the page exists.
  const bool ok = co_await SessionFormOk(ctx, req, *s);
  if (!ok) {
    co_await Forbidden(w);
    co_return;
  }
  auto id = text::ParseDecimal(req.Var("id"), 1, INT64_MAX);
  // The number is tested for presence first; a malformed one goes on to the 404 below.
  if (id && static_cast<std::uint64_t>(*id) == s->user_id) {
    co_await Plain(w, 409, "You cannot disable yourself.");
    co_return;
  }
  // Starts as a successful false, so a malformed number takes the same path as an unknown person,
  // without a query.
  std::expected<bool, mysql::Error> done = false;
  if (id) done = co_await ctx.store.DisablePerson(static_cast<std::uint64_t>(*id));
  if (!done) {
    logging::Print("accounts: disabling a person: " + done.error().text);
    co_await Unavailable(w);
    co_return;
  }
  if (!*done) {
    co_await Notice(ctx, w, 404, "No such person", "There is nobody with that number.");
    co_return;
  }
  // No team is given for this audit entry, because the action concerns the whole site.
  const std::optional<std::uint64_t> site_wide;
  const std::string subject = std::to_string(*id);
  (void)co_await ctx.store.Audit(site_wide, s->user_id, "person.disabled", subject);
  co_await SeeOther(w, "/dashboard/admin");
}

}  // namespace

// Each handler keeps a reference to ctx, so the Context has to outlive the router. Paths with a
// {name} part go in as templates, the others as exact matches.
void AddAccountRoutes(http::Router& router, const Ctx& ctx) {
  auto add = [&](bool exact, std::string pattern, Handler h) {
    // The wrapper is no coroutine itself; it returns the awaitable of the handler. No coroutine
    // frame therefore depends on the lambda's captures.
    http::Handler bound = [&ctx, h = std::move(h)](http::Request& req, http::ResponseWriter& w)
        -> asio::awaitable<void> { return h(ctx, req, w); };
    if (exact) {
      router.Exact(std::move(pattern), std::move(bound));
    } else {
      router.Template(std::move(pattern), std::move(bound));
    }
  };
  add(true, "/login", Login);
  add(true, "/logout", Logout);
  // With sign-up closed the path is not registered at all. The word still counts as reserved for
  // aliases, so opening sign-up later hides no link.
  if (ctx.settings.signup_open) add(true, "/signup", Signup);
  add(false, "/invite/{code}", Invite);
  add(true, "/dashboard", Dashboard);
  add(true, "/dashboard/links", CreateLink);
  add(false, "/dashboard/links/{token}", LinkDetail);
  add(false, "/dashboard/links/{token}/disable", DisableLink);
  add(false, "/dashboard/links/{token}/visits", ShowVisits);
  add(true, "/dashboard/account", Account);
  add(true, "/dashboard/account/password", ChangePassword);
  add(false, "/dashboard/account/sessions/{id}/end", EndOneSession);
  add(true, "/dashboard/account/logout-everywhere", LogOutEverywhere);
  add(true, "/dashboard/team", Team);
  add(true, "/dashboard/team/invite", TeamInvite);
  add(false, "/dashboard/team/members/{id}/role", TeamRole);
  add(false, "/dashboard/team/members/{id}/remove", TeamRemove);
  add(true, "/dashboard/audit", AuditPage);
  add(true, "/dashboard/admin", AdminTeams);
  add(false, "/dashboard/admin/teams/{id}", AdminTeam);
  add(false, "/dashboard/admin/people/{id}/disable", AdminDisablePerson);
}

}  // namespace shortener::accounts
