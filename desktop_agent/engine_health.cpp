#include "desktop_agent/engine_health.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace desktop_agent {

namespace json = boost::json;

namespace {

// How the model server starts here: on this PC the way this system starts programs, in the
// home network on the PC that shares it.
std::string start_ollama_action(std::string_view ollama_url) {
  if (!ollama_url.empty() && !is_local_url(ollama_url))
    return "Zapněte počítač se sdílenou Ollamou a ověřte, že na něm Ollama běží; nebo na "
           "obrazovce Model přepněte na Ollamu na tomto počítači.";
#ifdef _WIN32
  return "Spusťte aplikaci Ollama z nabídky Start; její ikona se objeví v oznamovací oblasti.";
#else
  return "Spusťte Ollamu: v terminálu příkazem „ollama serve“, nebo jako službu příkazem "
         "„systemctl start ollama“.";
#endif
}

constexpr std::string_view DOWNLOAD_MODEL =
    "Stáhněte doporučený model tlačítkem „Stáhnout“ na obrazovce Model.";

std::string text_member(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

EngineProblem unreachable(std::string_view ollama_url, std::string_view detail) {
  std::string message = "Ollama neodpovídá, doklady se teď nečtou.";
  if (!detail.empty()) message += fmt::format(" ({})", detail);
  return {"ollama_unreachable", std::move(message), start_ollama_action(ollama_url)};
}

EngineProblem model_missing(std::string_view chosen) {
  std::string message = chosen.empty()
                            ? "Na Ollamě není žádný model, který umí číst doklady."
                            : fmt::format("Vybraný model „{}“ na Ollamě není stažený.", chosen);
  return {"model_missing", std::move(message), std::string(DOWNLOAD_MODEL)};
}

}  // namespace

json::object EngineProblem::to_json() const {
  return json::object{{"kind", kind}, {"message", message}, {"action", action}};
}

std::optional<EngineProblem> find_problem(const EngineRunner::Health& health,
                                          const json::object* detection, const AppConfig* cfg) {
  // A cycle that failed as a whole ran nothing, and its error names the cause (often settings
  // that also keep the model server from being asked).
  if (health.cycle)
    return EngineProblem{"cycle_failed",
                         fmt::format("Poslední běh zpracování selhal ({}).", health.cycle->message),
                         "Nejčastěji jde o poškozený nebo neplatný soubor nastavení či agentů: "
                         "opravte ho a zvolte „Spustit "
                         "teď“. Podrobnosti jsou v událostech."};
  // Then the model server: without it nothing is read, whatever else works.
  if (detection) {
    const auto* running = detection->if_contains("running");
    const std::string url = cfg ? cfg->ollama_url : std::string();
    if (!running || !running->is_bool() || !running->get_bool())
      return unreachable(url, text_member(*detection, "message"));
    const auto* model = detection->if_contains("vision_model");
    if (!model || !model->is_string()) return model_missing(cfg ? cfg->model : std::string());
  }
  if (health.analysis) {
    const auto& failure = *health.analysis;
    if (detection) {
      // The server answers now, but the last pass still failed.
      return EngineProblem{
          "analysis_failed", fmt::format("Poslední čtení dokladů selhalo: {}", failure.message),
          "Ollama už odpovídá; zvolte „Spustit teď“, nebo počkejte na další kontrolu."};
    }
    if (failure.kind == "model_missing") return model_missing(cfg ? cfg->model : failure.model);
    return unreachable(failure.ollama_url, failure.message);
  }
  if (health.sync) {
    if (health.sync->kind == "login_expired")
      return EngineProblem{"login_expired", "Přihlášení k webu Zentadok vypršelo.",
                           "Přihlaste se znovu na obrazovce Nastavení. Doklady z telefonu "
                           "zatím počkají na webu."};
    return EngineProblem{
        "web_unreachable",
        fmt::format("Web Zentadok teď není dostupný ({}).", health.sync->message),
        "Doklady z telefonu počkají na webu; stáhnou se, jakmile bude web zase dostupný."};
  }
  return std::nullopt;
}

std::string progress_text(const EngineRunner::Progress& progress) {
  const std::size_t total = std::max<std::size_t>(progress.total, 1);
  return fmt::format("Zpracovávám {} z {} …", std::min(progress.done + 1, total), total);
}

json::object progress_json(const EngineRunner::Progress& progress) {
  return json::object{{"done", progress.done}, {"total", progress.total}, {"file", progress.file}};
}

std::optional<std::string> engine_tooltip(const EngineRunner& runner) {
  // A pause is the user's own choice, and the state's words say it.
  if (runner.paused()) return std::nullopt;
  if (auto progress = runner.progress()) return progress_text(*progress);
  if (auto problem = find_problem(runner.health())) return problem->message;
  return std::nullopt;
}

}  // namespace desktop_agent
