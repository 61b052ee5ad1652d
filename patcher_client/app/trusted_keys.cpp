#include "patcher_client/app/trusted_keys.hpp"

namespace patcher::app {

engine::TrustedKeys build_trusted_keys() {
    return engine::trusted_keys_from_text(build_trusted_keys_text(), build_trusted_key_threshold());
}

}  // namespace patcher::app
