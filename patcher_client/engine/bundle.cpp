#include "patcher_client/engine/bundle.hpp"
