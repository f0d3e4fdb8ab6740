#pragma once
// SIGINT, SIGTERM and SIGHUP end the program as closing its last window does. From the first
// watch (or end_at_once) on they are caught for the rest of the process. Until the loop starts
// one ends the process at once; once it runs they reach the watch, and while no loop watches
// they are only noted: once the loop has ended, no signal can cut off what the program still
// finishes, and there is no moment at which one would take its default action. A program
// started with exec gets the default actions back, as exec resets every caught signal.
#include <glib.h>

#include <functional>

namespace kyv_desktop::signals {

// From now until loop_starts, an ending signal ends the process at once with status 0, as
// closing does. Before its loop a launch has started nothing of its own (it waits on an
// instance, or sets itself up), and a call it is blocked in may not return for long.
void end_at_once();
// Main thread, just before the loop runs: from now on the signals are noted, for a watch to
// take.
void loop_starts();

// Calls `on_signal` with the signal's number on the default main context's thread for each of
// them that arrives from now on, until unwatch. What arrived while nothing watched is dropped.
// 0 when the signals could not be caught (they keep their default actions).
guint watch(std::function<void(int)> on_signal);
void unwatch(guint id);

}  // namespace kyv_desktop::signals
