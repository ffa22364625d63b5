#include "provider/flow_statistics.hpp"
