// The terminal's output is gathered between waits; whatever is about to block (a key read, an
// accept, a receive, a send, a lookup) first puts it all on the screen.
#pragma once

namespace terminal {

// Writes out everything both channels have shown so far: the step before waiting (the signal
// rule in platform/console_services.h), also taken before every end that is no signal's. A write
// that has to wait for its reader is itself a wait, where the signals act. Cheap when nothing is
// pending.
void FlushConsoleOutput();

}  // namespace terminal
