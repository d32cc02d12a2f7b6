#include "tests/support/studio_client.hpp"

#include <chrono>

#include "net/run_blocking.hpp"

namespace test_support {

net::Response studio_call(const desktop_agent::studio_api::StudioHandle& handle, std::string method,
                          std::string target, std::string body, net::Headers headers,
                          bool with_token) {
  net::Request request;
  request.method = std::move(method);
  request.url = handle.url + target;
  if (with_token) request.headers.emplace_back("x-studio-token", handle.token);
  for (auto& h : headers) request.headers.push_back(std::move(h));
  request.body = std::move(body);
  // Far beyond any answer of a working server, which on a busy machine with many tests writing
  // to disk may still take seconds.
  request.timeouts = net::Timeouts::all(std::chrono::seconds(60));
  net::HttpClient client;
  return net::run_blocking(client.send(std::move(request)));
}

}  // namespace test_support
