/*
 * Turns a compressed body into decoded bytes piece by piece, through a chain of stages that each
 * undo one gzip or deflate encoding. Encoded data enters at stage 0, and what a stage produces is
 * pushed to the next until the last one's output reaches the output function. This happens inside
 * the call to feed, so no queue sits between stages. finish must come after the last feed, because
 * only then can a stage tell a truncated stream from one still arriving.
 */
#include "net/content_decoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/text.hpp"
#include "net/http_client.hpp"

namespace net {

class ContentDecoder::Stage {
 public:
  virtual ~Stage() = default;
  virtual void feed(std::string_view data, const Output& next) = 0;
  virtual void finish(const Output& next) = 0;
};

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw TransportError(transport_kind::DECODING_ERROR, what);
}

// One gzip or deflate stream through zlib. Output is produced in pieces of OUT_SIZE bytes.
class InflateStage final : public ContentDecoder::Stage {
 public:
  enum class Format { gzip, deflate };

  // Gzip can start at once because its framing is known; deflate waits until feed has seen two
  // bytes.
  explicit InflateStage(Format format) : format_(format) {
    if (format_ == Format::gzip) start(16 + MAX_WBITS);
  }
  ~InflateStage() override {
    if (started_) inflateEnd(&z_);
  }

  // While a stream is open, bytes go straight to zlib. Before a deflate stream starts, and after a
  // stream has ended, they collect in held_ until there are two, since a piece may bring just one.
  void feed(std::string_view data, const ContentDecoder::Output& next) override {
    if (data.empty() || ignore_rest_) return;
    seen_input_ = true;
    if (!started_ || ended_) {
      // The first two bytes decide: whether a deflate body carries the zlib wrapper (servers
      // send both forms), or whether another gzip member follows the one that ended.
      held_.append(data);
      if (held_.size() < 2) return;
      // Moved out first because inflate_all may call feed again with a view into these bytes, and
      // that call can append to held_.
      std::string first = std::move(held_);
      held_.clear();
      if (!started_) {
        start(has_zlib_header(first) ? MAX_WBITS : -MAX_WBITS);
      } else if (format_ == Format::gzip && static_cast<unsigned char>(first[0]) == 0x1f &&
                 static_cast<unsigned char>(first[1]) == 0x8b) {
        if (inflateReset(&z_) != Z_OK) fail("gzip member could not be restarted");
        ended_ = false;
      } else {
        // Whatever trails a finished stream is not part of the content.
        ignore_rest_ = true;
        return;
      }
      inflate_all(first, next);
      return;
    }
    inflate_all(data, next);
  }

  // A further gzip member clears ended_, so a cut inside it is still an error. A single byte held
  // after a complete stream is dropped silently.
  void finish(const ContentDecoder::Output&) override {
    if (ended_ || ignore_rest_) return;
    if (!seen_input_) return;  // an empty body stays empty
    fail(format_ == Format::gzip ? "gzip data ends early" : "deflate data ends early");
  }

 private:
  static constexpr std::size_t OUT_SIZE = 64 * 1024;

  static bool has_zlib_header(std::string_view two) {
    auto cmf = static_cast<unsigned char>(two[0]);
    auto flg = static_cast<unsigned char>(two[1]);
    // For example, 0x78 0x9c passes: the low four bits are 8, the high four are 7, and 0x789c is
    // 30876, which is 31 times 996. Bytes that fail are read as raw deflate, which zlib expects
    // when the window size is negative.
    return (cmf & 0x0f) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
  }

  void start(int window_bits) {
    if (inflateInit2(&z_, window_bits) != Z_OK) fail("zlib could not be initialised");
    started_ = true;
  }

  void inflate_all(std::string_view data, const ContentDecoder::Output& next) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    while (true) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        fail(format_ == Format::gzip ? "invalid gzip data" : "invalid deflate data");
      std::size_t produced = out_.size() - z_.avail_out;
      // A full buffer can mean that zlib still holds output although the input is used up, so the
      // loop runs once more; Z_BUF_ERROR then only says that nothing was left.
      bool out_full = z_.avail_out == 0;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        std::string_view rest(reinterpret_cast<const char*>(z_.next_in), z_.avail_in);
        z_.avail_in = 0;
        // Must go out before the rest is fed, because the nested call writes over out_.
        if (produced) next({out_.data(), produced});
        if (!rest.empty()) feed(rest, next);
        return;
      }
      if (produced) next({out_.data(), produced});
      // Without more input and with room left in the output, zlib has nothing more to give.
      if (rc == Z_BUF_ERROR || (z_.avail_in == 0 && !out_full)) return;
    }
  }

  Format format_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
  bool ignore_rest_ = false;
  bool seen_input_ = false;
  std::string held_;
  std::array<char, OUT_SIZE> out_{};
};

std::string lower_trimmed(std::string_view s) {
  return base::text::ascii_lower(base::text::trim_ascii(s));
}

}  // namespace

ContentDecoder::ContentDecoder(std::string_view content_encoding, Output output)
    : output_(std::move(output)) {
  // The list names encodings in the order they were applied, so they are undone last first.
  std::vector<std::string> names;
  while (!content_encoding.empty()) {
    auto comma = content_encoding.find(',');
    names.push_back(lower_trimmed(content_encoding.substr(0, comma)));
    content_encoding =
        comma == std::string_view::npos ? std::string_view{} : content_encoding.substr(comma + 1);
  }
  // "gzip, deflate" gives a deflate stage first and a gzip stage second. An unknown name adds no
  // stage.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (*it == "gzip" || *it == "x-gzip")
      stages_.push_back(std::make_unique<InflateStage>(InflateStage::Format::gzip));
    else if (*it == "deflate")
      stages_.push_back(std::make_unique<InflateStage>(InflateStage::Format::deflate));
  }
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(std::string_view encoded) {
  if (stages_.empty()) {
    if (!encoded.empty()) output_(encoded);
    return;
  }
  push(0, encoded);
}

// Runs front to back, so anything a stage still gave out would pass the later ones before they are
// finished.
void ContentDecoder::finish() {
  for (std::size_t i = 0; i < stages_.size(); ++i)
    stages_[i]->finish([this, i](std::string_view d) { push(i + 1, d); });
}

// With two stages a piece travels through push(0), push(1) and push(2), where the last calls
// output_. The receiver must use or copy the view before it returns, since a stage reuses its
// buffer.
void ContentDecoder::push(std::size_t stage, std::string_view data) {
  if (stage == stages_.size()) {
    output_(data);
    return;
  }
  stages_[stage]->feed(data, [this, stage](std::string_view d) { push(stage + 1, d); });
}

}  // namespace net
