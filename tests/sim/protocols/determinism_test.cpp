// A run of lwIP stations is fixed by its seed: the same frames at the same
// virtual times, whether the process is fresh or has run stations before.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "back_to_back.h"
#include "frames.h"

namespace pcether::test {
namespace {

using sim::milliseconds;

// Pings, UDP, a broadcast and a group joined (whose repeated report lwIP
// delays by a random time), with CPU cost, over a run of an odd length.
std::string runStations(std::uint64_t seed, bool maskIpIdentification) {
    sim::Machine machine{seed};
    BackToBack wire{machine};
    sim::StationConfig config;
    config.receiveCost = sim::microseconds(700);
    config.sendCost = sim::microseconds(200);
    config.ip.address = {10, 0, 0, 1};
    auto& a = wire.addStation("A", {2, 0, 0, 0, 0, 1}, config);
    config.ip.address = {10, 0, 0, 2};
    auto& b = wire.addStation("B", {2, 0, 0, 0, 0, 2}, config);
    b.listenUdp(7);
    machine.advance(milliseconds(3));
    for (int i = 0; i < 3; ++i) {
        a.ping({10, 0, 0, 2}, 56);
        a.sendUdp({10, 0, 0, 2}, 7, std::vector<std::uint8_t>(300, static_cast<std::uint8_t>(i)), 4000);
        machine.advance(milliseconds(7));
    }
    b.joinGroup({239, 0, 0, 9});
    a.sendUdp({255, 255, 255, 255}, 7, std::vector<std::uint8_t>(10, 1), 4000);
    machine.advance(milliseconds(1234));

    std::string out;
    for (const WireFrame& f : wire.frames()) {
        out += std::to_string(f.at) + " " + f.from + " ";
        for (std::uint8_t byte : maskIpIdentification ? withoutIpIdentification(f.bytes) : f.bytes) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            out += hex;
        }
        out += "\n";
    }
    return out;
}

// Runs `work` in a child process, which starts from this process's state.
std::string inChild(const std::function<std::string()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = work();
        std::size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(1);
            done += static_cast<std::size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return out;
}

TEST(LwipDeterminism, TheSameSeedGivesTheSameFramesByteForByte) {
    std::string first = inChild([] { return runStations(11, false); });
    std::string second = inChild([] { return runStations(11, false); });
    EXPECT_GT(first.size(), 1000u);
    EXPECT_EQ(first, second);
}

TEST(LwipDeterminism, TheSeedReachesLwipsRandomChoices) {
    // The group report's repeat comes after a random delay.
    EXPECT_NE(runStations(11, true), runStations(12, true));
}

// Runs one after another in one process see lwIP's timers at the same phase
// on their own clock; only the datagram numbering lwIP keeps process-wide
// goes on.
TEST(LwipDeterminism, ARunAfterAnotherInTheSameProcessIsTheSame) {
    std::string first = runStations(11, true);
    std::string second = runStations(11, true);
    EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace pcether::test
