#include "internal/config/config.h"
