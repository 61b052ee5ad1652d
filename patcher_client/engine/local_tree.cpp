#include "patcher_client/engine/local_tree.hpp"
