// Undoing the content encodings that the HTTP client asks for (gzip, deflate) while the body
// arrives, so that size limits and streamed consumers see decoded bytes. Used by HttpClient.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace net {

// Decodes one body encoded by a Content-Encoding list ("gzip", "deflate", "identity"; several
// are undone last first). Names it does not know are passed through untouched. Bad data throws
// TransportError of kind DecodingError.
class ContentDecoder {
 public:
  using Output = std::function<void(std::string_view decoded)>;

  // `content_encoding` is the header's value ("" for none); `output` receives decoded bytes in
  // pieces of bounded size, so a small compressed body never becomes one huge allocation.
  ContentDecoder(std::string_view content_encoding, Output output);
  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  void feed(std::string_view encoded);
  // The body is complete: a compressed stream that has not reached its end is an error.
  void finish();

  class Stage;

 private:
  void push(std::size_t stage, std::string_view data);

  std::vector<std::unique_ptr<Stage>> stages_;  // in the order the data passes them
  Output output_;
};

}  // namespace net
