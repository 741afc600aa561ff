// QebFeeder: publishes the camera server's pictures into the camera block.
#include <pthread.h>

#include <cerrno>
#include <cstdio>

#include "camera_library/plexen.h"
#include "camera_library/qeb_mem.h"
#include "camera_producer/config_reader.h"
#include "camera_producer/producer_state.h"
#include "camera_producer/qeb_client_config.h"
#include "camera_producer/stream_client.h"
#include "common/qeb_frame_block.h"
#include "camera_producer/streaming_loop.h"
#include "platform/keys.h"
#include "platform/stop_signal.h"

namespace {

constexpr char kDefaultConfigPath[] = "qebclient.config";

// SIGINT / SIGTERM: ask the loop to end and wake a receive that waits for
// camera data, so the program ends at once and through its normal path.
void OnStop() {
    stop_signalled = 1;
    stop_requested = 1;
    QebStreamClient::Interrupt();
}

bool ConnectQebServer(int32_t port, const char* address) {
    stream_client = new QebStreamClient();
    return stream_client->Connect(port, address);
}

int32_t InitQebStreaming(int32_t port, const char* address) {
    // Claimed before anything is written, so that a second producer leaves
    // the block to the first one untouched.
    const int claim_error = camera_publisher.Claim(kQebBlockName);
    if (claim_error != 0) {
        if (claim_error == EBUSY) {
            printf("*** Another QebFeeder already publishes into \"%s\": this one stops.\n", kQebBlockName);
        } else {
            printf("*** Cannot claim the block \"%s\" (%d).\n", kQebBlockName, claim_error);
        }
        return -1;
    }
    const int32_t camera_block_id = create_qebclient_sm();
    if (camera_block_id == -1) {
        camera_publisher.Release();
        return -1;
    }
    // On the failures below the block is released at once rather than left
    // to the end of the process: a POSIX process that ends without releasing
    // leaves a dead object behind under the block's name.
    if (!ConnectQebServer(port, address)) {
        printf("*** Cannot connect to QEB server on IP %s, port=%d!\n", address, port);
        stop_shared_memory(camera_block_id);
        camera_publisher.Release();
        return -1;
    }
    if (!stream_client->StartStreaming()) {
        printf("*** Error !!! Cannot start QEB Streaming.\n");
        stop_shared_memory(camera_block_id);
        camera_publisher.Release();
        return -1;
    }
    return camera_block_id;
}

void* QEBClientProducerKeyboard(void*) {
    int last_key = 0;
    while (last_key != 'q') {
        last_key = platform::ReadKey();
        // End of input (no terminal, input closed) ends key reading only:
        // the producer goes on until a stop signal or a fetch failure.
        if (last_key < 0) return nullptr;
        if (last_key == 't') {
            if (QebClientConfig.is_traced == 1) {
                QebClientConfig.is_traced = 0;
                printf("--> Trace is set to OFF\n");
            } else {
                QebClientConfig.is_traced = 1;
                printf("--> Trace is set to ON\n");
            }
        }
    }
    stop_requested = 1;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    platform::OnStopSignal(OnStop);

    const char* path = kDefaultConfigPath;
    if (argc == 2) {
        path = argv[1];
    } else if (argc > 2) {
        printf("Wrong number of arguments.");
        return 0;
    }
    printf("--> Loading QEBClient config file: %s\n", path);
    if (!ReadConfigFile(path)) return 0;

    printf("Initializing QEB streaming on IP %s, port %d...\n", QebClientConfig.server_tcpip,
           QebClientConfig.server_tcpport);
    const int32_t camera_block_id = InitQebStreaming(QebClientConfig.server_tcpport, QebClientConfig.server_tcpip);
    if (camera_block_id == -1) return 1;

    printf("Starting QEB streaming!\n");
    if (QebClientConfig.is_traced == 1) {
        printf("LOGGING activity is ON, log file: %s\n", QebClientConfig.log_file);
    } else {
        printf("LOGGING activity is OFF\n");
    }
    printf("Mean frequency set to %2.1f Hz, with warning if frame elapsed time greater than %2.1f %%\n",
           static_cast<double>(QebClientConfig.mean_frequency),
           static_cast<double>(QebClientConfig.warning_fraction) * 100.0);

    pthread_t thread_qebclientproducer;
    pthread_t thread_qebclientproducer_clavier;
    void* ret_qebclientproducer = nullptr;
    if (pthread_create(&thread_qebclientproducer, nullptr, QEBClientProducerUpdate, nullptr) != 0) {
        fprintf(stderr, "pthread_create error for thread  QEBClientProducerUpdate\n");
        return 1;
    }
    platform::BeginKeyInput();
    if (pthread_create(&thread_qebclientproducer_clavier, nullptr, QEBClientProducerKeyboard, nullptr) != 0) {
        platform::EndKeyInput();
        fprintf(stderr, "pthread_create error for thread  QEBClientProducerUpdate\n");
        return 1;
    }
    pthread_detach(thread_qebclientproducer_clavier);  // never joined: it may sit in a key read at the end
    pthread_join(thread_qebclientproducer, &ret_qebclientproducer);
    platform::EndKeyInput();
    stop_shared_memory(camera_block_id);
    camera_publisher.Release();
    return 0;
}
