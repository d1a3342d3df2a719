// The write right as a table: each case is a run of joins and leaves under
// one policy, with who may write after every step and which slot a leave
// handed the right to.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "access/write_right.h"

namespace {

struct step {
    char op;  // 'j' join rw, 'r' join ro, 'l' leave
    uint32_t slot;
    int handed_to;     // a leave's result (-1: the right did not move)
    uint64_t writers;  // bit per seat that may write afterwards
};

struct right_case {
    const char* name;
    G_POLICY_E policy;
    std::vector<step> steps;
};

constexpr uint64_t bit(uint32_t seat) { return uint64_t(1) << seat; }
// A Modbus master's seat.
constexpr uint32_t M(uint32_t i) { return G_WRITE_RIGHT::MASTER_SEAT + i; }

class WriteRight : public ::testing::TestWithParam<right_case> {};

TEST_P(WriteRight, FollowsJoinsAndLeaves) {
    const right_case& c = GetParam();
    G_WRITE_RIGHT right;
    right.set_policy(c.policy);
    for (size_t k = 0; k < c.steps.size(); ++k) {
        const step& s = c.steps[k];
        const std::string at = "step " + std::to_string(k);
        if (s.op == 'l') {
            EXPECT_EQ(right.leave(s.slot), s.handed_to) << at;
        } else {
            right.join(s.slot, s.op == 'j' ? ROLE_RW : ROLE_RO);
        }
        for (uint32_t i = 0; i < G_WRITE_RIGHT::SEATS_MAX; ++i) {
            EXPECT_EQ(right.may_write(i), (s.writers & bit(i)) != 0) << at << ", seat " << i;
        }
    }
}

const right_case kCases[] = {
    {"all_every_rw_client",
     G_POLICY_ALL,
     {{'j', 3, 0, bit(3)}, {'j', 0, 0, bit(0) | bit(3)}, {'l', 3, -1, bit(0)}, {'l', 0, -1, 0}}},
    {"all_ro_never", G_POLICY_ALL, {{'r', 1, 0, 0}, {'j', 2, 0, bit(2)}, {'l', 2, -1, 0}, {'l', 1, -1, 0}}},
    // Join order, not slot order: slot 5 came first.
    {"first_earliest_join_holds", G_POLICY_FIRST, {{'j', 5, 0, bit(5)}, {'j', 1, 0, bit(5)}, {'j', 9, 0, bit(5)}}},
    {"first_handover_to_longest_connected",
     G_POLICY_FIRST,
     {{'j', 5, 0, bit(5)},
      {'j', 9, 0, bit(5)},
      {'j', 1, 0, bit(5)},
      {'l', 5, 9, bit(9)},
      {'l', 9, 1, bit(1)},
      {'l', 1, -1, 0}}},
    {"first_leave_of_a_non_holder_moves_nothing",
     G_POLICY_FIRST,
     {{'j', 0, 0, bit(0)}, {'j', 1, 0, bit(0)}, {'j', 2, 0, bit(0)}, {'l', 1, -1, bit(0)}, {'l', 0, 2, bit(2)}}},
    {"first_ro_users_never_hold_it",
     G_POLICY_FIRST,
     {{'r', 0, 0, 0},
      {'j', 1, 0, bit(1)},
      {'r', 2, 0, bit(1)},
      {'l', 1, -1, 0},
      {'j', 3, 0, bit(3)},
      {'l', 0, -1, bit(3)}}},
    {"first_a_newcomer_after_the_last_writer_left",
     G_POLICY_FIRST,
     {{'j', 4, 0, bit(4)}, {'l', 4, -1, 0}, {'j', 4, 0, bit(4)}, {'j', 6, 0, bit(4)}, {'l', 4, 6, bit(6)}}},
    // A slot classified again keeps its place; a slot reused by a new
    // client after it left goes to the back.
    {"first_join_again_keeps_the_place",
     G_POLICY_FIRST,
     {{'j', 2, 0, bit(2)},
      {'j', 3, 0, bit(2)},
      {'j', 2, 0, bit(2)},
      {'l', 2, 3, bit(3)},
      {'j', 2, 0, bit(3)},
      {'l', 3, 2, bit(2)}}},
    {"first_join_again_as_ro_gives_it_up",
     G_POLICY_FIRST,
     {{'j', 2, 0, bit(2)}, {'j', 3, 0, bit(2)}, {'r', 2, 0, bit(3)}, {'l', 2, -1, bit(3)}}},
    {"none_nobody", G_POLICY_NONE, {{'j', 0, 0, 0}, {'j', 30, 0, 0}, {'l', 0, -1, 0}, {'r', 1, 0, 0}}},
    {"highest_slot", G_POLICY_FIRST, {{'j', 30, 0, bit(30)}, {'j', 0, 0, bit(30)}, {'l', 30, 0, bit(0)}}},
    // Masters queue up with the slots' clients by join order, seats above
    // every slot's.
    {"first_masters_among_slots",
     G_POLICY_FIRST,
     {{'j', M(2), 0, bit(M(2))},
      {'j', 4, 0, bit(M(2))},
      {'j', M(0), 0, bit(M(2))},
      {'l', M(2), 4, bit(4)},
      {'l', 4, int(M(0)), bit(M(0))},
      {'l', M(0), -1, 0}}},
    {"all_ro_master_never",
     G_POLICY_ALL,
     {{'r', M(15), 0, 0}, {'j', M(1), 0, bit(M(1))}, {'j', 0, 0, bit(M(1)) | bit(0)}, {'l', M(1), -1, bit(0)}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, WriteRight, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Slots join and leave from their own threads while the earliest client
// stays: under `first` it holds the right throughout, nobody else ever
// gets it, and when it leaves at the end nobody is left to.
TEST(WriteRightThreads, ChurnNeverTakesTheRight) {
    G_WRITE_RIGHT right;
    right.set_policy(G_POLICY_FIRST);
    constexpr uint32_t kHolder = 7;
    right.join(kHolder, ROLE_RW);
    std::atomic<bool> more{true};
    std::atomic<int> faults{0};
    std::thread watcher([&] {
        while (more.load()) {
            if (!right.may_write(kHolder)) faults.fetch_add(1);
            for (uint32_t i = 0; i < kHolder; ++i) {
                if (right.may_write(i)) faults.fetch_add(1);
            }
        }
    });
    std::vector<std::thread> slots;
    for (uint32_t slot = 0; slot < kHolder; ++slot) {
        slots.emplace_back([&right, &faults, slot] {
            for (int k = 0; k < 2000; ++k) {
                right.join(slot, slot % 3 == 0 ? ROLE_RO : ROLE_RW);
                if (right.leave(slot) != -1) faults.fetch_add(1);  // it never held the right
            }
        });
    }
    for (auto& t : slots) t.join();
    more = false;
    watcher.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(right.leave(kHolder), -1);
    for (uint32_t i = 0; i <= kHolder; ++i) EXPECT_FALSE(right.may_write(i)) << i;
}

}  // namespace
