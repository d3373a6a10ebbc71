// Hundreds of clients in a row against one server: chunks from 1 byte to 64 KiB with zero bytes
// among them, half-closes, resets in the middle of a stream and clients that vanish while their
// echo is on its way. Every byte a client that stays sends must come back unchanged and in
// order, the server must take the next client every time, give back each client's descriptor
// and keep its memory flat.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace reliability {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kClients = 320;
constexpr unsigned kSeed = 20040517;
constexpr std::size_t kLargestChunk = 64 * 1024;
// How much the resident memory may grow from the 20th client to the last.
constexpr long kMemoryMarginKiB = 256;

enum class ClientKind {
    kWhole,            // chunks sent and read back one by one, then an orderly close
    kHalfClose,        // everything sent, write side shut, everything read back to the end
    kResetMidStream,   // one chunk read back, then a reset with a second chunk in flight
    kVanishMidEcho,    // a large chunk, part of its echo read, then a reset
    kVanishStuckEcho,  // sends until the server is stuck sending the echo, then a reset
};

ClientKind KindOf(int client) {
    if (client % 100 == 50) {
        return ClientKind::kVanishStuckEcho;
    }
    switch (client % 8) {
        case 4:
            return ClientKind::kHalfClose;
        case 5:
            return ClientKind::kResetMidStream;
        case 6:
            return ClientKind::kVanishMidEcho;
        default:
            return ClientKind::kWhole;
    }
}

struct SoakTally {
    int clients = 0;
    int live_clients = 0;
    int vanished_clients = 0;
    long long bytes_checked = 0;
    long long bytes_sent = 0;
    std::size_t smallest_chunk = kLargestChunk;
    std::size_t largest_chunk = 0;
    long resident_after_20 = -1;
    long resident_last = -1;
    std::string resident_readings;  // KiB after every 20 clients
    std::string problem;            // the first thing that went wrong, empty if nothing did
};

class Soak {
  public:
    Soak(int port, pid_t server, std::vector<std::string> baseline)
        : port_(port), server_(server), baseline_(std::move(baseline)), random_(kSeed) {}

    void Run(const std::atomic<bool>& stop) {
        for (int client = 0; client < kClients && !stop && tally_.problem.empty(); ++client) {
            ServeOne(client);
            if (tally_.problem.empty()) {
                WaitForBaseline(client);
            }
            ++tally_.clients;
            if (client == 19) {
                tally_.resident_after_20 = ResidentKiB(server_);
            }
            if (client % 20 == 19) {
                tally_.resident_readings.push_back(' ');
                tally_.resident_readings.append(std::to_string(ResidentKiB(server_)));
            }
        }
        tally_.resident_last = ResidentKiB(server_);
    }

    const SoakTally& tally() const {
        return tally_;
    }

  private:
    // 1 byte to 64 KiB, spread evenly over the powers of two; a quarter of the chunks are mostly
    // zero bytes, the rest random bytes (which hold zero bytes too).
    std::string MakeChunk(std::size_t at_least = 1) {
        const int bits = std::uniform_int_distribution<int>(0, 16)(random_);
        const std::size_t top = std::size_t{1} << bits;
        std::size_t size = std::uniform_int_distribution<std::size_t>(top / 2 + 1, top)(random_);
        size = std::clamp(size, at_least, kLargestChunk);
        const bool mostly_zero = random_() % 4 == 0;
        std::string chunk(size, '\0');
        for (char& c : chunk) {
            c = mostly_zero && random_() % 8 != 0 ? '\0' : static_cast<char>(random_());
        }
        tally_.smallest_chunk = std::min(tally_.smallest_chunk, size);
        tally_.largest_chunk = std::max(tally_.largest_chunk, size);
        return chunk;
    }

    void Fail(int client, const std::string& what) {
        if (tally_.problem.empty()) {
            tally_.problem = "client " + std::to_string(client) + ": " + what;
        }
    }

    // Sends the chunk while reading back `back_count` bytes of its echo; checks them.
    bool SendAndCheck(RawClient& connection, int client, const std::string& chunk,
                      std::size_t back_count) {
        std::string back;
        if (!connection.Exchange(chunk, back_count, back)) {
            Fail(client, "the exchange of " + std::to_string(chunk.size()) +
                             " bytes failed after " + std::to_string(back.size()) + " came back");
            return false;
        }
        if (back != std::string_view(chunk).substr(0, back_count)) {
            Fail(client, "the echo differs from what was sent");
            return false;
        }
        tally_.bytes_sent += static_cast<long long>(chunk.size());
        tally_.bytes_checked += static_cast<long long>(back.size());
        return true;
    }

    void ServeOne(int client) {
        std::optional<RawClient> connection = RawClient::StartConnect(port_, "127.0.0.1");
        if (!connection || !connection->WaitConnected(seconds(10))) {
            Fail(client, "cannot connect");
            return;
        }
        const ClientKind kind = KindOf(client);
        const int chunks = client == 0 ? 2 : std::uniform_int_distribution<int>(1, 4)(random_);
        switch (kind) {
            case ClientKind::kWhole: {
                for (int i = 0; i < chunks; ++i) {
                    // The first client takes both extremes: one byte, then 64 KiB.
                    std::string chunk =
                        client == 0 ? std::string(i == 0 ? 1 : kLargestChunk, '\0') : MakeChunk();
                    if (client == 0) {
                        tally_.smallest_chunk = std::min(tally_.smallest_chunk, chunk.size());
                        tally_.largest_chunk = std::max(tally_.largest_chunk, chunk.size());
                    }
                    if (!SendAndCheck(*connection, client, chunk, chunk.size())) {
                        return;
                    }
                }
                connection->Close();
                ++tally_.live_clients;
                return;
            }
            case ClientKind::kHalfClose: {
                std::string all;
                for (int i = 0; i < chunks; ++i) {
                    all += MakeChunk();
                }
                // Half the echo is read while sending, so that no buffer has to hold it all.
                std::string back;
                if (!connection->Exchange(all, all.size() / 2, back)) {
                    Fail(client, "sending before the half-close failed");
                    return;
                }
                connection->ShutdownWrite();
                if (!connection->ReadToEnd(back)) {
                    Fail(client, "no orderly end after the half-close");
                    return;
                }
                if (back != all) {
                    Fail(client, "after the half-close " + std::to_string(back.size()) + " of " +
                                     std::to_string(all.size()) + " bytes came back, or others");
                    return;
                }
                tally_.bytes_sent += static_cast<long long>(all.size());
                tally_.bytes_checked += static_cast<long long>(back.size());
                ++tally_.live_clients;
                return;
            }
            case ClientKind::kResetMidStream: {
                const std::string first = MakeChunk();
                if (!SendAndCheck(*connection, client, first, first.size())) {
                    return;
                }
                const std::string second = MakeChunk();
                std::string nothing;
                connection->Exchange(second, 0, nothing, milliseconds(500));
                tally_.bytes_sent += static_cast<long long>(second.size());
                connection->Reset();
                ++tally_.vanished_clients;
                return;
            }
            case ClientKind::kVanishMidEcho: {
                const std::string chunk = MakeChunk(16 * 1024);
                if (!SendAndCheck(*connection, client, chunk, chunk.size() / 4)) {
                    return;
                }
                connection->Reset();
                ++tally_.vanished_clients;
                return;
            }
            case ClientKind::kVanishStuckEcho: {
                tally_.bytes_sent += static_cast<long long>(connection->FillUntilStuck(
                    12 * 1024 * 1024, kSeed + static_cast<unsigned>(client), server_));
                connection->Reset();
                ++tally_.vanished_clients;
                return;
            }
        }
    }

    // The server has finished with a client when its descriptors are back to the baseline.
    void WaitForBaseline(int client) {
        const auto deadline = Clock::now() + seconds(20);
        std::vector<std::string> now = OpenDescriptorTargets(server_);
        for (int i = 0; i < 10'000 && now != baseline_ && Clock::now() < deadline; ++i) {
            std::this_thread::sleep_for(milliseconds(2));
            now = OpenDescriptorTargets(server_);
        }
        if (now != baseline_) {
            std::string listed;
            for (const std::string& entry : now) {
                listed += " [" + entry + "]";
            }
            Fail(client, "descriptors not back to the baseline:" + listed);
        }
    }

    int port_;
    pid_t server_;
    std::vector<std::string> baseline_;
    std::mt19937 random_;
    SoakTally tally_;
};

class SoakTest : public ServerTest {};

TEST_F(SoakTest, HundredsOfClientsInARowLoseNothingAndLeakNothing) {
    // Under the address sanitizer every freed block waits in a quarantine first, so memory freed
    // and taken again (the reverse lookup's file, for one) would look like growth. Without the
    // quarantine a block is reused as usual; a leak still grows. Other builds ignore the variable.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string sanitizer_options = inherited != nullptr ? inherited : "";
    sanitizer_options += std::string(sanitizer_options.empty() ? "" : ":") +
                         "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ASSERT_NO_FATAL_FAILURE(StartListening(ScreenOf(25, {"ASAN_OPTIONS=" + sanitizer_options})));
    // Standard input, output and error, the terminal the console opened, the descriptor its waits
    // watch for a pending end or stop signal, and the listening socket.
    const std::vector<std::string> baseline = OpenDescriptorTargets(screen().pid());
    ASSERT_EQ(baseline.size(), 6U);
    int sockets = 0;
    for (const std::string& entry : baseline) {
        const bool is_socket = entry.find("socket:") != std::string::npos;
        sockets += is_socket ? 1 : 0;
        EXPECT_TRUE(is_socket || entry.find("/dev/") != std::string::npos ||
                    entry.find("anon_inode:[signalfd]") != std::string::npos)
            << entry;
    }
    ASSERT_EQ(sockets, 1);

    Soak soak(port_, screen().pid(), baseline);
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::thread clients([&] {
        soak.Run(stop);
        done = true;
    });
    // The server blocks when nobody reads its terminal: keep reading it while the clients run.
    const auto deadline = Clock::now() + seconds(240);
    for (int i = 0; i < 1'000'000 && !done && Clock::now() < deadline; ++i) {
        screen().Pump(milliseconds(20));
    }
    stop = true;
    clients.join();
    screen().Pump(milliseconds(50));

    const SoakTally& tally = soak.tally();
    EXPECT_EQ(tally.problem, "");
    EXPECT_EQ(tally.clients, kClients);
    EXPECT_GE(tally.live_clients, 200);
    EXPECT_EQ(tally.smallest_chunk, 1U);
    EXPECT_EQ(tally.largest_chunk, kLargestChunk);
    // Each client was accepted and its end reported on the console, one after another.
    const auto ends = [&] {
        return CountIn(screen().RawOutput(), kEnded) + CountIn(screen().RawOutput(), kBroken);
    };
    EXPECT_TRUE(screen().WaitFor([&] { return ends() == kClients; })) << ends();
    EXPECT_EQ(CountIn(screen().RawOutput(), kAccepted), kClients);
    ASSERT_GT(tally.resident_after_20, 0);
    EXPECT_LE(tally.resident_last, tally.resident_after_20 + kMemoryMarginKiB)
        << "resident memory grew from " << tally.resident_after_20 << " KiB to "
        << tally.resident_last << " KiB; every 20 clients:" << tally.resident_readings;

    std::printf(
        "soak: %d clients (%d stayed, %d vanished), %lld bytes sent, %lld checked, "
        "resident %ld KiB after 20 clients and %ld KiB at the end\n",
        tally.clients, tally.live_clients, tally.vanished_clients, tally.bytes_sent,
        tally.bytes_checked, tally.resident_after_20, tally.resident_last);
    RecordProperty("clients", tally.clients);
    RecordProperty("bytes_checked", std::to_string(tally.bytes_checked));
}

}  // namespace
}  // namespace reliability
