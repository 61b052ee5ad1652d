#include "tests/support/test_server.hpp"
