/*
 * Checks how a thrown error becomes an HTTP answer. Each case throws an error with its own type,
 * catches it as `std::exception` the way a general handler would, and passes it to `error_answer`.
 * The result is either a status with a JSON body or nothing, which leaves the error to the general
 * 500 answer.
 */
#include "desktop_agent/studio_api/error_answer.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>

#include "desktop_agent/chat/errors.hpp"
#include "desktop_agent/config.hpp"
#include "desktop_agent/web_client.hpp"

using namespace desktop_agent;
namespace json = boost::json;

namespace {

// An error carrying a peer's own JSON detail.
class DetailedError : public base::Error {
 public:
  DetailedError(json::value detail)
      : base::Error("text", base::ErrorKind::throttled), detail_(std::move(detail)) {}
  // Points into the error itself, so the value is valid only while the error lives.
  const json::value* json_detail() const noexcept override { return &detail_; }

 private:
  json::value detail_;
};

// Each family's errors reach the window with the status of their kind and their own message;
// a validation error is the user's to mend only where it was raised as such.
TEST(ErrorAnswer, OneStatusPerKind) {
  struct Case {
    std::function<std::exception_ptr()> error;
    int status;  // 0: no answer of its own (500 "Neočekávaná chyba")
    std::string body;
  };
  // Copies the error under its concrete type and wraps it on demand. Held as a `base::Error` or
  // `std::exception`, it would be sliced and lose the type that decides the status.
  auto raise = [](auto error) { return [error] { return std::make_exception_ptr(error); }; };
  const Case cases[] = {
      {raise(chat::ChatBusy("Ještě odpovídám.")), 409, R"({"detail":"Ještě odpovídám."})"},
      {raise(chat::ChatNotFound("Konverzace neexistuje.")), 404,
       R"({"detail":"Konverzace neexistuje."})"},
      {raise(chat::ChatUnavailable("Ollama neběží.")), 503, R"({"detail":"Ollama neběží."})"},
      {raise(chat::ChatError("Napište otázku.")), 422, R"({"detail":"Napište otázku."})"},
      {raise(AuthExpired("Nesprávné heslo.")), 401, R"({"detail":"Nesprávné heslo."})"},
      {raise(SyncError("Web není dostupný.")), 502, R"({"detail":"Web není dostupný."})"},
      {raise(CredentialStoreTimeout("Úložiště neodpovídá.")), 503,
       R"({"detail":"Úložiště neodpovídá."})"},
      {raise(base::ValidationError("Špatná adresa.", base::ErrorKind::invalid)), 422,
       R"({"detail":"Špatná adresa."})"},
      {raise(DetailedError(json::array{"a", 1})), 429, R"({"detail":["a",1]})"},
      {raise(base::Error("Nelze spustit.", base::ErrorKind::failed)), 500,
       R"({"detail":"Nelze spustit."})"},
      {raise(base::ValidationError("Poškozený soubor.")), 0, ""},
      {raise(base::JsonParseError("x")), 0, ""},
      {raise(std::runtime_error("x")), 0, ""},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error());
    } catch (const std::exception& e) {
      auto answer = studio_api::error_answer(e);
      if (c.status == 0) {
        // The last cases include a `ValidationError` built without a kind: the same class as the
        // 422 case, but given no answer here.
        EXPECT_FALSE(answer) << e.what();
        continue;
      }
      ASSERT_TRUE(answer) << e.what();
      EXPECT_EQ(answer->status, c.status) << e.what();
      EXPECT_EQ(answer->body, c.body);
    }
  }
}

}  // namespace
