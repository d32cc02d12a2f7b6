/*
 * Finds the HTTP answer for a caught exception by searching STATUS_OF_KIND for its kind, so that
 * base::ErrorKind::busy, for example, gives 409.
 */
#include "desktop_agent/studio_api/error_answer.hpp"

#include <boost/json/value.hpp>

namespace desktop_agent::studio_api {

std::optional<net::ServerResponse> error_answer(const std::exception& e) {
  const auto* error = dynamic_cast<const base::Error*>(&e);
  if (!error) return std::nullopt;
  for (const auto& [kind, status] : STATUS_OF_KIND) {
    if (kind != error->kind()) continue;
    if (const boost::json::value* detail = error->json_detail())
      return net::ServerResponse::error(status, *detail);
    return net::ServerResponse::error(status, error->what());
  }
  // Reached when the error's kind has no row.
  return std::nullopt;
}

}  // namespace desktop_agent::studio_api
