// The composition root: the start-up order, the route table and serving.
#pragma once

#include "core/app.h"
#include "core/startup.h"
#include "http/router.h"
#include "pages/site.h"
#include "service_settings.h"

namespace shortener {

// The whole process: Start with the process environment; a start-up failure is printed and
// its status returned. Returns the exit status.
int Main();

// Loads the templates (status 2 on failure), parses every setting from `env` (status 1), makes
// what they switch on, connects to the database (status 1), then serves until the listener
// stops. The value is the exit status of serving; the error why start-up stopped.
std::expected<int, StartupError> Start(const Environment& env);

// Start from the point where the settings and templates are in hand.
std::expected<int, StartupError> Run(const Settings& settings, const pages::Templates& templates);

}  // namespace shortener
