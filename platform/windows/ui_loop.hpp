// The user-interface thread's message loop on Windows, shared by platform/ui_thread (which
// queues work to it) and the window (whose run() is the loop).
#pragma once

namespace platform::windows {

// Pumps the calling thread's messages, running queued work, until stop_ui_loop().
void run_ui_loop();
// Ends run_ui_loop() (from any thread); a later run_ui_loop() returns at once.
void stop_ui_loop();

}  // namespace platform::windows
