// The socket library. On Windows this is Winsock 2 itself; on Linux a layer of our own with the
// same names, numbers and behaviour, built on the BSD socket calls.
//
// The wait contract: every call here that can block (accept, recv, send, gethostbyaddr) first
// takes the console's step before waiting (BeforeWaiting, platform/console.h), so that the log is
// on the screen and in the redirected file while the program waits for the network, and once its
// wait is over the step after waiting (AfterWaiting), so that what the wait brought is shown
// before a signal ends or stops the program.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#else
#include "platform/unix/winsock.h"
using namespace win;
#endif
