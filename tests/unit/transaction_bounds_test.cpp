// The compile-time check that keeps every setting operation inside the
// transaction's fixed arrays: it must refuse each way of overrunning them.
#include <gtest/gtest.h>

#include "usb_dll/settings/transaction.h"

namespace {

// Feeds FitsTransaction one good five-value operation, at compile time and again at run time, and
// nine variants that it must refuse. The variants swap in the step and order tables below; Prepare
// only fills the hook with something other than null.
bool Prepare(int, RegisterValue *)
{
    return true;
}

constexpr WriteStep kBatchOf5[] = {{StepKind::BatchWrite, 0, 5, 0}};
constexpr WriteStep kBatchOf13[] = {{StepKind::BatchWrite, 0, 13, 0}};
// Three values from slot 3 take slots 3, 4 and 5, but an operation of five values ends at slot 4.
constexpr WriteStep kBatchFrom3[] = {{StepKind::BatchWrite, 3, 3, 0}};
constexpr WriteStep kEmptyBatch[] = {{StepKind::BatchWrite, 0, 0, 0}};
constexpr WriteStep kReadInto5[] = {{StepKind::ReadForLaterWrite, 5, 1, 0x2101}};
constexpr WriteStep kSingleAt4[] = {{StepKind::SingleWrite, 4, 1, 0}};
constexpr uint8_t kOrder5[] = {0, 1, 2, 3, 4};
// Five entries, as in the good order, so the length passes and only the last index, 5, is out of
// range.
constexpr uint8_t kOrderTo5[] = {0, 1, 2, 3, 5};
// All zeros: each index is valid, which leaves the length of 13 as the read-back's only fault.
constexpr uint8_t kOrder13[13] = {};

constexpr SettingOperation kGood = {nullptr, Prepare, 5, kBatchOf5, 1, kOrder5, 5};
static_assert(FitsTransaction(kGood), "a five-register operation fits");

TEST(TransactionBoundsTest, EveryOverrunIsRefused)
{
    struct Case {
        const char *what;
        SettingOperation op;
    };
    const Case cases[] = {
        {"more values than the arrays hold", {nullptr, Prepare, 13, kBatchOf13, 1, kOrder5, 5}},
        {"read-back longer than the arrays", {nullptr, Prepare, 5, kBatchOf5, 1, kOrder13, 13}},
        {"read-back index past the values", {nullptr, Prepare, 5, kBatchOf5, 1, kOrderTo5, 5}},
        {"batch running past the values", {nullptr, Prepare, 5, kBatchFrom3, 1, kOrder5, 5}},
        {"empty batch", {nullptr, Prepare, 5, kEmptyBatch, 1, kOrder5, 5}},
        {"read into a slot past the values", {nullptr, Prepare, 5, kReadInto5, 1, kOrder5, 5}},
        {"no values", {nullptr, Prepare, 0, kSingleAt4, 1, kOrder5, 0}},
        {"no write set", {nullptr, Prepare, 5, nullptr, 0, kOrder5, 5}},
        {"no prepare hook", {nullptr, nullptr, 5, kBatchOf5, 1, kOrder5, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(FitsTransaction(c.op));
    }
    EXPECT_TRUE(FitsTransaction(kGood));
}

} // namespace
