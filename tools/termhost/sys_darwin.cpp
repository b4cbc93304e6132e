#include "tools/termhost/sys.h"

namespace ovrin::termhost {

// A pipe grows by itself as far as the system lets it.
void GrowPipe(int) {}

}  // namespace ovrin::termhost
