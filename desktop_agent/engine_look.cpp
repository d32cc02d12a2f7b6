/*
 * Turns a state word into a colour key and Czech label by exact comparison; an unknown or empty
 * word gives green.
 */
#include "desktop_agent/engine_look.hpp"

namespace desktop_agent {

EngineLook engine_look(std::string_view public_state) {
  if (public_state == "paused") return {"gray", "Zpracování pozastaveno"};
  if (public_state == "analyzing") return {"amber", "Právě zpracovává doklady..."};
  if (public_state == "error") return {"red", "Nastala chyba při běhu"};
  return {"green", "Aktivní — vše v pořádku"};
}

}  // namespace desktop_agent
