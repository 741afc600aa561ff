// Shows a fault of 32-bit Wine run through qemu-i386 (not of this
// project's code): a thread that ends while another thread of the process
// still runs brings the process down ("qemu: uncaught target signal 11") or
// stops it for good. Natively, and with 64-bit Wine, it prints ten rounds
// and "done".
//   thread_end_probe.exe          one thread ends at once, another works on
//   thread_end_probe.exe --alone  the same work with no thread ending beside it
#include <pthread.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

void* EndsAtOnce(void*) { return nullptr; }

void* Works(void*) {
    for (int round = 1; round <= 10; ++round) {
        for (int i = 0; i < 30; ++i) Sleep(10);
        std::printf("round %d\n", round);
        std::fflush(stdout);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    pthread_t worker;
    if (pthread_create(&worker, nullptr, Works, nullptr) != 0) return 2;
    if (argc < 2 || std::strcmp(argv[1], "--alone") != 0) {
        pthread_t short_lived;
        if (pthread_create(&short_lived, nullptr, EndsAtOnce, nullptr) != 0) return 2;
        pthread_detach(short_lived);
    }
    pthread_join(worker, nullptr);
    std::printf("done\n");
    return 0;
}
