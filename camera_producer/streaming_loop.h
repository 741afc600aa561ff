#pragma once
#include <cstdint>

// Connects stream_client (created on first use) to the configured camera
// server and starts the stream, saying on the console what failed.
bool OpenQebStream();

// Before the streaming thread starts: whether a lost stream is opened again
// (--reconnect) rather than ending the thread, whether the stream is open
// now (otherwise the thread opens it first), and the camera block's
// identifier from create_qebclient_sm.
void ConfigureStreamingLoop(bool reconnect, bool stream_open, int32_t camera_block_id);

// Body of the streaming thread: fetches, stamps and publishes pictures at
// the configured mean rate until a stop is requested or, without
// reconnection, the stream is lost. Returns nullptr after a stop request,
// kStreamLost when the stream was lost.
void* QEBClientProducerUpdate(void* unused);

extern void* const kStreamLost;
