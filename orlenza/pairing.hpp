// Device pairing and the status-report settings of the local API: pair_device exchanges the
// 8-character code from the web account for a device token, which becomes the login token (used
// by POST /api/system/pair-code and `orlenza pair`); GET/POST /api/system/heartbeat_settings
// show and change the report settings. Joined to the local API by system_route_groups().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "desktop_agent/studio_api/app.hpp"

namespace orlenza {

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

// Why a pairing was refused; `detail` is the user's text (the web service's own "detail" may be
// any JSON value), what() its text form.
class PairingRefused : public base::Error {
 public:
  enum class Reason {
    bad_code,
    bad_address,
    unreachable,
    throttled,
    refused,
    no_token,
    bad_answer
  };
  PairingRefused(Reason reason, boost::json::value detail);
  std::string_view type_name() const noexcept override { return "PairingRefused"; }
  Reason reason() const noexcept { return reason_; }
  const boost::json::value& detail() const noexcept { return detail_; }

 private:
  Reason reason_;
  boost::json::value detail_;
};

struct PairOutcome {
  std::string username;  // as stored, may be empty
  std::string device_id;
};

// Normalises the code, sends it with the device id and name to the web service and stores the
// device token through the account service (which tells the engine). PairingRefused for every
// refusal; the settings then stay as they were. An answer that is no JSON object fails as
// JsonParseError.
boost::asio::awaitable<PairOutcome> pair_device(
    std::shared_ptr<desktop_agent::AccountService> account, boost::asio::any_io_executor workers,
    std::string code);

// POST /api/system/pair-code and GET/POST /api/system/heartbeat_settings.
desktop_agent::studio_api::RouteGroup device_routes();

}  // namespace orlenza
