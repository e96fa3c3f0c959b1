#include "knowledge/govern/sets_test_world.h"
