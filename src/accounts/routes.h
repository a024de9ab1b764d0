// The account pages (HTML, rendered on the server, working without JavaScript):
//
//   GET/POST /login               the login form; success: 303 to /dashboard with a new session
//   POST     /logout              ends the session on the server; 303 to /login
//   GET/POST /invite/{code}       set a password with a one-time invitation code, logged in
//   GET/POST /signup              only with SHORTENER_SIGNUP=open, limited per client
//   GET      /dashboard           the team's links, newest first, 50 a page, ?q= searches
//   POST     /dashboard/links     create a link for the team (the one create operation)
//   GET      /dashboard/links/{token}           one link of the team (another team's: 404)
//   POST     /dashboard/links/{token}/disable   takes it down
//   POST     /dashboard/links/{token}/visits    "shown=on": its public page shows its counts
//   GET      /dashboard/audit     the team's audit log for its admins, newest first, 50 a page
//   GET      /dashboard/admin     for site administrators: every team (others: 404)
//   GET      /dashboard/admin/teams/{id}          a team's people and links
//   POST     /dashboard/admin/people/{id}/disable  ends a person's sessions, refuses logins
//
// Every state-changing POST needs the form's csrf token (the session's, or for the login,
// invitation and sign-up forms the one bound to their short-lived cookie) and an Origin that
// is this site's when it has one; else 403 and nothing changes. Every answer carries
// Cache-Control: no-store, the Content-Security-Policy, Referrer-Policy and nosniff.
#pragma once

#include "accounts/accounts_module.h"
#include "http/router.h"

namespace shortener::accounts {

// Not counted in the route metrics (their route label set has no place for them yet).
void AddAccountRoutes(http::Router& router, const Accounts::Context& ctx);

}  // namespace shortener::accounts
