#include "platform/terminal.h"

#include <unistd.h>

namespace platform {

bool OutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

void UseLineBufferedOutput(std::FILE* stream) { std::setvbuf(stream, nullptr, _IOLBF, BUFSIZ); }

}  // namespace platform
