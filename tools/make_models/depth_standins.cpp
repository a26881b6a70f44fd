// The effect's depth model stand-ins; filled in with the effect.
#include <string>

#include "standins.h"

void makeDepthStandins(const std::string& /*folder*/) {}
