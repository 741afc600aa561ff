#pragma once

// Body of the streaming thread: fetches, stamps and publishes pictures at
// the configured mean rate until a stop is requested or a fetch fails.
void* QEBClientProducerUpdate(void* unused);
