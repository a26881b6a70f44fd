// The settings records are plain values with their defaults in the header.
#include "ombrix-ai/foundation/settings.h"
