// The composition root: the start-up order, the route table and serving.
#pragma once

#include "app.h"
#include "http/router.h"
#include "pages/site.h"
#include "settings.h"

namespace shortener {

namespace pages {
class LinkFeatureSet;
}
namespace operations {
class Runtime;
struct OperationsSettings;
}  // namespace operations

// Fills `router` with the service's route table, in the order routes are tried. `links`: the
// optional link features (pages/link_page.h), null when none is switched on; `ops`: the
// operations features (operations/runtime.h), null or without metrics when off.
void BuildRoutes(const App& app, const pages::Site& site, http::Router& router,
                 const pages::LinkFeatureSet* links = nullptr,
                 const operations::Runtime* ops = nullptr);

// The whole process: loads the templates (exit status 2 on failure), reads the deployment
// settings and connects to the database (exit status 1 on failure), then serves until the
// listener stops. Returns the exit status.
int Main();

// Runs start-up from the database steps on, with the given settings and templates.
int Run(const Settings& settings, const pages::Templates& templates,
        const operations::OperationsSettings& ops_settings);

}  // namespace shortener
