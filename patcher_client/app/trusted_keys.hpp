// The build's root of trust for signed releases: the deployment setting PATCHER_TRUSTED_KEYS
// (comma-separated public keys, empty by default) and PATCHER_TRUSTED_KEY_THRESHOLD. The two
// values are compiled into a library of their own (trusted_key_values.cpp.in), so that a test
// program can be linked with keys of its own in their place.
#pragma once

#include <cstdint>
#include <string_view>

#include "patcher_client/engine/release_trust.hpp"

namespace patcher::app {

std::string_view build_trusted_keys_text();
std::uint32_t build_trusted_key_threshold();

// The setting parsed. CMake has checked its form, so a failure here is a fault of the build.
engine::TrustedKeys build_trusted_keys();

}  // namespace patcher::app
