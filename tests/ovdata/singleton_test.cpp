// One instance per exact type, built once under one lock, found without it.
#include "ovdata/singleton.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using ovdata::get_singleton;
using ovdata::singleton;

// Counts constructions through a static, which also covers derived types, since their construction
// runs this constructor.
struct Store {
    static inline int built = 0;
    explicit Store(int v) : value(v) { ++built; }
    virtual ~Store() = default;
    int value;
};

// Inherits the constructor and adds nothing, so only its exact type sets it apart from Store in
// the registry.
struct DerivedStore : Store {
    using Store::Store;
};

struct OtherStore {
    std::string name = "other";
};

TEST(SingletonRegistry, OneInstancePerExactType) {
    // A lookup never builds, so it gives null until the first singleton call. The registry
    // outlives a test, so this type must not be built elsewhere in the process beforehand.
    EXPECT_EQ(get_singleton<Store>(), nullptr);
    Store& first = singleton<Store>(1);
    Store& again = singleton<Store>(2);  // arguments of later builds are ignored
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(again.value, 1);
    EXPECT_EQ(Store::built, 1);
    EXPECT_EQ(get_singleton<Store>(), &first);

    // An existing Store does not answer for a derived type, and building the derived one leaves
    // the Store entry as it was.
    EXPECT_EQ(get_singleton<DerivedStore>(), nullptr);
    DerivedStore& derived = singleton<DerivedStore>(3);
    EXPECT_NE(static_cast<Store*>(&derived), &first);
    EXPECT_EQ(derived.value, 3);
    EXPECT_EQ(get_singleton<Store>(), &first);
    // Two, because building DerivedStore runs Store's constructor too; the ignored second request
    // added nothing.
    EXPECT_EQ(Store::built, 2);

    OtherStore& other = singleton<OtherStore>();
    EXPECT_EQ(get_singleton<OtherStore>(), &other);
    EXPECT_NE(static_cast<void*>(&other), static_cast<void*>(&first));
}

// The attempt is counted before the throw, so a failed construction shows up in the count.
struct Flaky {
    static inline int attempts = 0;
    explicit Flaky(bool fail) : arg(fail) {
        ++attempts;
        if (fail) throw std::runtime_error("cannot open");
    }
    bool arg;
};

// A type of its own, so that asking for it needs a real build and not just a lookup.
struct AfterFlaky {};

TEST(SingletonRegistry, FailedBuildStoresNothingAndFreesTheLock) {
    EXPECT_THROW(singleton<Flaky>(true), std::runtime_error);
    EXPECT_EQ(get_singleton<Flaky>(), nullptr);

    // The lock is free: another thread builds another type without waiting for good.
    auto other = std::async(std::launch::async, [] { return &singleton<AfterFlaky>(); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(get_singleton<AfterFlaky>(), other.get());

    Flaky& made = singleton<Flaky>(false);  // tries again with its own arguments
    EXPECT_FALSE(made.arg);
    // One failed attempt plus one successful one. A remembered failure would have left the count
    // at 1.
    EXPECT_EQ(Flaky::attempts, 2);
    EXPECT_EQ(get_singleton<Flaky>(), &made);
}

// The sleep keeps the first build unfinished while other threads ask for the same type; the
// counter is atomic in case several constructors run at once.
struct Slow {
    static inline std::atomic<int> built{0};
    Slow() {
        ++built;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

// Each N is a distinct type, which gives the registry 64 separate entries from one definition.
template <int N>
struct Many {};

template <int... N>
void build_many(std::integer_sequence<int, N...>) {
    (singleton<Many<N>>(), ...);
}

template <int... N>
bool all_found(std::integer_sequence<int, N...>) {
    return ((get_singleton<Many<N>>() != nullptr) && ...);
}

TEST(SingletonRegistry, ConcurrentBuildsMakeOneAndLookupsSeeWhole) {
    std::vector<std::thread> threads;
    // Sized up front, so each thread writes its own slot without a lock and the vector never
    // reallocates. The slots are read only after the join.
    std::vector<Slow*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &singleton<Slow>(); });
    // Readers look up while the main thread adds entries: they see nothing or the instance.
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        Slow* first = nullptr;
        while (!stop) {
            // Once an instance is seen, the answer never changes.
            Slow* s = get_singleton<Slow>();
            if (!first)
                first = s;
            else if (s != first)
                ++bad;
            (void)get_singleton<Many<63>>();
        }
    });
    for (auto& t : threads) t.join();
    // Runs while the reader is still looping, so the registry grows during lookups; stop is set
    // only after the last of the 64 builds.
    build_many(std::make_integer_sequence<int, 64>{});
    stop = true;
    reader.join();
    EXPECT_EQ(Slow::built, 1);
    for (Slow* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(bad, 0);
    EXPECT_TRUE(all_found(std::make_integer_sequence<int, 64>{}));
}

}  // namespace
