// The endpoints of the document view: GET /api/documents (and export.csv), the picture, the
// file, a correction (PUT), confirm, reanalyze, retry and open. Registered by create_studio_app
// behind the studio guard; each only translates between HTTP and the documents service.
#pragma once

#include <memory>

#include "desktop_agent/studio_api/app.hpp"

namespace desktop_agent::studio_api {

void add_document_routes(net::HttpApp& http, const std::shared_ptr<StudioState>& state);

}  // namespace desktop_agent::studio_api
