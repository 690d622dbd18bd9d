#pragma once
// Finding the running instance's main window from a second start: it is the top-level window
// that carries the tool's window property with its value.

// Shows the first such window normally (also when minimised) and brings it to the foreground.
// False when there is none, as while the first instance is still starting.
bool BringRunningInstanceForward();
