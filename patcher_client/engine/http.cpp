#include "patcher_client/engine/http.hpp"
