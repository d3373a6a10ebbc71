// The command line: --help and --version; with no arguments the server runs as usual.
#pragma once

// Handles the program's arguments before anything else runs. Returns -1 when there are none and
// the server is to run; otherwise it has written the help, the version or the usage and returns
// the exit status: 0 for --help and --version, 2 for anything else.
int HandleCommandLine(int argc, char** argv);
