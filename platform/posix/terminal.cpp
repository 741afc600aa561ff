#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace platform
