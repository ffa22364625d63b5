#include "attribution/lineage.hpp"
