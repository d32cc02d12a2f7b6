// The one place where the local API turns an error into an answer: each kind of error (base::
// ErrorKind) has one status, and the body is {"detail": the error's detail or message}. Handlers
// let errors pass; the application calls this for every error no handler answered.
#pragma once

#include <array>
#include <exception>
#include <optional>

#include "base/errors.hpp"
#include "net/http_server.hpp"

namespace desktop_agent::studio_api {

struct KindStatus {
  base::ErrorKind kind;
  int status;
};

inline constexpr std::array<KindStatus, 10> STATUS_OF_KIND{{
    {base::ErrorKind::failed, 500},
    {base::ErrorKind::invalid, 422},
    {base::ErrorKind::unauthenticated, 401},
    {base::ErrorKind::forbidden, 403},
    {base::ErrorKind::not_found, 404},
    {base::ErrorKind::busy, 409},
    {base::ErrorKind::refused, 400},
    {base::ErrorKind::throttled, 429},
    {base::ErrorKind::peer_failed, 502},
    {base::ErrorKind::unavailable, 503},
}};

// The answer to an error of a kind in the table; nothing for an internal fault and anything that
// is no base::Error (the server answers 500 "Neočekávaná chyba: {type}" and logs it).
std::optional<net::ServerResponse> error_answer(const std::exception& e);

}  // namespace desktop_agent::studio_api
