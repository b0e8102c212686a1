/*
 * Drives a SendBook and a model made of two maps with the same random holds, releases and
 * forgettings, and compares them as it goes. A packet is held, completed or unknown: holding it
 * again takes it out of the completed ones, and forgetting drops the completed ones but leaves the
 * held ones. A second test covers the data kept with a send and the independence of a copied book.
 */
#include "sim/ndis/send_book.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace pcether::sim {
namespace {

// Addresses only: the book never reads a packet.
PNDIS_PACKET At(std::uintptr_t n) { return reinterpret_cast<PNDIS_PACKET>(0x10000 + 0x40 * n); }

// What the book must say of a packet, from a model of plain maps.
struct Model {
    std::map<PNDIS_PACKET, std::uint64_t> held;  // packet -> serial
    // Being in the map is what counts; the flag stored is always true.
    std::map<PNDIS_PACKET, bool> completed;
};

// A failed ASSERT returns from this helper only, so the caller goes on with its next step.
void ExpectAgrees(const SendBook& book, const Model& model, std::uintptr_t packets) {
    ASSERT_EQ(book.outstanding(), model.held.size());
    for (std::uintptr_t n = 0; n < packets; ++n) {
        SCOPED_TRACE(n);
        PNDIS_PACKET p = At(n);
        auto h = model.held.find(p);
        ASSERT_EQ(book.isOutstanding(p), h != model.held.end());
        ASSERT_EQ(book.wasCompleted(p), model.completed.count(p) == 1);
        if (h != model.held.end()) {
            ASSERT_EQ(book.find(p)->send.serial, h->second);
        }
    }
    // The serial comes first in the pair, so sorting puts the oldest hand-down first, whatever the
    // packet's address.
    std::vector<std::pair<std::uint64_t, PNDIS_PACKET>> inOrder;
    for (const auto& [p, serial] : model.held) inOrder.emplace_back(serial, p);
    std::sort(inOrder.begin(), inOrder.end());
    ASSERT_EQ(book.heldInOrder(), inOrder);
}

// Sends, completions and forgetting at random over more packets than the
// first table holds, so that it grows, probes past taken slots and shrinks.
TEST(SendBook, AgreesWithAPlainMapThroughGrowthCollisionsAndForgetting) {
    for (std::uintptr_t packets : {3u, 40u, 700u}) {
        SCOPED_TRACE(packets);
        SendBook book;
        Model model;
        // The fixed seed gives the same steps in each run, so a failure can be repeated.
        std::mt19937 random(7);
        std::uint64_t serial = 0;
        for (int step = 0; step < 6000; ++step) {
            PNDIS_PACKET p = At(random() % packets);
            unsigned what = random() % 100;
            if (what < 55) {
                SendBook::Entry& e = book.entry(p);
                // A packet already held cannot be held twice. Skipping the step here also skips
                // the comparison below, even when the step number is a multiple of 500.
                if (e.held) continue;
                book.hold(e, {nullptr, static_cast<Nanoseconds>(step), ++serial});
                model.held[p] = serial;
                model.completed.erase(p);
            } else if (what < 99) {
                SendBook::Entry* e = book.find(p);
                if (!e || !e->held) continue;
                book.release(*e);
                model.held.erase(p);
                model.completed[p] = true;
            } else {
                book.forgetCompleted();
                model.completed.clear();
            }
            if (step % 500 == 0) ExpectAgrees(book, model, packets);
        }
        ExpectAgrees(book, model, packets);
        book.forgetCompleted();
        model.completed.clear();
        ExpectAgrees(book, model, packets);
    }
}

TEST(SendBook, AnEntryKeepsItsSendAndACopyIsItsOwn) {
    SendBook book;
    EXPECT_EQ(book.find(At(1)), nullptr) << "an empty book knows no packet";
    book.hold(book.entry(At(1)), {nullptr, 250, 9});
    SendBook copy = book;
    // The copy was taken while the packet was held, so neither this release nor the forgetting
    // below may show in it.
    book.release(*book.find(At(1)));
    EXPECT_TRUE(book.wasCompleted(At(1)));
    ASSERT_TRUE(copy.isOutstanding(At(1)));
    EXPECT_EQ(copy.find(At(1))->send.handedDown, 250u);
    EXPECT_EQ(copy.find(At(1))->send.serial, 9u);
    book.forgetCompleted();
    EXPECT_EQ(book.find(At(1)), nullptr);
    EXPECT_TRUE(copy.isOutstanding(At(1)));
}

}  // namespace
}  // namespace pcether::sim
