// Whether the loads in progress are to stop: the program was interrupted while it
// was still starting. The start-up then ends without saving anything, so a load
// need not finish what it began: the loaders of project files look here between
// their entries (a component, a parameter, a resource, a timeline entry) and stop
// at the first that finds it raised, saying so in the log, so that a first Ctrl+C
// during a load of minutes is acted on within seconds. What a stopped load built
// is left for its caller, which releases it with the rest of the start-up.
//
// The shell installs the hook (a look at its interrupt flag, true only before its
// main loop runs); without one nothing stops. Main thread only.
#pragma once

using LoadStopHook = bool (*)();
LoadStopHook& load_stop_hook();

// The hook's answer; false without a hook.
bool load_stop_requested();
