// A test double of the console layer, chosen at link time, for running the control loop without a
// terminal: ConsolePrint's text goes to standard output with printf's, so that one capture holds
// both channels in the order they were written; colours are taken and dropped; keys come from a
// script.
#pragma once

#include <string>

// What ReadKey returns from now on, one byte a call; ESC (27) once they are used up.
void SetFakeKeys(std::string keys);
