// The terminal's output is gathered between waits; whatever is about to block (a key read, an
// accept, a receive, a send, a lookup) first puts it all on the screen.
#pragma once

namespace terminal {

// Writes out everything both channels have shown so far, and ends the handlers' hold from the last
// wait's return (AfterWaiting): a signal that came since acts once the text is written. Taken
// before every wait and before every end that is no signal's. Cheap when nothing is pending.
void FlushConsoleOutput();

}  // namespace terminal
