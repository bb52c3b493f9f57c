// One checked time query on loopback against a bare UDP request and reply, and
// what a silent server costs.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/time/NTPClient.h"

namespace {

// A loopback server that echoes every request as a valid reply.
class Responder {
public:
    // Binds to port 0, so the kernel picks a free port, and getsockname then reads back which one.
    // The thread starts last, when the socket is ready for Serve.
    Responder()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t length = sizeof(local);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        // Wakes recvfrom every 100 ms, so that Serve looks at stop_ again; without it the join in
        // the destructor could wait forever.
        timeval timeout{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        thread_ = std::thread([this] { Serve(); });
    }
    ~Responder()
    {
        // The order matters: the thread must have ended before the descriptor it reads from is
        // closed. Stopping can take up to one receive time-out.
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::uint16_t Port() const { return port_; }

private:
    void Serve()
    {
        while (!stop_) {
            std::uint8_t request[64];
            sockaddr_in client{};
            socklen_t length = sizeof(client);
            const ssize_t got = recvfrom(fd_, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&client), &length);
            // Catches both the -1 of a receive time-out and packets shorter than the 48-byte NTP
            // header.
            if (got < 48) {
                continue;
            }
            // 0x24 is leap indicator 0, version 4, mode 4 (server); the next byte is stratum 2.
            std::uint8_t reply[48] = {0x24, 2};
            // The request's transmit timestamp becomes the reply's originate timestamp, by which a
            // client matches a reply to its request.
            std::copy(request + 40, request + 48, reply + 24);
            korvan::NTPTimeStamp{3'900'000'000u, 1}.Write(reply + 32);
            sendto(fd_, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&client), length);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destroying thread sets it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_NtpGetTimeLoopback(benchmark::State& state)
{
    Responder responder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvan::NTPClient::GetTime("127.0.0.1", responder.Port()));
    }
}
BENCHMARK(BM_NtpGetTimeLoopback);

void BM_BareUdpRequestReply(benchmark::State& state)
{
    Responder responder;
    for (auto _ : state) {
        // Opening and closing the socket is inside the timed loop, so the baseline includes that
        // cost.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(responder.Port());
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // 0x23 is version 4, mode 3 (client). The full 48 bytes matter: Serve drops anything
        // shorter, and the recv below has no time-out.
        std::uint8_t request[48] = {0x23};
        sendto(fd, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        std::uint8_t reply[64];
        benchmark::DoNotOptimize(recv(fd, reply, sizeof(reply), 0));
        close(fd);
    }
}
BENCHMARK(BM_BareUdpRequestReply);

void BM_NtpSilentServer(benchmark::State& state)
{
    // A bound socket that never answers: the query waits for its time-out.
    const int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding keeps the port occupied: a datagram to an unused port can be refused at once through
    // ICMP, which would cut the wait short.
    bind(silent, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t length = sizeof(local);
    getsockname(silent, reinterpret_cast<sockaddr*>(&local), &length);
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvan::NTPClient::GetTime("127.0.0.1", ntohs(local.sin_port)));
    }
    close(silent);
}
BENCHMARK(BM_NtpSilentServer)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
