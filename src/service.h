// The composition root: the start-up order, the route table and serving.
#pragma once

#include "app.h"
#include "http/router.h"
#include "pages/site.h"
#include "settings.h"

namespace shortener {

// Fills `router` with the service's route table, in the order routes are tried.
void BuildRoutes(const App& app, const pages::Site& site, http::Router& router);

// The whole process: loads the templates (exit status 2 on failure), reads the deployment
// settings and connects to the database (exit status 1 on failure), then serves until the
// listener stops. Returns the exit status.
int Main();

// Runs start-up from the database steps on, with the given settings and templates.
int Run(const Settings& settings, const pages::Templates& templates);

}  // namespace shortener
