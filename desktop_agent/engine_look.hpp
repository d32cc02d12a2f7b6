// The engine's public state as the user sees it: a colour key and a few words. The tray icon
// shows both and the status answer carries the colour, so that the window shows the same.
#pragma once

#include <string_view>

namespace desktop_agent {

struct EngineLook {
  std::string_view colour;  // "gray", "amber", "red" or "green"
  std::string_view text;
};

// For EngineRunner::public_state(): "paused", "analyzing", "error"; anything else is all well.
EngineLook engine_look(std::string_view public_state);

}  // namespace desktop_agent
