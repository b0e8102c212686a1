// A simulated PC for driver tests: a machine, its cards and the NDIS wrapper,
// bound to the test's thread so the driver's platform calls reach them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/wrapper.h"

namespace pcether::test {

// One access to a card's ports, relative to its I/O base.
struct Access {
    bool write = false;
    unsigned offset = 0;
    unsigned value = 0;
    unsigned width = 1;
    std::string name;  // register name at the page selected then

    bool operator==(const Access& o) const {
        return write == o.write && offset == o.offset && value == o.value && width == o.width;
    }
};
std::ostream& operator<<(std::ostream& os, const Access& a);

// Shorthands for tables of expected accesses.
inline Access W(unsigned offset, unsigned value) { return {true, offset, value, 1, {}}; }
inline Access R(unsigned offset, unsigned value) { return {false, offset, value, 1, {}}; }

class Testbed {
public:
    explicit Testbed(sim::CardDescription card = {}, std::uint64_t seed = 1);
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    sim::Machine& machine() { return *machine_; }
    sim::Wrapper& wrapper() { return *wrapper_; }
    sim::Card& card(std::size_t i = 0) { return *cards_.at(i); }
    sim::Card& addCard(sim::CardDescription d);

    // A zeroed Adapter record as Initialize leaves it for a tested card: port
    // base, configured I/O base and IRQ, a wrapper adapter block as handle,
    // 12 transmit pages and the card-memory layout fields.
    Adapter& adapter(std::size_t i = 0);

    void startTrace();
    std::vector<Access> cardAccesses(std::size_t card = 0) const;
    const std::vector<sim::TraceRecord>& records() const;
    std::vector<std::uint32_t> stalls() const;
    std::string decodedTrace() const;

private:
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::Wrapper> wrapper_;
    std::unique_ptr<sim::Wrapper::Binding> binding_;
    std::vector<std::unique_ptr<sim::Card>> cards_;
    std::vector<std::unique_ptr<Adapter>> adapters_;
};

}  // namespace pcether::test
