// What the operator reads on the screen of the Linux build, as UTF-8.
#ifndef SERWER_ECHO_TESTS_SUPPORT_SCREEN_TEXTS_H_
#define SERWER_ECHO_TESTS_SUPPORT_SCREEN_TEXTS_H_

#include <string_view>

namespace testing_support {

inline constexpr std::string_view kTitle = "Serwer ECHO  ::  Quellmar";
inline constexpr std::string_view kBannerText = "SERWER US\u0141UGI ECHO";
inline constexpr std::string_view kLoaded = "Biblioteka Winsock za\u0142adowana!";
inline constexpr std::string_view kPortPrompt = "Podaj numer portu:";
inline constexpr std::string_view kWaiting =
    "Rozpocz\u0119to oczekiwanie na po\u0142\u0105czenie...";
inline constexpr std::string_view kListening = "Rozpocz\u0119to nas\u0142uchiwanie...";
inline constexpr std::string_view kAccepted = "Zaakceptowano po\u0142\u0105czenie z klientem:";
inline constexpr std::string_view kEnded = "Zako\u0144czono po\u0142\u0105czenie z klientem.";
inline constexpr std::string_view kBroken = "Po\u0142\u0105czenie z klientem zosta\u0142o zerwane!";
inline constexpr std::string_view kWaitingNext = "Trwa oczekiwanie na nowe po\u0142\u0105czenie...";
inline constexpr std::string_view kSocketClosed = "Gniazdo zamkni\u0119te!";
inline constexpr std::string_view kCloseFailed =
    "Nie uda\u0142o si\u0119 zamkn\u0105\u0107 gniazda!";
inline constexpr std::string_view kUnloaded = "Biblioteka Winsock wy\u0142adowana!";
inline constexpr std::string_view kRestartPrompt =
    ":: Wci\u015bnij ESC aby zako\u0144czy\u0107 lub inny klawisz aby zrestartowa\u0107 ::";

}  // namespace testing_support

#endif  // SERWER_ECHO_TESTS_SUPPORT_SCREEN_TEXTS_H_
