// The headers nearly every test reads, compiled once per build (tests/CMakeLists.txt: the
// precompiled header that every test program reuses). Only GoogleTest and the C++ library: the
// platform layer's headers, and the POSIX ones, are each test's own to include.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
