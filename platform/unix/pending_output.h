// The terminal's output is gathered between waits; whatever is about to block (a key read, an
// accept, a receive, a send, a lookup) first puts it all on the screen.
#pragma once

namespace terminal {

// Writes out everything both channels have shown so far. Cheap when nothing is pending.
void FlushConsoleOutput();

}  // namespace terminal
