#include "patcher_client/engine/transfer.hpp"
