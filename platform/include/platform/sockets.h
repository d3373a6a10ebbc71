// The socket library. On Windows this is Winsock 2 itself; on Linux a layer of our own with the
// same names, numbers and behaviour, built on the BSD socket calls.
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
