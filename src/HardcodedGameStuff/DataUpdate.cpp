#include "HardcodedGameStuff.h"

namespace quelvane {

// Nothing is downloaded yet: the data files in cache/data/ are used as they stand.
void updateDataFiles() {}

}  // namespace quelvane
