// What stands between the user and analysed documents right now, in words the user can act on:
// the model server that does not answer, the missing model, the cycle or the sync that failed,
// and how far the running pass is. The status answer, the window and the tray tooltip use it,
// so that none of them says all is well while something is wrong.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>

#include "desktop_agent/config.hpp"
#include "desktop_agent/runner.hpp"

namespace desktop_agent {

// One problem: a stable `kind` ("ollama_unreachable", "model_missing", "analysis_failed",
// "cycle_failed", "login_expired", "web_unreachable"), what is wrong and what to do.
struct EngineProblem {
  std::string kind;
  std::string message;
  std::string action;

  boost::json::object to_json() const;  // {kind, message, action}
};

// The most pressing problem, or none. `detection` is the model server's detection record when
// the caller has one (it is fresher than the last pass); `cfg` the settings it was made with.
std::optional<EngineProblem> find_problem(const EngineRunner::Health& health,
                                          const boost::json::object* detection = nullptr,
                                          const AppConfig* cfg = nullptr);

// "Zpracovávám 3 z 12 …": the document the pass works on, counted from one.
std::string progress_text(const EngineRunner::Progress& progress);
// {done, total, file}
boost::json::object progress_json(const EngineRunner::Progress& progress);

// The tray's words for the engine beside its colour: none while paused (the state's words say
// it), the pass's progress while one runs, else the problem; none when all is well.
std::optional<std::string> engine_tooltip(const EngineRunner& runner);

}  // namespace desktop_agent
