#include "relay/relay.hpp"
