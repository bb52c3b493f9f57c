/* The bare server of scripts/net-attack-check.sh's "places" mode: one thread
 * answers every request it reads on 127.0.0.1 with the same small JSON
 * answer, keep-alive, and nothing else: the ceiling a client's rate is held
 * against in the same run. Prints its port, then serves until it is ended
 * (at most an hour).
 *   bare-http-server */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxClients = 1024 };

static const char kAnswer[] =
    "HTTP/1.1 200 OK\r\nServer: bare\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
    "Content-Length: 38\r\n\r\n{\"data\":\"2026-01-01T00:00:00.000Z\"}   ";

int main(void)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1024) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("bare-http-server");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);
    static struct pollfd fds[kMaxClients + 1];
    static char buffer[65536];
    int count = 1;
    fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
    const time_t end = time(NULL) + 3600;
    while (time(NULL) < end) {
        if (poll(fds, (nfds_t)count, 1000) < 0 && errno != EINTR) {
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int client;
            while (count <= kMaxClients && (client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                const int on = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                fds[count++] = (struct pollfd){.fd = client, .events = POLLIN};
            }
        }
        for (int i = 1; i < count; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            int requests = 0;
            for (ssize_t at = 3; at < got; ++at) {
                requests += memcmp(buffer + at - 3, "\r\n\r\n", 4) == 0;
            }
            int failed = got == 0 || (got < 0 && errno != EAGAIN);
            for (int r = 0; r < requests && !failed; ++r) {
                failed = write(fds[i].fd, kAnswer, sizeof kAnswer - 1) != (ssize_t)(sizeof kAnswer - 1);
            }
            if (failed) {
                close(fds[i].fd);
                fds[i--] = fds[--count];
            }
        }
    }
    return 0;
}
