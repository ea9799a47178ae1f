#include <type_traits>

#include <gtest/gtest.h>

#include "ZeV/Util/NoDestructor.h"

namespace quelvane {
namespace {

struct Counted {
    Counted(int first, int second, int& destroyed) : sum(first + second), destroyed_(destroyed) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { ++destroyed_; }
    int sum;

private:
    int& destroyed_;
};

// A static of it registers nothing to run at the exit, whatever it holds.
static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>);

TEST(NoDestructor, BuildsItsValueInPlaceAndNeverDestroysIt) {
    int destroyed = 0;
    {
        NoDestructor<Counted> held(2, 3, destroyed);
        EXPECT_EQ(held->sum, 5);
        (*held).sum = 7;
        const NoDestructor<Counted>& seen = held;
        EXPECT_EQ(seen.get()->sum, 7);
    }
    EXPECT_EQ(destroyed, 0);
}

}  // namespace
}  // namespace quelvane
