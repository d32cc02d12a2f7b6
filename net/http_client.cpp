/*
 * Builds a valid HTTP request, hands it to the transport and decodes the answer while it arrives.
 * Both send and stream follow the same path: the head callback creates a decoder from the answer's
 * Content-Encoding, the data callback feeds it, and finish runs once the exchange is over. They
 * differ in where decoded bytes go: send collects them up to a limit, stream passes them to the
 * caller's sink. The callbacks refer to locals of the coroutine, which stay alive until the
 * awaited exchange has ended.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/text.hpp"
#include "net/content_decoding.hpp"
#include "net/url.hpp"

namespace net {
namespace {

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return base::text::ascii_iequals(h.first, name); });
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Bytes that may not stand in a request line are sent percent-encoded, as browsers do, so an
// address holding a space or a non-ASCII file name still yields a valid request.
std::string encode_unsafe(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits: a
  // space becomes %20, and the UTF-8 bytes C3 A9 become %C3%A9. A percent sign is left alone, so
  // escapes already in the address are not encoded twice.
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The request as it goes on the wire: checked, with the client's default headers.
Request build_request(Request request, bool keep_connection) {
  // Encoding comes before parsing, so the address that is checked is the same one that is sent.
  request.url = encode_unsafe(request.url);
  auto url = parse_url(request.url);
  if (!url)
    throw TransportError(transport_kind::INVALID_URL,
                         "not an absolute http or https address with a host");
  if (!is_token(request.method))
    throw TransportError(transport_kind::LOCAL_PROTOCOL_ERROR, "invalid request method");
  // A line break inside a name or value would end the header early and let the remainder pass as
  // further headers, so such a request is refused before anything is sent. The explicit length 3
  // below keeps the NUL in the search set, where a plain literal would stop at it.
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name))
      throw TransportError(transport_kind::LOCAL_PROTOCOL_ERROR, "invalid header name");
    // The value is left out of the message: it may be a token.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      throw TransportError(transport_kind::LOCAL_PROTOCOL_ERROR,
                           "line break or NUL in the value of header " + name);
  }

  Headers headers;
  // Looks at the caller's headers and ignores case, so a caller's "user-agent" suppresses the
  // default one.
  auto add_default = [&](std::string_view name, std::string value) {
    if (!has_header(request.headers, name)) headers.emplace_back(name, std::move(value));
  };
  add_default("Host", url->host_header());
  add_default("Accept", "*/*");
  // Names just the encodings ContentDecoder can undo. A caller who asks for another one receives
  // those bytes undecoded.
  add_default("Accept-Encoding", "gzip, deflate");
  // HTTP/1.1 keeps a connection by default.
  if (!keep_connection) add_default("Connection", "close");
  add_default("User-Agent", "Zentadok-Orlenza");
  headers.insert(headers.end(), std::make_move_iterator(request.headers.begin()),
                 std::make_move_iterator(request.headers.end()));
  // Servers expect a length on every request that may carry a body, an empty one included.
  bool may_have_body = !request.body.empty() || request.method == "POST" ||
                       request.method == "PUT" || request.method == "PATCH";
  // Checks the merged list, because the strings in request.headers have been moved from by now. A
  // POST with an empty body gets "Content-Length: 0", while a GET with an empty body gets none.
  if (may_have_body && !has_header(headers, "Content-Length") &&
      !has_header(headers, "Transfer-Encoding"))
    headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  request.headers = std::move(headers);
  return request;
}

// Repeated header lines count as one list in arrival order: "deflate" followed by "gzip" gives
// "deflate, gzip", so the decoder undoes gzip first. Without the header the result is empty and
// the body passes through unchanged.
std::string content_encoding_of(const Response& head) {
  std::string joined;
  for (const auto& value : head.headers_named("Content-Encoding")) {
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

[[noreturn]] void no_head() {
  throw TransportError(transport_kind::REMOTE_PROTOCOL_ERROR, "the exchange ended without answer");
}

}  // namespace

TransportError::TransportError(std::string_view kind, const std::string& detail)
    : base::Error(std::string(kind) + ": " + detail), kind_(kind) {}

std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (base::text::ascii_iequals(n, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
  return header_value(headers, name);
}

std::vector<std::string> Response::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (base::text::ascii_iequals(n, name)) out.push_back(v);
  return out;
}

std::string Response::media_type() const {
  auto value = header("Content-Type");
  if (!value) return "";
  std::string_view v(*value);
  // Without a semicolon find returns npos, and substr then takes the whole value.
  return base::text::ascii_lower(base::text::trim_ascii(v.substr(0, v.find(';'))));
}

// Walks the parameters after the media type and returns the first charset. For text/html;
// charset="UTF-8" the one parameter splits at its equals sign, loses the quotes and yields utf-8.
std::string Response::charset() const {
  auto value = header("Content-Type");
  if (!value) return "";
  std::string_view rest(*value);
  auto semicolon = rest.find(';');
  while (semicolon != std::string_view::npos) {
    rest = rest.substr(semicolon + 1);
    // Moved on before the checks below, so that continue goes to the next parameter instead of
    // repeating this one.
    semicolon = rest.find(';');
    auto param = base::text::trim_ascii(rest.substr(0, semicolon));
    auto eq = param.find('=');
    if (eq == std::string_view::npos ||
        !base::text::ascii_iequals(base::text::trim_ascii(param.substr(0, eq)), "charset"))
      continue;
    auto cs = base::text::trim_ascii(param.substr(eq + 1));
    // The size check keeps front and back off an empty value and stops a lone quote from counting
    // as a pair.
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    return base::text::ascii_lower(cs);
  }
  return "";
}

// A null transport selects the real one without keep-alive, so each exchange opens its own
// connection.
HttpClient::HttpClient(std::shared_ptr<Transport> transport)
    : transport_(transport ? std::move(transport) : make_beast_transport()) {}

asio::awaitable<Response> HttpClient::send(Request request, std::size_t max_body) {
  Request wire = build_request(std::move(request), transport_->keeps_connections());
  Response response;
  // Empty until the head arrives, which is how the code below notices data or an end without a
  // head.
  std::optional<ContentDecoder> decoder;
  ResponseSink sink;
  sink.on_head = [&](const Response& head) {
    response = head;
    decoder.emplace(content_encoding_of(head), [&](std::string_view data) {
      // The subtraction cannot wrap, because the body never grows past max_body. With a limit of
      // 10 and 8 bytes stored, a piece of 2 is appended and a piece of 3 throws. Decoded bytes are
      // counted, so a small compressed body cannot get round the limit.
      if (data.size() > max_body - response.body.size())
        throw TransportError(transport_kind::REMOTE_PROTOCOL_ERROR,
                             "answer body larger than " + std::to_string(max_body) + " bytes");
      response.body.append(data);
    });
  };
  sink.on_data = [&](std::string_view data) {
    if (!decoder) no_head();
    decoder->feed(data);
  };
  co_await transport_->exchange(wire, sink);
  if (!decoder) no_head();
  // Only here does a compressed body that stopped early become an error; without this call a
  // partial body would be returned as complete.
  decoder->finish();
  co_return response;
}

// Either function of the caller's sink may be unset; the answer is still decoded and checked to
// its end. Since decoded bytes are handed on at once, a decoding error can come after the sink has
// already received part of the body.
asio::awaitable<Response> HttpClient::stream(Request request, ResponseSink sink) {
  Request wire = build_request(std::move(request), transport_->keeps_connections());
  Response head;
  std::optional<ContentDecoder> decoder;
  ResponseSink decoding;
  decoding.on_head = [&](const Response& h) {
    head = h;
    decoder.emplace(content_encoding_of(h), [&](std::string_view data) {
      if (sink.on_data) sink.on_data(data);
    });
    if (sink.on_head) sink.on_head(head);
  };
  decoding.on_data = [&](std::string_view data) {
    if (!decoder) no_head();
    decoder->feed(data);
  };
  co_await transport_->exchange(wire, decoding);
  if (!decoder) no_head();
  decoder->finish();
  co_return head;
}

}  // namespace net
