// The arm64 build (build-arm64/, cross-built by ./test) run on this machine by qemu-user with the
// cross compiler's libc: under a terminal it shows the same screen and echoes as the native
// build, and it was built with arm64's own hardening flags.
#include <fstream>
#include <iterator>
#include <string>

#include "gtest/gtest.h"
#include "support/server_session.h"

namespace {

using namespace testing_support;

ServerLaunch Arm64Server() {
    ServerLaunch launch;
    launch.runner = {SERWER_ECHO_QEMU_AARCH64, "-L", "/usr/aarch64-linux-gnu"};
    launch.program = SERWER_ECHO_ARM64_BUILD "/serwer-echo";
    // qemu translates the program's code before it runs it.
    launch.first_screen = std::chrono::seconds(30);
    return launch;
}

class Arm64Test : public ServerTest {
  protected:
    Arm64Test() : ServerTest(Arm64Server()) {}
    void SetUp() override {
        ASSERT_TRUE(std::ifstream(launch_.program).good())
            << launch_.program << " is missing: ./test builds it (cmake --preset arm64 && "
            << "cmake --build --preset arm64)";
    }
};

TEST_F(Arm64Test, ServesClientsUnderATerminalAsTheNativeBuildDoes) {
    ASSERT_NO_FATAL_FAILURE(StartListening());
    TcpClient first = Connect();
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(first, "Ala ma kota", 1));
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(first, PatternBytes(4095), 1));
    first.Close();
    TcpClient second = Connect();
    ASSERT_NO_FATAL_FAILURE(ExpectEcho(second, "Ala ma kota", 2));
    EXPECT_EQ(ReportedCounts(), (std::vector<int>{11, 4095, 11}));
}

TEST(Arm64Build, IsHardenedWithArm64sOwnFlags) {
    std::ifstream file(SERWER_ECHO_ARM64_BUILD "/compile_commands.json");
    ASSERT_TRUE(file.good()) << "no arm64 build: ./test makes it";
    const std::string commands{std::istreambuf_iterator<char>(file), {}};
    for (const char* flag : {"-mbranch-protection=standard", "-fstack-clash-protection",
                             "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-fPIE"}) {
        EXPECT_NE(commands.find(flag), std::string::npos) << flag;
    }
    // GCC takes it on x86 alone; here it would have failed the build.
    EXPECT_EQ(commands.find("-fcf-protection"), std::string::npos);
}

}  // namespace
