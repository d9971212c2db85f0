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

    /// One core for the life of the object, taken with take(), on the calling thread. None is
    /// taken when the thread holds a core of this budget already: a thread is one busy core,
    /// whatever it runs nested, and work nested in work that holds a core never waits for a
    /// second one (which, with every core held so, would never come).
    class Lease {
    public:
        explicit Lease(JobBudget& budget);
        /// For a core the thread took already (with try_take): given back at the end.
        Lease(JobBudget& budget, std::adopt_lock_t);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

    private:
        friend class JobBudget;
        JobBudget& budget_;
        bool own_;            // this lease took the core (or adopted it)
        const Lease* outer_;  // the lease the thread held before this one
    };

    /// The calling thread holds a core of this budget (inside a Lease of it).
    bool held_here() const;

private:
    const unsigned cores_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    unsigned taken_ = 0;
    unsigned waiting_ = 0;
};

}  // namespace tool
