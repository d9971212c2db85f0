#pragma once
// The cores of the machine, shared by the parallel work that takes them (the package pairs of a
// repository comparison and the header parse jobs of each pair): a thread takes a core before it
// works and gives it back after, so work nested in other parallel work (the parse jobs of one
// package pair while other pairs run) uses what is free and no more.
#include <condition_variable>
#include <mutex>

namespace tool {

/// The cores the calling thread may run on (its affinity, as `nproc` counts them, so that a run
/// under taskset or a container's cpuset sizes its pools to what it has); at least 1.
unsigned usable_cores();

class JobBudget {
public:
    explicit JobBudget(unsigned cores);
    JobBudget(const JobBudget&) = delete;
    JobBudget& operator=(const JobBudget&) = delete;

    /// The budget of the process: usable_cores() when first asked for.
    static JobBudget& process();

    unsigned cores() const { return cores_; }
    /// Waits for a free core. Waiters go before try_take, so work that must run is not starved
    /// by work that only helps.
    void take();
    /// A free core when one is free and nobody waits in take().
    bool try_take();
    void give();
    /// Somebody waits in take(): a helper gives its core back at its next stop.
    bool wanted() const;
    /// Cores taken now.
    unsigned taken() const;

    /// One core taken with take() for the life of the object.
    class Lease {
    public:
        explicit Lease(JobBudget& budget) : budget_(budget) { budget_.take(); }
        ~Lease() { budget_.give(); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        JobBudget& budget_;
    };

private:
    const unsigned cores_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    unsigned taken_ = 0;
    unsigned waiting_ = 0;
};

}  // namespace tool
