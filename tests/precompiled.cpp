// The target that builds tests/precompiled.h once for the test programs (tests/CMakeLists.txt).
int main() {
    return 0;
}
