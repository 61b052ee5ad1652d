#include "patcher_client/app/run_failure.hpp"

#include <exception>
#include <new>

#include "patcher_client/engine/errors.hpp"

namespace patcher::app {

RunFailure current_run_failure() {
    try {
        throw;
    } catch (const engine::Cancelled& e) {
        return {RunFailure::Kind::cancelled, "", e.what()};
    } catch (const engine::NetworkError& e) {
        return {RunFailure::Kind::network, "Failed to contact server", e.what()};
    } catch (const std::bad_alloc&) {
        return {RunFailure::Kind::other, "Patching failed", "Out of memory"};
    } catch (const std::exception& e) {
        return {RunFailure::Kind::other, "Patching failed", e.what()};
    } catch (...) {
        return {RunFailure::Kind::other, "Patching failed", "unknown error"};
    }
}

}  // namespace patcher::app
