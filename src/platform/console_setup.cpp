#include "platform/console_setup.h"

namespace qn {

// A terminal here takes UTF-8 bytes as they are and streams have no text mode.
void prepare_console() {}

}  // namespace qn
