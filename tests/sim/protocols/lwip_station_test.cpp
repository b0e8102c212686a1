#include <gtest/gtest.h>

#include "back_to_back.h"

namespace pcether::test {
namespace {

using sim::Ipv4Address;
using sim::MacAddress;
using sim::milliseconds;

constexpr MacAddress kMacA{0x02, 0, 0, 0, 0, 0x0A};
constexpr MacAddress kMacB{0x02, 0, 0, 0, 0, 0x0B};
constexpr MacAddress kMacC{0x02, 0, 0, 0, 0, 0x0C};
constexpr Ipv4Address kIpA{10, 0, 0, 1};
constexpr Ipv4Address kIpB{10, 0, 0, 2};
constexpr Ipv4Address kIpC{10, 0, 0, 3};

sim::StationConfig configFor(Ipv4Address ip) {
    sim::StationConfig c;
    c.ip.address = ip;
    return c;
}

class LwipStationTest : public ::testing::Test {
protected:
    sim::Machine machine{7};
    BackToBack wire{machine};
};

TEST_F(LwipStationTest, PingResolvesTheAddressAndComesBack) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    machine.advance(milliseconds(10));
    std::size_t before = wire.frames().size();
    a.ping(kIpB, 32);
    machine.advance(milliseconds(10));
    for (std::size_t i = before; i < wire.frames().size(); ++i)
        printf("%s %zu at %llu\n", wire.frames()[i].from.c_str(), wire.frames()[i].bytes.size(), (unsigned long long)wire.frames()[i].at);
    ASSERT_EQ(a.results().pingsAnswered(), 1u);
    printf("rtt %llu\n", (unsigned long long)*a.results().pings[0].roundTrip);
    EXPECT_TRUE(a.knowsAddress(kIpB));
    EXPECT_EQ(b.results().echoRequestsSeen, 1u);
}

}  // namespace
}  // namespace pcether::test
