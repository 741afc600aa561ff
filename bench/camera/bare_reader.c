/* The least a picture reader can cost on this machine: it asks the camera
 * server for its stream and then only waits for bytes and takes them, one
 * poll and one receive at a time, cutting and publishing nothing. The
 * peers benchmark runs it beside QebFeeder and ffmpeg.
 *
 *     bare_reader PORT [PATH]   (127.0.0.1, PATH /cameras/1?q=30 by default;
 *                                ends when the server closes) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[64 * 1024];
static char request[600];

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || atoi(argv[1]) < 1 || atoi(argv[1]) > 65535 || (argc == 3 && strlen(argv[2]) > 500)) {
        fprintf(stderr, "usage: bare_reader PORT [PATH]\n");
        return 2;
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons((unsigned short)atoi(argv[1]));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (const struct sockaddr*)&server, sizeof server) != 0) {
        perror("bare_reader: connect");
        return 1;
    }
    const int length = snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
                                argc == 3 ? argv[2] : "/cameras/1?q=30");
    if (send(s, request, (size_t)length, 0) != (ssize_t)length) {
        perror("bare_reader: send");
        return 1;
    }
    for (;;) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) return 1;
        if (recv(s, buffer, sizeof buffer, 0) <= 0) return 0;
    }
}
