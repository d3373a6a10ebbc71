// The socket double: the win:: socket calls answered from a script and recorded.
#include "fake_sockets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace fake_sockets {

// The script is built on the first call and lives until the program ends. Tests write its fields
// through this reference, and the win:: calls below use up its queues through the same one.
Script& TheScript() {
    static Script script;
    return script;
}

Record& TheRecord() {
    static Record record;
    return record;
}

// Script and record outlast a single test, so each test that must not see its predecessor's
// handles, queues or load count starts from here. Both are assigned in place, so a reference taken
// earlier stays valid and sees the fresh values.
void Reset() {
    TheScript() = Script{};
    TheRecord() = Record{};
}

namespace {

// socket and accept return this result as a SOCKET, so it has to convert to INVALID_SOCKET. A
// later success does not clear the stored error.
int FailWith(int error) {
    TheRecord().last_error = error;
    return SOCKET_ERROR;
}

// A count and not a flag: after two loads, one WSACleanup still leaves the library loaded.
bool IsLoaded() {
    return TheRecord().loads > 0;
}

SOCKET HandOut(SOCKET s) {
    TheRecord().open.push_back(s);
    return s;
}

// Releases a handle that was handed out; false for anything else.
bool Release(SOCKET s) {
    std::vector<SOCKET>& open = TheRecord().open;
    const auto found = std::find(open.begin(), open.end(), s);
    if (found == open.end()) {
        return false;
    }
    open.erase(found);
    return true;
}

// The flush moves buffered text to the descriptor first; without it fstat would miss what was
// printed but not yet written. The size tells something only while standard output is a regular
// file, as under OutputCapture.
long StandardOutputSize() {
    std::fflush(stdout);
    struct stat status {};
    return fstat(STDOUT_FILENO, &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

}  // namespace
}  // namespace fake_sockets

namespace win {

using fake_sockets::FailWith;
using fake_sockets::HandOut;
using fake_sockets::IsLoaded;
using fake_sockets::Release;
using fake_sockets::TheRecord;
using fake_sockets::TheScript;

int WSAStartup(WORD version, WSADATA* data) {
    // Recorded ahead of the scripted result, so a refused request is listed too.
    TheRecord().requested_versions.push_back(version);
    // The error is the return value itself and last_error stays as it was. The load count does not
    // move either, so a following socket call fails with WSANOTINITIALISED.
    if (TheScript().startup_result != 0) {
        return TheScript().startup_result;
    }
    *data = WSADATA{};
    data->wVersion = version;
    data->wHighVersion = version;
    ++TheRecord().loads;
    return 0;
}

int WSACleanup() {
    // This check also keeps the count from falling below zero.
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    --TheRecord().loads;
    return 0;
}

int WSAGetLastError() {
    return TheRecord().last_error;
}

SOCKET socket(int family, int type, int protocol) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    if (family != AF_INET || type != SOCK_STREAM || protocol != IPPROTO_TCP) {
        return FailWith(WSAEPROTONOSUPPORT);
    }
    if (TheScript().socket_error != 0) {
        return FailWith(TheScript().socket_error);
    }
    return HandOut(TheScript().next_socket);
}

int bind(SOCKET /*s*/, const sockaddr* address, int length) {
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    // The length is noted before it is judged, so a bound_length still at 0 after a load tells a
    // test that bind was not reached.
    TheRecord().bound_length = length;
    if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
        return FailWith(WSAEFAULT);
    }
    // The address is kept even when the script then makes bind fail, so a test can check what was
    // asked for.
    std::memcpy(&TheRecord().bound, address, sizeof TheRecord().bound);
    return TheScript().bind_error != 0 ? FailWith(TheScript().bind_error) : 0;
}

int listen(SOCKET /*s*/, int backlog) {
    // Set before any check: a backlog still at -1 means listen was not called.
    TheRecord().backlog = backlog;
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    return TheScript().listen_error != 0 ? FailWith(TheScript().listen_error) : 0;
}

SOCKET accept(SOCKET /*s*/, sockaddr* address, int* length) {
    fake_sockets::Record& record = TheRecord();
    ++record.accept_calls;
    record.accept_lengths.push_back(length != nullptr ? *length : -1);
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    std::deque<fake_sockets::Accept>& accepts = TheScript().accepts;
    if (accepts.empty()) {
        return FailWith(WSAEINVAL);
    }
    // Copied, because pop_front destroys the element that front refers to.
    const fake_sockets::Accept next = accepts.front();
    accepts.pop_front();
    if (next.result == INVALID_SOCKET) {
        return FailWith(next.error);
    }
    // The answer is already off the queue here, so a call with a bad address uses up its client
    // and no handle is recorded as open.
    if (address == nullptr || length == nullptr ||
        *length < static_cast<int>(sizeof(sockaddr_in))) {
        return FailWith(WSAEFAULT);
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(50000);
    peer.sin_addr.s_addr = next.peer;
    std::memcpy(address, &peer, sizeof peer);
    *length = static_cast<int>(sizeof peer);
    return HandOut(next.result);
}

int recv(SOCKET /*s*/, char* buffer, int length, int flags) {
    TheRecord().receive_lengths.push_back(length);
    TheRecord().receive_flags.push_back(flags);
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    std::deque<fake_sockets::Receive>& receives = TheScript().receives;
    if (receives.empty()) {
        return 0;
    }
    const fake_sockets::Receive next = receives.front();
    receives.pop_front();
    if (next.result == SOCKET_ERROR) {
        return FailWith(next.error);
    }
    // No more than the caller's length is copied, and the next recv goes on to the next scripted
    // answer. A scripted 0 copies nothing and returns 0, which is the orderly close.
    const int n = std::min(next.result, length);
    std::memcpy(buffer, next.bytes.data(), static_cast<std::size_t>(n));
    return n;
}

int send(SOCKET /*s*/, const char* buffer, int length, int flags) {
    fake_sockets::Record& record = TheRecord();
    // Measured before anything else, so the value shows what had been printed by the time of the
    // call.
    record.output_size_at_send.push_back(fake_sockets::StandardOutputSize());
    // This lists the bytes offered, even for a call that fails; record.sent below gets just the
    // bytes taken.
    record.sends.emplace_back(buffer, static_cast<std::size_t>(length));
    record.send_flags.push_back(flags);
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    int taken = length;
    std::deque<int>& plan = TheScript().send_plan;
    if (!plan.empty()) {
        const int step = plan.front();
        plan.pop_front();
        if (step == SOCKET_ERROR) {
            return FailWith(TheScript().send_error);
        }
        // A step larger than the offer is cut to it: a step of 9 for 2 remaining bytes takes 2.
        taken = std::min(step, length);
    }
    record.sent.append(buffer, static_cast<std::size_t>(taken));
    return taken;
}

int closesocket(SOCKET s) {
    TheRecord().closed.push_back(s);
    if (!IsLoaded()) {
        return FailWith(WSANOTINITIALISED);
    }
    // The handle leaves the open list before close_error is applied, so a close that fails by
    // script still uses it up and a second close gets WSAENOTSOCK.
    if (!Release(s)) {
        return FailWith(WSAENOTSOCK);
    }
    return TheScript().close_error != 0 ? FailWith(TheScript().close_error) : 0;
}

hostent* gethostbyaddr(const char* address, int length, int family) {
    // Static, because the caller gets a pointer into them; the next successful lookup overwrites
    // both.
    static std::string name;
    static hostent entry{};
    if (address == nullptr || length != 4 || family != AF_INET) {
        FailWith(WSAEFAULT);
        return nullptr;
    }
    std::uint32_t peer = 0;
    std::memcpy(&peer, address, sizeof peer);
    TheRecord().lookups.push_back(peer);
    if (!TheScript().host_name) {
        FailWith(11004);  // no name
        return nullptr;
    }
    name = *TheScript().host_name;
    entry = hostent{};
    entry.h_name = name.data();
    entry.h_addrtype = AF_INET;
    entry.h_length = 4;
    return &entry;
}

char* inet_ntoa(in_addr address) {
    // Sixteen characters hold the longest text, four groups of three digits with three dots, and
    // its terminator. The next call overwrites it.
    static char text[16];
    // Network byte order puts the first octet at the lowest address, so reading byte by byte gives
    // the right order on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&address.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

}  // namespace win
