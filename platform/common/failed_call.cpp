/*
 * Keeps one process-wide record of a failed socket call and turns such a record into a single
 * bilingual line. Recording overwrites the record, forgetting resets it to its defaults, and
 * reading hands out a copy, so a later change does not reach a caller that already holds one. The
 * formatter does not read the record itself: it takes the call as an argument and looks its number
 * up in the constant table of meanings.
 */
#include "platform/common/failed_call.h"

#include <array>
#include <cstdio>

namespace console_text {
namespace {

// The meanings of the numbers a socket call of the server can fail with, as Winsock names them.
constexpr std::array<ErrorMeaning, 27> kMeanings{{
    {10004, "interrupted call", "przerwane wywo\u0142anie"},
    {10013, "permission denied", "odmowa dost\u0119pu"},
    {10014, "bad address", "z\u0142y adres"},
    {10022, "invalid argument", "nieprawid\u0142owy argument"},
    {10024, "too many open files", "zbyt wiele otwartych plik\u00f3w"},
    {10035, "resource temporarily unavailable", "zas\u00f3b chwilowo niedost\u0119pny"},
    {10038, "not a socket", "to nie jest gniazdo"},
    {10042, "bad protocol option", "z\u0142a opcja protoko\u0142u"},
    {10043, "protocol not supported", "nieobs\u0142ugiwany protok\u00f3\u0142"},
    {10045, "operation not supported", "nieobs\u0142ugiwana operacja"},
    {10047, "address family not supported", "nieobs\u0142ugiwana rodzina adres\u00f3w"},
    {10048, "address in use", "adres w u\u017cyciu"},
    {10049, "address not available", "adres niedost\u0119pny"},
    {10050, "network is down", "sie\u0107 nie dzia\u0142a"},
    {10051, "network unreachable", "sie\u0107 nieosi\u0105galna"},
    {10052, "connection lost on network reset", "po\u0142\u0105czenie utracone przy resecie sieci"},
    {10053, "connection aborted", "po\u0142\u0105czenie przerwane"},
    {10054, "connection reset by peer",
     "po\u0142\u0105czenie zerwane przez drug\u0105 stron\u0119"},
    {10055, "no buffer space available", "brak miejsca w buforach"},
    {10057, "socket not connected", "gniazdo nie jest po\u0142\u0105czone"},
    {10058, "socket shut down", "gniazdo zamkni\u0119te do zapisu"},
    {10060, "timed out", "przekroczony czas oczekiwania"},
    {10061, "connection refused", "po\u0142\u0105czenie odrzucone"},
    {10065, "host unreachable", "host nieosi\u0105galny"},
    {10091, "network subsystem unavailable", "podsystem sieci niedost\u0119pny"},
    {10092, "Winsock version not supported", "nieobs\u0142ugiwana wersja Winsock"},
    {10093, "Winsock not initialised", "biblioteka Winsock nie jest za\u0142adowana"},
}};

// The static is built on the first call and the same object comes back by reference afterwards, so
// the functions below share it.
FailedSocketCall& TheRecord() {
    static FailedSocketCall record;
    return record;
}

}  // namespace

// Only the pointer to the name is stored, so the text must outlive the record, as a literal does.
void RecordFailedSocketCall(const char* name, int error) {
    TheRecord() = FailedSocketCall{name, error};
}

void ForgetFailedSocketCall() {
    TheRecord() = FailedSocketCall{};
}

// With nothing recorded, the copy has a null name and error 0.
FailedSocketCall LastFailedSocketCall() {
    return TheRecord();
}

// A linear search, so the table's order does not matter. The pointer leads into the static table
// and stays valid while the program runs.
const ErrorMeaning* FindErrorMeaning(int error) {
    for (const ErrorMeaning& meaning : kMeanings) {
        if (meaning.error == error) {
            return &meaning;
        }
    }
    return nullptr;
}

// `call.name` must not be null, because it is printed through %s in both halves.
int FormatFailedPassLine(char* out, std::size_t size, const FailedSocketCall& call,
                         const MissingKeyDevice& device) {
    const ErrorMeaning* meaning = FindErrorMeaning(call.error);
    // Number 10048 gives "error 10048 (address in use)"; 10036, which has no entry, gives "error
    // 10036", as brackets and meaning become empty strings.
    const char* open = meaning != nullptr ? " (" : "";
    const char* close = meaning != nullptr ? ")" : "";
    // The arguments follow the format's order, English half first. A result of `size` or more
    // means the line was cut.
    return std::snprintf(
        out, size,
        "serwer-echo: %s() failed with error %d%s%s%s; no %s for the restart prompt (%s) / "
        "%s() zako\u0144czona b\u0142\u0119dem nr %d%s%s%s; brak %s dla pytania o restart (%s)\n",
        call.name, call.error, open, meaning != nullptr ? meaning->english : "", close,
        device.english, device.english_why, call.name, call.error, open,
        meaning != nullptr ? meaning->polish : "", close, device.polish, device.polish_why);
}

}  // namespace console_text
