// The command line: --help, --version, the port (--port), the listening address (--listen) and
// the idle time-out (--idle-timeout).
// With none of them the server runs as usual and asks for the port in its field.
#pragma once

#include <cstdint>

// What the command line asks for.
struct CommandLine {
    // -1: the server is to run; otherwise the help, the version or a usage error has been written
    // and this is the exit status (0 for --help and --version, 2 for a usage error, 1 when the
    // answer could not be written).
    int status = -1;
    // The keys that give the first pass's port field the port: its digits and Enter, as typed.
    // Empty when no port was given.
    char port_keys[7] = {};
    // The IPv4 address to listen on, in host byte order; 0 (INADDR_ANY) is every local address.
    std::uint32_t listen_address = 0;
    // How long a client may neither send nor take its echo before it is closed, in seconds.
    std::uint32_t idle_timeout_seconds = 0;  // 0: none
};

// Reads the program's arguments before anything else runs, GNU getopt_long style. Writes the
// help, the version or a usage error itself.
CommandLine ReadCommandLine(int argc, char** argv);
