#include "socks5/failure.hpp"
