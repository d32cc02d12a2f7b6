// One request to a started local API, as the window sends it: with the studio token unless told
// otherwise, JSON bodies, a generous time limit.
#pragma once

#include <string>

#include "desktop_agent/studio_api/server.hpp"
#include "net/http_client.hpp"

namespace test_support {

net::Response studio_call(const desktop_agent::studio_api::StudioHandle& handle, std::string method,
                          std::string target, std::string body = {}, net::Headers headers = {},
                          bool with_token = true);

}  // namespace test_support
