#pragma once
// The pair of releases the ovcheck benchmarks check between: A 1 to B 2 on x86_64, whose data
// files sit under A1-B2/x86_64/.
#include "ovcheck/utils/config.hpp"

namespace benchovcheck {

/// The configuration, set to check from A 1 to B 2 on x86_64.
inline ovcheck::BaseConfig& release_pair_conf() {
    auto& c = ovcheck::conf();
    c.set_origin_os("A");
    c.set_origin_version("1");
    c.set_target_os("B");
    c.set_target_version("2");
    c.set_arch("x86_64");
    return c;
}

}  // namespace benchovcheck
