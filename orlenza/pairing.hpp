// Device pairing and the status-report settings of the local API: POST /api/system/pair-code
// exchanges the 8-character code from the web account for a device token, which becomes the
// login token; GET/POST /api/system/heartbeat_settings show and change the report settings.
// Joined to the local API by system_route_groups().
#pragma once

#include <string>
#include <string_view>

#include "desktop_agent/studio_api/app.hpp"

namespace orlenza {

// The web service's public host name, named when it cannot be reached.
inline constexpr std::string_view WEB_HOST_NAME = "zentadok.cz";
inline constexpr std::size_t PAIR_CODE_LENGTH = 8;

// ASCII letters and digits only, upper-cased: "abcd-ef23" gives "ABCDEF23".
std::string normalize_pair_code(std::string_view code);

// The "sub" claim of a JWT's payload, read without any verification (the web service judges
// the token whenever it is used); "" when the token is not three parts, its payload not
// Base64url (padded or not) JSON object, or it has no "sub".
std::string jwt_subject(std::string_view token);

// Whether pairing may talk to this web service address: https, or plain http to this PC
// (localhost, 127.0.0.1, ::1).
bool pairing_address_allowed(std::string_view url);

// POST /api/system/pair-code and GET/POST /api/system/heartbeat_settings.
desktop_agent::studio_api::RouteGroup device_routes();

}  // namespace orlenza
