// Address forms and wake-up of the TCP layer.
#include "platform/stoppable_wait.h"
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace {

// A listening socket on 127.0.0.1; returns its port.
uint16_t Listen(int* fd) {
    // ListenLoopback writes the chosen port into port and returns the listening socket.
    int port = 0;
    *fd = testing_support::ListenLoopback(&port);
    return static_cast<uint16_t>(port);
}

TEST(Tcp, AddressFormsAreThoseOfInetAddr) {
    int server = -1;
    const uint16_t port = Listen(&server);
    struct Case {
        const char* text;
        bool connects;
    };
    // These are the forms inet_addr accepts: "127.1" fills the last 24 bits from its second part,
    // parts may be hexadecimal, and one 32-bit number is a whole address. A host name, five parts
    // and the empty string are refused.
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.1", true}, {"0x7f.0.0.1", true}, {"2130706433", true},
        {"localhost", false}, {"127.0.0.1.5", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const platform::Socket s = platform::TcpSocket();
        ASSERT_NE(s, platform::kNoSocket);
        const int r = platform::TcpConnectWithin(s, port, c.text, -1);
        EXPECT_EQ(r == 0, c.connects);
        if (!c.connects) {
            EXPECT_EQ(platform::LastError(), EINVAL) << "refused without an attempt";
        }
        platform::TcpClose(s);
    }
    close(server);
}

TEST(Tcp, ShutdownWakesABlockedReceiveAndNothingWaitingIsTold) {
    int server = -1;
    const uint16_t port = Listen(&server);
    const platform::Socket s = platform::TcpSocket();
    ASSERT_EQ(platform::TcpConnectWithin(s, port, "127.0.0.1", -1), 0);
    const int peer = accept(server, nullptr, nullptr);
    char buf[16];
    // The peer has sent nothing, so TcpReceiveNow returns kNothingWaiting at once instead of
    // blocking.
    EXPECT_EQ(platform::TcpReceiveNow(s, buf, sizeof buf), platform::kNothingWaiting);

    const long long start = testing_support::NowMs();
    std::thread waker([s] {
        usleep(100000);
        platform::TcpShutdown(s);
    });
    // TcpReceive blocks until the other thread's TcpShutdown and then returns 0. At least 90 of
    // the 100 ms elapsing shows that it did wait.
    EXPECT_EQ(platform::TcpReceive(s, buf, sizeof buf), 0);
    waker.join();
    EXPECT_GE(testing_support::NowMs() - start, 90);
    platform::TcpClose(s);
    close(peer);
    close(server);
}

}  // namespace
