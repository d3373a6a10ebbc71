// The window title as a terminal with a title stack shows it, read through libvterm.
#ifndef SERWER_ECHO_TESTS_RELIABILITY_TITLE_STACK_H_
#define SERWER_ECHO_TESTS_RELIABILITY_TITLE_STACK_H_

#include <string>
#include <string_view>

namespace reliability {

// The title after a terminal has been given `output`: OSC 0 and 2 set it, CSI 22 t pushes it and
// CSI 23 t pops it (as xterm does; libvterm itself keeps no stack). "" before any title.
std::string TitleAfter(std::string_view output);

}  // namespace reliability

#endif  // SERWER_ECHO_TESTS_RELIABILITY_TITLE_STACK_H_
