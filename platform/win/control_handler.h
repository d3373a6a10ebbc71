// The console's control handler (platform/win/console.cpp), which Windows runs on a thread of its
// own for Ctrl+C, Ctrl+Break, closing the window, a logoff and a shutdown. The layer adds it itself
// before main; it is named here for the Wine suite's console driver, which calls it with the
// events Wine's console cannot send.
#pragma once

#include "platform/console_services.h"

BOOL WINAPI WriteOutBeforeDefaultHandling(DWORD event);
