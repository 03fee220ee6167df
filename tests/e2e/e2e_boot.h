// The machine of an end-to-end test, booted by rig with its failure reported to the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rig/machine.h"

namespace vsm::e2e {

// Boots the machine; null, with the failure reported, when it could not be built.
inline std::unique_ptr<rig::machine> bootMachine(const rig::machine_spec& spec) {
    std::string err;
    std::unique_ptr<rig::machine> m = rig::machine::boot(spec, &err);
    EXPECT_NE(m, nullptr) << err;
    return m;
}

}  // namespace vsm::e2e
