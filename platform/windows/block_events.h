#pragma once
// Windows-only: the named events that stand for a wake word of a mapped
// named block (wake_word.cpp), kept with the block's view.
#include <windows.h>

#include <cstdint>

namespace platform {

// The event of word that stands for the word's values of the parity of
// value, "<block name>.wake<offset>.<0|1>"; opened or created on first use
// and closed with the view. Null when word lies in no mapped named block.
HANDLE WordEvent(const uint32_t* word, uint32_t value);

}  // namespace platform
