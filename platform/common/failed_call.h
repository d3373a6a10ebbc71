// The socket call that ended a pass, as the socket layer records it when it fails, and the line
// that names it when the program then ends at the restart prompt for want of a terminal (on
// Windows, a console): a script or a service manager reads standard error, not the log.
#pragma once

#include <cstddef>

namespace console_text {

// A failed call of the socket library: its name ("bind") and its Winsock error number.
struct FailedSocketCall {
    const char* name = nullptr;  // a literal; none while nothing has failed
    int error = 0;
};

// The socket layer's record of the last failed call among socket, bind, listen and accept, kept
// after the socket is closed and the library unloaded. Forgotten as a new pass starts: on Linux
// when it loads the library, on Windows when it makes its socket.
void RecordFailedSocketCall(const char* name, int error);
void ForgetFailedSocketCall();
FailedSocketCall LastFailedSocketCall();

// What a Winsock error number means, in English and in Polish (UTF-8).
struct ErrorMeaning {
    int error;
    const char* english;
    const char* polish;
};

// The entry of the number, or null when the table has none.
const ErrorMeaning* FindErrorMeaning(int error);

// What is missing for the restart prompt's key, in both languages: the device ("terminal",
// "terminala") and why ("cannot open /dev/tty", "nie można otworzyć /dev/tty").
struct MissingKeyDevice {
    const char* english;
    const char* polish;
    const char* english_why;
    const char* polish_why;
};

// The line, in UTF-8 and ended by a line end, that names the failed call, its number and what
// the number means ("error N" alone when the table has no entry), then why the program ends:
//   serwer-echo: bind() failed with error 10048 (address in use); no terminal for the restart
//   prompt (cannot open /dev/tty) / bind() zakończona błędem nr 10048 (adres w użyciu); brak
//   terminala dla pytania o restart (nie można otworzyć /dev/tty)
// on one line. Writes at most `size` bytes, a zero byte included, like snprintf; returns the
// length of the whole line.
int FormatFailedPassLine(char* out, std::size_t size, const FailedSocketCall& call,
                         const MissingKeyDevice& device);

}  // namespace console_text
